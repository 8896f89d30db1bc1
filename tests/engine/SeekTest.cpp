// Where a seek lands: on the asked position whatever the file's key frames and length, at the last
// picture when asked past the end, and nowhere in an input that cannot seek, which plays on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/play/EarlyOpen.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/HttpServer.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MakeFixture;

constexpr double kFrame = 0.04;  // the clips' frame duration (25 fps)

// 60 s of small H.264 pictures with a key frame every second, and AAC sound, in MP4 with its index first.
fs::path MinuteClip() {
    return MakeFixture("seek_minute_160x90.mp4",
                       {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=60", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=60", "-c:v", "libx264", "-preset",
                        "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k",
                        "-movflags", "+faststart", "{out}"});
}

// Two hours: the minute clip 120 times over, copied as it is (the pictures' times there no longer fall on
// whole seconds: each copy starts after the sound's lead-in).
fs::path TwoHourFile(const std::string& AExtension) {
    const fs::path list = testsupport::FixtureDir() / "seek_two_hours.txt";
    if (!fs::exists(list)) {
        const fs::path part = list.string() + ".part";
        {
            std::ofstream out(part);
            for (int i = 0; i < 120; ++i) {
                out << "file '" << MinuteClip().string() << "'\n";
            }
        }
        fs::rename(part, list);
    }
    return MakeFixture("seek_two_hours." + AExtension,
                       {"-f", "concat", "-safe", "0", "-i", list.string(), "-c", "copy", "{out}"});
}

class SeekTest : public ::testing::Test {
protected:
    void SetUp() override {
        enginetest::LoadPlayerLibraries();
        player = std::make_unique<TFFPlayer>();
        ASSERT_TRUE(player->LoadAVLib("")) << player->LastErrMsg();
        player->OnState = [this](TObject*, TPlayState AState) {
            std::lock_guard guard(lock);
            states.push_back(AState);
        };
        player->OnPosition = [this](TObject*, const int64_t& APosition) {
            std::lock_guard guard(lock);
            positions.push_back(APosition);
        };
    }
    void TearDown() override { player.reset(); }

    std::vector<int64_t> Positions() {
        std::lock_guard guard(lock);
        return positions;
    }
    bool Reported(TPlayState AState) {
        std::lock_guard guard(lock);
        return std::find(states.begin(), states.end(), AState) != states.end();
    }
    int64_t LastPosition() {
        std::lock_guard guard(lock);
        return positions.empty() ? AV_NOPTS_VALUE : positions.back();
    }

    // Seeks and waits until the first picture and the first sound of the new run have been played.
    void SeekAndWaitForTheStart(int64_t ATarget) {
        TVideoState* is = Pipeline(*player).VideoState();
        player->Seek(ATarget);
        ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek_req == 0; }));
        ASSERT_TRUE(playertest::WaitUntil(
            [&] { return !std::isnan(is->firstPictureTime) && !std::isnan(is->firstSoundTime); }));
    }

    std::unique_ptr<TFFPlayer> player;
    std::mutex lock;
    std::vector<TPlayState> states;
    std::vector<int64_t> positions;
};

