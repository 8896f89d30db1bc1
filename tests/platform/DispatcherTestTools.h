// Helpers shared by the dispatcher's tests, with and without Qt's event loop.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/Dispatcher.h"

namespace dispatchertest {

// Hang guard of every wait of these tests.
constexpr unsigned kBoundMs = 10000;

// A worker's Synchronize call of `call`: true when it failed with ESynchronizeFailed. The calling thread
// joins the worker without pumping.
inline bool WorkerCallFails(const std::function<void()>& call) {
    bool failed = false;
    std::thread worker([&] {
        try {
            platform::Synchronize(call);
        } catch (const platform::ESynchronizeFailed&) {
            failed = true;
        }
    });
    worker.join();
    return failed;
}

// A worker's empty Synchronize call, served while the calling (main) thread waits pumping: true when the
// call returned within the bound.
inline bool PumpingServesAWorker() {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        platform::Synchronize([] {});
        done = true;
    });
    const bool served = platform::WaitPumping([&] { return done.load(); }, kBoundMs);
    worker.join();
    return served;
}

}  // namespace dispatchertest
