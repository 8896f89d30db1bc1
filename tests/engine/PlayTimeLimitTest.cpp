// The play-time limit over many opens: each repeat type acts at the limit every time, and every position
// that its action leads to reaches the owner.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr int64_t kPlayTime = 400000;
constexpr int kOpens = 40;
// Hang guard of each wait: a loaded machine may take seconds for what usually takes a fraction of one.
constexpr unsigned kGuardMs = 30000;

struct TLimitCase {
    const char* name;
    TRepeatType repeat;
};

void PrintTo(const TLimitCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayTimeLimitTest : public playertest::ReportingPlayerTest, public ::testing::WithParamInterface<TLimitCase> {
protected:
    // A position below half the limit came after the limit was reached: the file went back to its start.
    bool BackAtTheStart() const {
        const std::vector<int64_t> p = reports.Positions();
        const int reached = reports.FirstPositionFrom(kPlayTime);
        return reached >= 0 &&
               std::any_of(p.begin() + reached, p.end(), [](int64_t v) { return v < kPlayTime / 2; });
    }

    void ExpectRewind();
    void ExpectLoop();
    void ExpectPause();
    void ExpectStop();
};

// Paused on the first picture, and that picture's position is the last one reported.
void PlayTimeLimitTest::ExpectRewind() {
    ASSERT_TRUE(playertest::WaitUntil([&] { return BackAtTheStart() && player->Paused(); }, kGuardMs)) << reports.Text();
    EXPECT_EQ(player->PlayState(), psPause);
    EXPECT_LT(player->CurrentPTS(), kPlayTime / 2);
    EXPECT_LT(reports.Positions().back(), kPlayTime / 2) << reports.Text();
    // Resumed, it plays on from there, not from the limit (the first report may come late on a loaded
    // machine, with the playback on by then).
    const size_t paused = reports.Positions().size();
    player->Resume();
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Positions().size() > paused; }, kGuardMs)) << reports.Text();
    EXPECT_LT(reports.Positions().at(paused), kPlayTime) << reports.Text();
}

// Back at the start, playing on, and at the limit again.
void PlayTimeLimitTest::ExpectLoop() {
    ASSERT_TRUE(playertest::WaitUntil([&] { return BackAtTheStart(); }, kGuardMs)) << reports.Text();
    const size_t back = reports.Positions().size();
    ASSERT_TRUE(playertest::WaitUntil(
        [&] {
            const std::vector<int64_t> p = reports.Positions();
            return std::any_of(p.begin() + static_cast<long>(back), p.end(),
                               [](int64_t v) { return v >= kPlayTime; });
        },
        kGuardMs))
        << reports.Text();
    EXPECT_FALSE(player->Paused());
}

// Paused where the limit was reached, and that position is the last one reported.
void PlayTimeLimitTest::ExpectPause() {
    ASSERT_TRUE(
        playertest::WaitUntil([&] { return reports.FirstPositionFrom(kPlayTime) >= 0 && player->Paused(); },
                              kGuardMs))
        << reports.Text();
    EXPECT_EQ(player->PlayState(), psPause);
    EXPECT_GE(player->CurrentPTS(), kPlayTime);
    EXPECT_GE(reports.Positions().back(), kPlayTime) << reports.Text();
}

// Ended, with the position that reached the limit reported last.
void PlayTimeLimitTest::ExpectStop() {
    ASSERT_TRUE(playertest::WaitUntil(
        [&] {
            const std::vector<TPlayState> s = reports.States();
            return !s.empty() && s.back() == psStop;
        },
        kGuardMs))
        << reports.Text();
    EXPECT_EQ(Pipeline(*player).VideoState(), nullptr);
    const std::vector<int64_t> p = reports.Positions();
    ASSERT_FALSE(p.empty());
    EXPECT_GE(p.back(), kPlayTime);
    EXPECT_LT(p.back(), kPlayTime + 1000000);
}

TEST_P(PlayTimeLimitTest, ActsOnEveryOpen) {
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();
    for (int i = 0; i < kOpens; ++i) {
        SCOPED_TRACE(::testing::Message() << "open " << i);
        reports.Clear();
        player->SetPlayTime(kPlayTime);
        player->SetRepeatType(GetParam().repeat);
        ASSERT_TRUE(player->Open(clip)) << player->LastErrMsg();
        switch (GetParam().repeat) {
            case rtRewind:
                ExpectRewind();
                break;
            case rtLoop:
                ExpectLoop();
                break;
            case rtPause:
                ExpectPause();
                break;
            default:
                ExpectStop();
                break;
        }
        player->Stop(true);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RepeatTypes, PlayTimeLimitTest,
                         ::testing::Values(TLimitCase{"Rewind", rtRewind}, TLimitCase{"Loop", rtLoop},
                                           TLimitCase{"Pause", rtPause}, TLimitCase{"Stop", rtStop}),
                         [](const ::testing::TestParamInfo<TLimitCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
