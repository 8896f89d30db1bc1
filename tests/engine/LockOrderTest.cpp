#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "engine/base/LockOrder.h"

namespace {

// Bound on every wait for another thread: a hang guard, far above what any machine needs.
constexpr auto kHangGuard = std::chrono::seconds(60);

std::string RankText(TLockRank ARank) {
    return std::to_string(static_cast<int>(ARank));
}

// The check is compiled out with NDEBUG; each case runs in a child process, so a wrong abort fails the
// case instead of the whole test program.
class LockOrder : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef NDEBUG
        GTEST_SKIP() << "the lock order is checked only in debug builds";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

}  // namespace

TEST_F(LockOrder, AnOuterLockTakenUnderAnInnerOneAbortsNamingBoth) {
    TOrderedMutex outer(TLockRank::FileExit, "testOuter");
    TOrderedMutex inner(TLockRank::Clock, "testInner");
    const std::string expected = "Lock order: taking testOuter \\(rank " + RankText(TLockRank::FileExit) +
                                 "\\) while holding testInner \\(rank " + RankText(TLockRank::Clock) + "\\)";
    EXPECT_DEATH(
        {
            std::lock_guard innerHeld(inner);
            std::lock_guard outerHeld(outer);
        },
        expected);
}

TEST_F(LockOrder, TwoLocksOfOneRankAreAnInversion) {
    TOrderedMutex first(TLockRank::PacketQueue, "testFirstQueue");
    TOrderedMutex second(TLockRank::PacketQueue, "testSecondQueue");
    EXPECT_DEATH(
        {
            std::lock_guard firstHeld(first);
            std::lock_guard secondHeld(second);
        },
        "taking testSecondQueue .* while holding testFirstQueue");
}

TEST_F(LockOrder, TheWrittenOrderPassesWithARetakeAndAConditionWait) {
    EXPECT_EXIT(
        {
            TOrderedRecursiveMutex outer(TLockRank::SdlLibrary, "testSdl");
            TOrderedMutex middle(TLockRank::PictureQueue, "testQueue");
            TOrderedMutex inner(TLockRank::Clock, "testClock");
            std::condition_variable_any changed;
            bool told = false;
            {
                std::lock_guard outerHeld(outer);
                std::unique_lock middleHeld(middle);
                // Taken again under a lock inner to it: it is held already, so this waits for nothing.
                std::lock_guard outerAgain(outer);
                std::thread teller([&] {
                    std::lock_guard held(middle);
                    told = true;
                    changed.notify_all();
                });
                // The wait lets the middle lock go for the teller and takes it back.
                const bool woken = changed.wait_for(middleHeld, kHangGuard, [&] { return told; });
                std::lock_guard innerHeld(inner);
                middleHeld.unlock();
                teller.join();
                if (!woken) {
                    std::_Exit(2);
                }
            }
            // Everything let go: the outermost lock may be taken again, and then the rest in order.
            std::scoped_lock all(outer, middle);
            std::lock_guard innerHeld(inner);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LockOrder, ATryAgainstTheOrderIsNoInversion) {
    EXPECT_EXIT(
        {
            TOrderedMutex outer(TLockRank::FileExit, "testOuter");
            TOrderedMutex inner(TLockRank::Clock, "testInner");
            std::lock_guard innerHeld(inner);
            // A try cannot deadlock; it is noted as held when it succeeds.
            if (!outer.try_lock()) {
                std::_Exit(2);
            }
            outer.unlock();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LockOrder, HoldsArePerThread) {
    EXPECT_EXIT(
        {
            TOrderedMutex outer(TLockRank::FileExit, "testOuter");
            TOrderedMutex inner(TLockRank::Clock, "testInner");
            std::mutex stateLock;
            std::condition_variable stateChanged;
            bool innerHeld = false;
            bool outerTaken = false;
            std::thread holder([&] {
                std::lock_guard held(inner);
                std::unique_lock state(stateLock);
                innerHeld = true;
                stateChanged.notify_all();
                // Keeps the inner lock until the other thread has taken the outer one.
                stateChanged.wait_for(state, kHangGuard, [&] { return outerTaken; });
            });
            bool ok = false;
            {
                std::unique_lock state(stateLock);
                ok = stateChanged.wait_for(state, kHangGuard, [&] { return innerHeld; });
            }
            if (ok) {
                std::lock_guard held(outer);
                std::lock_guard state(stateLock);
                outerTaken = true;
                stateChanged.notify_all();
            }
            holder.join();
            std::_Exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}
