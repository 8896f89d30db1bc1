// What the owner is told while a file plays: pictures before a late sound keep their time, a file's end is
// reported once, and the positions of a file that is still being written follow it past the length it had
// when it was opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/play/Clock.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using testsupport::MakeFixture;

constexpr unsigned kGuardMs = 30000;

class PositionReportTest : public playertest::ReportingPlayerTest {
protected:
    void SetUp() override {
        ReportingPlayerTest::SetUp();
        player->OnFileOpen = [this](TObject*, const int64_t& ADuration, int, int, int&, int&) {
            openDuration = ADuration;
        };
    }

    std::atomic<int64_t> openDuration{0};
};

// Sound that joins late: 5 s of pictures (25 a second, a key frame every second) and sound from 2.5 s.
constexpr double kSoundFrom = 2.5;

fs::path LateSoundClip(const std::string& AExtension) {
    return MakeFixture("late_sound_5s." + AExtension,
                       {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5", "-itsoffset", "2.5", "-f",
                        "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=2.5", "-map", "0:v", "-map",
                        "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a",
                        "aac", "{out}"});
}

class LateSoundTest : public PositionReportTest, public ::testing::WithParamInterface<const char*> {};

// Until the sound starts the pictures keep their own time: they never run ahead of the time that passed
// to catch up with the sound (which dropped every other picture), and the sound starts when the pictures
// reach it, as the clock they follow from then on. A loaded machine may show pictures late, never early.
TEST_P(LateSoundTest, PicturesBeforeTheSoundPlayInRealTime) {
    ASSERT_TRUE(player->Open(LateSoundClip(GetParam()).string())) << player->LastErrMsg();
    TVideoState* is = Pipeline(*player).VideoState();
    ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->firstSoundTime); }, kGuardMs))
        << reports.Text();
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.FirstPositionFrom(3200000) >= 0; }, kGuardMs))
        << reports.Text();
    // Times from the file's start (a transport stream's start at 1.4 s).
    const double start = static_cast<double>(is->StartTime) / 1000000.0;
    const double pictureTime = is->firstPictureTime;
    const double picturePts = is->firstPicturePts - start;
    EXPECT_NEAR(picturePts, 0.0, 0.001);
    // The sound's first block ends one block (1024 samples) after the sound's start.
    const double soundPts = is->firstSoundPts - start;
    EXPECT_NEAR(soundPts, kSoundFrom, 0.05);
    EXPECT_GE(is->firstSoundTime - pictureTime, soundPts - picturePts - 0.1)
        << "the sound came before its time";
    // A position arrives after the play thread had it: the time that passed until then is not less.
    const std::vector<playertest::ReportLog::TimedPosition> timed = reports.TimedPositions();
    const auto ahead = std::find_if(timed.begin(), timed.end(), [&](const auto& p) {
        return static_cast<double>(p.position) / 1000000.0 - picturePts > p.arrived - pictureTime + 0.1;
    });
    EXPECT_EQ(ahead, timed.end()) << "position " << ahead->position << " came "
                                  << ahead->arrived - pictureTime << " s after the first picture; " << reports.Text();
    // The sound, once it plays, is the clock the pictures follow.
    EXPECT_EQ(master_sync_kind(is), AV_SYNC_AUDIO_MASTER);
    EXPECT_FALSE(std::isnan(clock_value(&is->audclk)));
    player->Stop(true);
}

INSTANTIATE_TEST_SUITE_P(Containers, LateSoundTest, ::testing::Values("mp4", "mkv", "ts"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// While the sound waits for the pictures, a seek starts the wait again from the new place, and a pause
// holds it: the sound starts when the pictures reach it, never before.
TEST_F(PositionReportTest, WaitingSoundFollowsASeekAndAPause) {
    struct Case {
        const char* name;
        bool seek;  // else a pause of a second
    };
    const Case cases[] = {{"a seek to 1 s", true}, {"a pause", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.Clear();
        ASSERT_TRUE(player->Open(LateSoundClip("mkv").string())) << player->LastErrMsg();
        TVideoState* is = Pipeline(*player).VideoState();
        ASSERT_TRUE(playertest::WaitUntil([&] { return reports.FirstPositionFrom(500000) >= 0; }, kGuardMs))
            << reports.Text();
        double pausedFor = 0.0;
        if (c.seek) {
            player->Seek(int64_t{1000000});
            ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek_req == 0; }, kGuardMs));
        } else {
            const double pausedAt = GetSystemTime();
            player->Pause();
            playertest::WaitUntil([] { return false; }, 1000);
            player->Resume();
            pausedFor = GetSystemTime() - pausedAt;
        }
        ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->firstSoundTime); }, kGuardMs))
            << reports.Text();
        EXPECT_NEAR(is->firstSoundPts, kSoundFrom, 0.05);
        EXPECT_NEAR(is->firstPicturePts, c.seek ? 1.0 : 0.0, 0.001);
        EXPECT_GE(is->firstSoundTime - is->firstPictureTime - pausedFor,
                  is->firstSoundPts - is->firstPicturePts - 0.1)
            << "the sound came before its time";
        player->Stop(true);
    }
}

