/*
 * Tests the dispatcher that hands worker-thread calls to Qt's event loop on the main thread. Each
 * test installs it in SetUp. TearDown uninstalls it and calls SetMainThread so the next test
 * starts from the same state. Worker calls made through Synchronize must run on the main thread
 * while Qt's loop idles. ProcessMessages must deliver queued Qt events, and once the dispatcher is
 * uninstalled a worker call must fail at once.
 */
#include "platform/qt/QtDispatcher.h"

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/Dispatcher.h"
#include "tests/platform/DispatcherTestTools.h"

namespace platform {
namespace {

using dispatchertest::kBoundMs;
using dispatchertest::PumpingServesAWorker;
using dispatchertest::WorkerCallFails;

class QtDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override { InstallQtDispatcher(); }
    void TearDown() override {
        UninstallQtDispatcher();
        SetMainThread();
    }

    // Runs Qt's own event loop, the way the programs idle, until done is true (bounded).
    static bool RunQtLoopUntil(const std::atomic<bool>& done) {
        // The deadline keeps a call that is never served from hanging the test. processEvents
        // waits at most 50 ms per round, so done is checked again at least that often even if no
        // event arrives.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return done.load();
    }
};

TEST_F(QtDispatcherTest, AWorkerCallIsServedByQtsEventLoop) {
    std::atomic<bool> done{false};
    int result = 0;
    std::thread worker([&] {
        // The lambda gives 5 only when it runs on the main thread, so a result of 5 proves the
        // call crossed over to the thread running the loop.
        result = Synchronize([] { return IsMainThread() ? 5 : -5; });
        done = true;
        // This empty queued call wakes the waiting processEvents after done is set, so the loop
        // notices at once instead of after its 50 ms wait.
        QMetaObject::invokeMethod(
            qApp, [] {}, Qt::QueuedConnection);  // let the loop notice
    });
    const bool served = RunQtLoopUntil(done);
    // The join comes before the fatal assertion, because an early return would destroy a joinable
    // std::thread, which calls std::terminate.
    worker.join();
    ASSERT_TRUE(served);
    EXPECT_EQ(result, 5);
}

TEST_F(QtDispatcherTest, ProcessMessagesDeliversPendingQtEvents) {
    bool delivered = false;
    QMetaObject::invokeMethod(
        qApp, [&] { delivered = true; }, Qt::QueuedConnection);
    // The event was queued on this thread and has not run yet; it has to be ProcessMessages that
    // runs it.
    ProcessMessages();
    EXPECT_TRUE(delivered);
}

TEST_F(QtDispatcherTest, AfterUninstallAWorkerCallFailsAtOnce) {
    UninstallQtDispatcher();
    EXPECT_TRUE(WorkerCallFails([] {}));
}

TEST_F(QtDispatcherTest, AMainThreadWaitingPumpingServesAWorker) {
    EXPECT_TRUE(PumpingServesAWorker());
}

}  // namespace
}  // namespace platform
