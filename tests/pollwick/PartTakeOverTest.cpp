// When a part thread's running answer counts as slow enough for an idle thread to take its bytes over.
// The record is driven by hand as its part thread would drive it; times are only ever waited out to at
// least what a case needs, so a busy machine makes a case slower, never different.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "pollwick/DownloaderParts.h"
#include "pollwick/ReceiveBatch.h"

namespace pollwick::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kPartFirst = 1000;

// A record whose part runs from kPartFirst far on, and whose answer has brought `claimed` bytes at once.
class RunningAnswer {
public:
    explicit RunningAnswer(int64_t claimed) : record_(0, nullptr) {
        part_.rangeStart = kPartFirst;
        part_.rangeEnd = kPartFirst + (int64_t{1} << 40);
        record_.locked_setDownload(&part_);
        started_ = Clock::now();
        record_.LockedStartAnswer(kPartFirst);
        record_.LockedClaim(kPartFirst, claimed);
        firstByte_ = Clock::now();
    }

    // Waits until the answer has flowed long enough to be judged, then notes the thread's receive state
    // as its thread does before each wait. Returns at most how long the answer had flowed at the note.
    Clock::duration FlowAndNote(double waitShare, int64_t unread) {
        // Judged once it has flowed 20 ms, and as long as it waited for its first byte.
        const Clock::duration least =
            std::max<Clock::duration>(std::chrono::milliseconds(20), firstByte_ - started_);
        std::this_thread::sleep_until(firstByte_ + least + std::chrono::milliseconds(5));
        record_.LockedNoteReceive(waitShare, unread);
        return Clock::now() - started_;
    }

    DownloaderSubThreadInfo& record() { return record_; }

private:
    MyDownload part_;
    DownloaderSubThreadInfo record_;
    Clock::time_point started_;
    Clock::time_point firstByte_;
};

struct JudgeCase {
    const char* name;
    double waitShare;
    int64_t unread;
    int64_t ahead;  // how far past the bytes read the byte to take over lies
    bool slow;
};

void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class SlowToReachJudge : public ::testing::TestWithParam<JudgeCase> {};

// One byte in all that time is a crawl: only bytes that arrived unread, or a thread that is itself the
// bottleneck, keep the rest from being taken over.
TEST_P(SlowToReachJudge, TakesOverOnlyWhatTheLinkHoldsBack) {
    const JudgeCase& c = GetParam();
    RunningAnswer answer(1);
    answer.FlowAndNote(c.waitShare, c.unread);
    const int64_t from = kPartFirst + 1 + c.ahead;
    EXPECT_EQ(answer.record().LockedSlowToReach(from, std::chrono::milliseconds(20)), c.slow);
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SlowToReachJudge,
    ::testing::Values(
        JudgeCase{"CrawlingLinkFarAhead", 1.0, 0, 1000000, true},
        // The thread rarely waits for data: the server has sent ahead of it.
        JudgeCase{"ThreadBusy", 0.2, 0, 1000000, false},
        // A batch of the client's and more waits unread: the data waits for the thread, however long the
        // thread seemed to wait (a thread the machine does not run seems to wait too).
        JudgeCase{"BatchWaitsUnread", 1.0, ReceiveBatch::kMaxBatch, 1000000, false},
        // Bytes that arrived unread are reached already; those past them are still a crawl away.
        JudgeCase{"ByteArrivedUnread", 1.0, 5000, 4999, false},
        JudgeCase{"ByteBeyondTheUnread", 1.0, 5000, 1000000, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A thread that the machine does not run for a while notes nothing meanwhile: its answer is judged by
// the rate up to its last note, not as if it had slowed down since.
TEST(SlowToReachJudgeStale, TimeAfterTheThreadsLastNoteDoesNotSlowTheAnswer) {
    constexpr int64_t kBrought = 1000000;
    RunningAnswer answer(kBrought);
    const Clock::duration flowedAtMost = answer.FlowAndNote(1.0, 0);
    // At the rate up to the note, the byte as far ahead again as the answer brought is reached within
    // flowedAtMost; at the rate with the silence after the note counted, only after four times that.
    std::this_thread::sleep_for(4 * flowedAtMost);
    const int64_t from = kPartFirst + 2 * kBrought;
    EXPECT_FALSE(answer.record().LockedSlowToReach(from, 2 * flowedAtMost));
    // The same record, noted again now with nothing more brought, has slowed down indeed.
    answer.record().LockedNoteReceive(1.0, 0);
    EXPECT_TRUE(answer.record().LockedSlowToReach(from, 2 * flowedAtMost));
}

}  // namespace
}  // namespace pollwick::testing