// A file's end is reported once, however long it stays open afterwards; a seek back from the end
// starts a new run, whose end is reported once again.
TEST_F(PositionReportTest, TheEndIsReportedOncePerRun) {
    struct Case {
        const char* name;
        fs::path file;
        int64_t seekTo;
    };
    const std::string sine = "sine=frequency=440:sample_rate=44100:duration=1";
    const Case cases[] = {
        {"MP3", testsupport::MakeClip(testsupport::Clip::AudioOnly), 1500000},
        {"WAV", MakeFixture("end_once_1s.wav", {"-f", "lavfi", "-i", sine, "{out}"}), 500000},
        {"FLAC", MakeFixture("end_once_1s.flac", {"-f", "lavfi", "-i", sine, "{out}"}), 500000},
        {"video with sound", testsupport::MakeClip(testsupport::Clip::VideoAudio), 1500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.Clear();
        ASSERT_TRUE(player->Open(c.file.string())) << player->LastErrMsg();
        for (int run = 1; run <= 2; ++run) {
            SCOPED_TRACE(::testing::Message() << "run " << run);
            ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) == run; }, kGuardMs)) << reports.Text();
            // Long enough for dozens of play-loop passes after the end.
            playertest::WaitUntil([] { return false; }, 1000);
            EXPECT_EQ(reports.Count(psEnd), run) << reports.Text();
            EXPECT_EQ(player->PlayState(), psEnd);
            if (run == 1) {
                player->Seek(c.seekTo);
            }
        }
        player->Stop(true);
    }
}

// A recording in progress: the file holds one second when it is opened and grows at twice the playing
// speed to four. The positions follow it to its real end, never step back, and the end is reported once,
// at the length the file reached.
TEST_F(PositionReportTest, PositionsFollowAFileThatGrows) {
    const fs::path whole = MakeFixture(
        "growing_4s.ts", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=44100:duration=4", "-c:v", "libx264", "-preset",
                          "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"});
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    constexpr size_t kPacket = 188;
    const size_t first = bytes.size() / 4 / kPacket * kPacket;
    // 25 writes a second, each of 1/50 of the rest: three seconds of media in a second and a half.
    const size_t chunk = (bytes.size() - first) / 50 / kPacket * kPacket + kPacket;
    testsupport::TempDir dir;
    const fs::path growing = dir / "recording.ts";
    std::ofstream out(growing, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(first));
    out.flush();
    ASSERT_TRUE(player->Open(growing.string())) << player->LastErrMsg();
    ASSERT_GT(openDuration.load(), 0);
    ASSERT_LT(openDuration.load(), 2000000) << "the file was longer than a second and a half when opened";
    std::atomic<bool> stopWriting = false;
    std::thread writer([&] {
        for (size_t at = first; at < bytes.size() && !stopWriting; at += chunk) {
            out.write(bytes.data() + at, static_cast<std::streamsize>(std::min(chunk, bytes.size() - at)));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    const bool ended = playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs);
    stopWriting = true;
    writer.join();
    ASSERT_TRUE(ended) << reports.Text();
    playertest::WaitUntil([] { return false; }, 500);
    const std::vector<int64_t> p = reports.Positions();
    ASSERT_FALSE(p.empty());
    EXPECT_GE(p.back(), 3800000) << reports.Text();
    EXPECT_LE(p.back(), 4100000) << reports.Text();
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << reports.Text();
    EXPECT_EQ(reports.Count(psEnd), 1) << reports.Text();
    player->Stop(true);
}

}  // namespace