// The first picture after a seek is the one due at the target, and the sound starts there too, in the
// short clip (key frames on whole seconds) and in the long one (key frames just after them) alike.
TEST_F(SeekTest, SeekLandsOnTheAskedPositionWhateverTheKeyFramesAndLength) {
    struct Case {
        const char* Name;
        fs::path File;
    };
    const Case cases[] = {
        {"one minute, MP4", MinuteClip()},
        {"two hours, MP4", TwoHourFile("mp4")},
        {"two hours, Matroska", TwoHourFile("mkv")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(player->Open(c.File.string())) << player->LastErrMsg();
        TVideoState* is = Pipeline(*player).VideoState();
        for (const double target : {30.0, 50.0}) {
            SCOPED_TRACE(target);
            SeekAndWaitForTheStart(static_cast<int64_t>(target * 1000000));
            // Due at the target: it starts at or before it and ends after it.
            EXPECT_LE(is->firstPicturePts, target + 0.001);
            EXPECT_GT(is->firstPicturePts + kFrame, target);
            EXPECT_NEAR(is->firstSoundPts, target, kFrame);
        }
        player->Stop(true);
    }
}

// Ten seconds of small pictures with a key frame on every whole second and none between, and sound, in
// the container named by AExtension.
fs::path KeyFrameEverySecondClip(const std::string& AExtension, const std::string& AAudioCodec) {
    return MakeFixture("seek_keys_1s_10s." + AExtension,
                       {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=10", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=44100:duration=10", "-c:v", "libx264", "-preset",
                        "ultrafast", "-x264-params", "keyint=25:min-keyint=25:scenecut=0", "-pix_fmt", "yuv420p",
                        "-c:a", AAudioCodec, "{out}"});
}

// That clip in containers with a key-frame index and without one (a transport stream has none).
struct TContainerCase {
    const char* Name;
    fs::path File;
};

std::vector<TContainerCase> EveryContainerClips() {
    return {
        {"MP4", KeyFrameEverySecondClip("mp4", "aac")},
        {"Matroska", KeyFrameEverySecondClip("mkv", "aac")},
        {"transport stream", KeyFrameEverySecondClip("ts", "aac")},
        {"FLV", KeyFrameEverySecondClip("flv", "aac")},
        {"AVI", KeyFrameEverySecondClip("avi", "libmp3lame")},
    };
}

// Whatever the container (with a key-frame index or without one, as a transport stream has none), a seek
// shows the picture due at its target, not the next key frame, and the sound starts there too. Targets on
// a key frame, between two and just before one.
TEST_F(SeekTest, SeekLandsWithinOnePictureOfItsTargetInEveryContainer) {
    for (const TContainerCase& c : EveryContainerClips()) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(player->Open(c.File.string())) << player->LastErrMsg();
        TVideoState* is = Pipeline(*player).VideoState();
        const double start = static_cast<double>(is->StartTime) / 1000000.0;
        for (const double target : {3.0, 6.5, 7.96, 2.0}) {
            SCOPED_TRACE(target);
            SeekAndWaitForTheStart(std::llround(target * 1000000));
            const double picture = is->firstPicturePts - start;
            // Within one picture of the target: the one due at it, or on a busy machine the next one, when
            // the first is already late as it is shown; never a key frame up to a second away.
            EXPECT_NEAR(picture, target, kFrame + 0.001);
            // A sound block of an MP3 lasts 26 ms, of AAC 23 ms.
            EXPECT_NEAR(is->firstSoundPts - start, target, kFrame);
        }
        player->Stop(true);
    }
}

// The start position given before the open lands as a seek does, within one picture of it, whether the
// player opens the file itself or takes an input that an early open sought there.
TEST_F(SeekTest, StartPositionLandsWithinOnePictureOfItInEveryContainer) {
    for (const TContainerCase& c : EveryContainerClips()) {
        SCOPED_TRACE(c.Name);
        for (const bool early : {false, true}) {
            SCOPED_TRACE(early ? "early open" : "own open");
            for (const double target : {3.0, 6.5}) {
                SCOPED_TRACE(target);
                const int64_t start = std::llround(target * 1000000);
                if (early) {
                    player->SetEarlyOpen(std::make_unique<TEarlyOpen>(c.File.string(), start));
                }
                player->SetStartTimeWithoutSeek(start);
                ASSERT_TRUE(player->Open(c.File.string())) << player->LastErrMsg();
                TVideoState* is = Pipeline(*player).VideoState();
                EXPECT_EQ(is->earlyOpen != nullptr, early);
                ASSERT_TRUE(playertest::WaitUntil(
                    [&] { return !std::isnan(is->firstPictureTime) && !std::isnan(is->firstSoundTime); }));
                const double fileStart = static_cast<double>(is->StartTime) / 1000000.0;
                const double picture = is->firstPicturePts - fileStart;
                EXPECT_NEAR(picture, target, kFrame + 0.001);
                EXPECT_NEAR(is->firstSoundPts - fileStart, target, kFrame);
                player->Stop(true);
            }
        }
    }
}

