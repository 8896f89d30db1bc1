/*
 * SetEvent, ResetEvent and WaitFor share signaled_ under lock_ and wake waiters through changed_.
 * An auto-reset event is cleared by the waiter that passes, and setting_ counts SetEvent calls so
 * that the destructor can outwait a wake-up sent after the unlock.
 */
#include "platform/Event.h"

#include <chrono>
#include <thread>

namespace platform {

TEvent::TEvent(bool manualReset, bool initialState) : manualReset_(manualReset), signaled_(initialState) {}

TEvent::~TEvent() {
    // A released waiter sees the signal before the setter has woken the others; the window is a few
    // instructions long.
    while (setting_.load(std::memory_order_acquire) != 0) {
        std::this_thread::yield();
    }
}

void TEvent::SetEvent() {
    setting_.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard guard(lock_);
        signaled_ = true;
    }
    if (manualReset_) {
        changed_.notify_all();
    } else {
        // One waiter is enough, since it clears signaled_ itself; waking more would only send them
        // back to sleep.
        changed_.notify_one();
    }
    setting_.fetch_sub(1, std::memory_order_release);
}

void TEvent::ResetEvent() {
    std::lock_guard guard(lock_);
    signaled_ = false;
}

TWaitResult TEvent::WaitFor(unsigned timeoutMs) {
    std::unique_lock lock(lock_);
    const auto signaled = [this] { return signaled_; };
    if (timeoutMs == INFINITE) {
        changed_.wait(lock, signaled);
    } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), signaled)) {
        return wrTimeout;
    }
    // Clearing under the lock that saw the signal keeps two waiters of an auto-reset event from
    // both passing.
    if (!manualReset_) {
        signaled_ = false;
    }
    return wrSignaled;
}

}  // namespace platform
