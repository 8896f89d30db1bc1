/*
 * Checks TEvent, an event with manual or automatic reset, through its wait results: the initial
 * state in each mode, ResetEvent, timeouts, waiters released from other threads, how many waiters
 * one signal frees, and a waiter that destroys the event as soon as its wait returns. WaitFor(0)
 * serves as a probe that never blocks, and on an auto-reset event the probe itself uses the signal
 * up, which several tests depend on. Waiters starts threads that wait with a bound and counts the
 * ones released, so a test can see how many waiters each SetEvent woke.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Upper bound in milliseconds for every blocking wait here, so a broken event fails a test instead
// of hanging it.
constexpr unsigned kBoundMs = 10000;

// One row of the parameterised table: the constructor's two arguments and the expected results of
// two zero-time waits made one after the other.
struct InitialCase {
    bool manualReset;
    bool initialState;
    TWaitResult first;
    TWaitResult second;  // a manual-reset event stays signalled, an auto-reset one is used up
};

// Lets gtest name a failing row by its mode and state instead of dumping the struct's bytes.
void PrintTo(const InitialCase& c, std::ostream* os) {
    *os << (c.manualReset ? "manual" : "auto") << " reset, " << (c.initialState ? "signalled" : "not signalled");
}

class EventInitialStateTest : public ::testing::TestWithParam<InitialCase> {};

TEST_P(EventInitialStateTest, FirstAndSecondWaitFollowTheResetMode) {
    const InitialCase& c = GetParam();
    TEvent event(c.manualReset, c.initialState);
    // The first probe shows the initial state and the second shows whether the first used it up,
    // e.g. {false, true} gives wrSignaled, then wrTimeout.
    EXPECT_EQ(event.WaitFor(0), c.first);
    EXPECT_EQ(event.WaitFor(0), c.second);
}

// The four rows cover every mix of reset mode and initial state; only the signalled auto-reset row
// differs between its two waits.
INSTANTIATE_TEST_SUITE_P(Modes, EventInitialStateTest,
                         ::testing::Values(InitialCase{true, true, wrSignaled, wrSignaled},
                                           InitialCase{true, false, wrTimeout, wrTimeout},
                                           InitialCase{false, true, wrSignaled, wrTimeout},
                                           InitialCase{false, false, wrTimeout, wrTimeout}));

TEST(EventTest, ResetEventClearsAManualResetEvent) {
    TEvent event(true, false);
    event.SetEvent();
    // The probe leaves a manual-reset event signalled, so the timeout that follows can only come
    // from ResetEvent.
    EXPECT_EQ(event.WaitFor(0), wrSignaled);
    event.ResetEvent();
    EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

TEST(EventTest, ABoundedWaitTimesOut) {
    TEvent event(false, false);
    EXPECT_EQ(event.WaitFor(30), wrTimeout);
}

TEST(EventTest, AWaiterIsReleasedBySetEventFromAnotherThread) {
    TEvent event(false, false);
    // Starts as wrError so that a waiter which never assigned it cannot pass as released.
    TWaitResult result = wrError;
    std::thread waiter([&] { result = event.WaitFor(INFINITE); });
    // SetEvent may run before or after the waiter blocks; either order must end in wrSignaled,
    // because an auto-reset event keeps the signal until a wait takes it.
    event.SetEvent();
    waiter.join();
    EXPECT_EQ(result, wrSignaled);
}

// A waiter that owns a short-lived event frees it as soon as its wait returns, while the thread that
// signalled it may still be waking the others: the event outlives that wake-up (a fault here shows as a
// use after free under the sanitizers).
TEST(EventTest, AWaiterMayFreeTheEventAsSoonAsItIsReleased) {
    // Many rounds, so the short window between the waiter's release and the return of SetEvent is
    // hit in some of them.
    constexpr int kRounds = 500;
    for (const bool manualReset : {true, false}) {
        int released = 0;
        for (int round = 0; round < kRounds; ++round) {
            auto event = std::make_unique<TEvent>(manualReset, false);
            // The main thread signals through this raw pointer because the waiter resets `event`
            // itself, possibly while SetEvent is still running.
            TEvent* signalled = event.get();
            std::atomic<bool> waiting{false};
            TWaitResult result = wrError;
            std::thread waiter([&] {
                // Set just before WaitFor: the main thread learns only that the waiter is about to
                // wait, so SetEvent may still come first, and the wait then returns at once.
                waiting = true;
                result = event->WaitFor(kBoundMs);
                // Frees the event the moment the wait returns, possibly before SetEvent on the
                // main thread has returned.
                event.reset();
            });
            while (!waiting) {
                std::this_thread::yield();
            }
            signalled->SetEvent();
            waiter.join();
            // A round counts only if its wait saw the signal; a wrTimeout after kBoundMs lowers
            // the total.
            released += result == wrSignaled ? 1 : 0;
        }
        EXPECT_EQ(released, kRounds) << (manualReset ? "manual reset" : "auto reset");
    }
}

// Starts waiters on event; counts the ones released.
class Waiters {
public:
    // Every thread holds a reference to the same event, so the event must outlive this object,
    // whose destructor joins the threads.
    Waiters(TEvent& event, int count) {
        for (int i = 0; i < count; ++i) {
            fThreads.emplace_back([this, &event] {
                // Counted before WaitFor, so AwaitStarted(n) means n threads reached the wait
                // call, not that they are already blocked in it.
                ++started_;
                if (event.WaitFor(kBoundMs) == wrSignaled) {
                    ++released_;
                }
            });
        }
    }
    // Joining here keeps a failed ASSERT from destroying joinable threads, which would call
    // std::terminate.
    ~Waiters() { Join(); }
    // Skips threads already joined, so a test may call Join itself and the destructor calls it
    // again.
    void Join() {
        for (auto& t : fThreads) {
            if (t.joinable()) {
                t.join();
            }
        }
    }
    int Released() const { return released_.load(); }
    // Waits (bounded) until released reaches n.
    bool AwaitReleased(int n) const {
        // Polls once a millisecond until kBoundMs runs out, then reports the count reached instead
        // of waiting on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (released_.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return released_.load() >= n;
    }
    bool AwaitStarted(int n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
        while (started_.load() < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return started_.load() >= n;
    }

private:
    std::atomic<int> started_{0};
    std::atomic<int> released_{0};
    std::vector<std::thread> fThreads;
};

TEST(EventTest, AnAutoResetEventWakesExactlyOneWaiterPerSignal) {
    constexpr int kWaiters = 4;
    TEvent event(false, false);
    Waiters waiters(event, kWaiters);
    ASSERT_TRUE(waiters.AwaitStarted(kWaiters));
    event.SetEvent();
    ASSERT_TRUE(waiters.AwaitReleased(1));
    // Give any wrongly woken second waiter the chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waiters.Released(), 1);
    // The one wake-up used the signal up; if it were still set, this probe would take it and pass
    // as signalled.
    EXPECT_EQ(event.WaitFor(0), wrTimeout) << "the released waiter used the signal up";
    // Each further SetEvent frees one of the remaining waiters, bringing Released to 2, 3 and 4.
    for (int i = 1; i < kWaiters; ++i) {
        event.SetEvent();
        ASSERT_TRUE(waiters.AwaitReleased(i + 1));
    }
    waiters.Join();
    EXPECT_EQ(waiters.Released(), kWaiters);
}

TEST(EventTest, AManualResetEventReleasesEveryWaiter) {
    constexpr int kWaiters = 4;
    TEvent event(true, false);
    Waiters waiters(event, kWaiters);
    ASSERT_TRUE(waiters.AwaitStarted(kWaiters));
    event.SetEvent();
    // Join returns only after every thread's WaitFor has finished, so a single SetEvent must have
    // released all four.
    waiters.Join();
    EXPECT_EQ(waiters.Released(), kWaiters);
    // Releasing every waiter does not use up a manual-reset signal.
    EXPECT_EQ(event.WaitFor(0), wrSignaled);
}

TEST(EventTest, SettingAnAutoResetEventTwiceBeforeAWaitCountsOnce) {
    TEvent event(false, false);
    event.SetEvent();
    // A second SetEvent on an auto-reset event that is already signalled adds nothing: one probe
    // takes the signal and the next one times out.
    event.SetEvent();
    EXPECT_EQ(event.WaitFor(0), wrSignaled);
    EXPECT_EQ(event.WaitFor(0), wrTimeout);
}

}  // namespace
}  // namespace platform