// Asked past the end, a seek shows the file's last picture, and the file ends.
TEST_F(SeekTest, SeekPastTheEndShowsTheLastPictureAndEnds) {
    const fs::path clip = testsupport::MakeClip(testsupport::Clip::VideoAudio);  // 2 s, one key frame
    ASSERT_TRUE(player->Open(clip.string())) << player->LastErrMsg();
    TVideoState* is = Pipeline(*player).VideoState();
    player->Seek(int64_t{99000000});
    ASSERT_TRUE(playertest::WaitUntil([&] { return Reported(psEnd); }));
    ASSERT_FALSE(std::isnan(is->firstPicturePts));
    EXPECT_GE(is->firstPicturePts, 2.0 - 2 * kFrame);
    player->Stop(true);
}

// A file served over HTTP: with ranges a seek back lands where asked; without them the server can only
// send the file from its start, so the seek is refused with the reason in the log and the file plays on
// from where it was, without ending.
TEST_F(SeekTest, SeekBackInAnInputThatCannotSeekIsRefusedAndPlaysOn) {
    struct Case {
        const char* Name;
        bool Ranges;
    };
    const Case cases[] = {{"with ranges", true}, {"without ranges", false}};
    const fs::path clip = MinuteClip();
    const std::string refusal =
        "cannot seek: the input can only be read from its start to its end";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        testsupport::HttpServerOptions options;
        options.root = clip.parent_path();
        options.scriptJson = std::string("{\"/clip.mp4\": {\"file\": \"") + clip.filename().string() +
                             "\", \"ignore_range\": " + (c.Ranges ? "false" : "true") + "}}";
        testsupport::HttpServer server(options);
        playertest::LogCapture log;
        {
            std::lock_guard guard(lock);
            positions.clear();
            states.clear();
        }
        const std::string url = server.Url("/clip.mp4");
        ASSERT_TRUE(player->Open(url)) << player->LastErrMsg();
        TVideoState* is = Pipeline(*player).VideoState();
        // Played far enough that the start has left the input's buffer.
        ASSERT_TRUE(playertest::WaitUntil([&] { return LastPosition() >= 4000000; }));
        const int64_t before = LastPosition();
        player->Seek(int64_t{1000000});
        ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek_req == 0; }));
        if (c.Ranges) {
            ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->firstPictureTime); }));
            EXPECT_NEAR(is->firstPicturePts, 1.0, kFrame);
            EXPECT_FALSE(log.Contains(refusal)) << log.All();
        } else {
            EXPECT_TRUE(log.Contains(url + ": " + refusal)) << log.All();
            // The input was left where it was: its reading goes on without a fault.
            // Plays on: seconds later than where it was, never back, never at the end.
            ASSERT_TRUE(playertest::WaitUntil([&] { return LastPosition() >= before + 3000000; }));
            const std::vector<int64_t> seen = Positions();
            const auto from = std::find(seen.begin(), seen.end(), before);
            ASSERT_NE(from, seen.end());
            EXPECT_TRUE(std::all_of(from, seen.end(), [&](int64_t p) { return p >= before - 200000; }))
                << ::testing::PrintToString(seen);
            EXPECT_LT(seen.back(), 30000000);
            EXPECT_FALSE(log.Contains("while reading file")) << log.All();
            EXPECT_FALSE(Reported(psEnd));
            EXPECT_NE(player->PlayState(), psEnd);
        }
        player->Stop(true);
    }
}

}  // namespace
