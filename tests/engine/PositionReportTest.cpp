// What the owner is told while a file plays: pictures before a late sound keep their time, a file's end is
// reported once, and the positions of a file that is still being written follow it past the length it had
// when it was opened.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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
    ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->start.firstSoundTime); }, kGuardMs))
        << reports.Text();
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.FirstPositionFrom(3200000) >= 0; }, kGuardMs))
        << reports.Text();
    // Times from the file's start (a transport stream's start at 1.4 s).
    const double start = static_cast<double>(is->StartTime) / 1000000.0;
    const double pictureTime = is->start.firstPictureTime;
    const double picturePts = is->start.firstPicturePts - start;
    EXPECT_NEAR(picturePts, 0.0, 0.001);
    // The sound's first block ends one block (1024 samples) after the sound's start.
    const double soundPts = is->start.firstSoundPts - start;
    EXPECT_NEAR(soundPts, kSoundFrom, 0.05);
    EXPECT_GE(is->start.firstSoundTime - pictureTime, soundPts - picturePts - 0.1)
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
            ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek.req == 0; }, kGuardMs));
        } else {
            const double pausedAt = GetSystemTime();
            player->Pause();
            playertest::WaitUntil([] { return false; }, 1000);
            player->Resume();
            pausedFor = GetSystemTime() - pausedAt;
        }
        ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->start.firstSoundTime); }, kGuardMs))
            << reports.Text();
        EXPECT_NEAR(is->start.firstSoundPts, kSoundFrom, 0.05);
        EXPECT_NEAR(is->start.firstPicturePts, c.seek ? 1.0 : 0.0, 0.001);
        EXPECT_GE(is->start.firstSoundTime - is->start.firstPictureTime - pausedFor,
                  is->start.firstSoundPts - is->start.firstPicturePts - 0.1)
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

// Sound that ends before the pictures: once it has all been played the pictures go on at their pace to the
// file's end (the sound's clock runs on from its last block), and the end is reported there.
TEST_F(PositionReportTest, PicturesGoOnAfterAShorterSoundHasEnded) {
    const fs::path clip = MakeFixture(
        "short_sound_4s.mkv", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=1.5", "-c:v", "libx264", "-preset",
                               "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "{out}"});
    std::atomic<int> pictures = 0;
    player->SetFramedrop(0);
    player->SetFrameHook(true);
    player->OnFrameHook = [&](TObject*, uint8_t* const[4], const int[4], AVPixelFormat, int, int, const int64_t&) {
        ++pictures;
    };
    ASSERT_TRUE(player->Open(clip.string())) << player->LastErrMsg();
    const double opened = GetSystemTime();
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs)) << reports.Text();
    // The pictures were not rushed once the sound had ended, nor held back by a sound clock that stood
    // still at the sound's end: the clock they follow went on with them.
    EXPECT_GE(GetSystemTime() - opened, 3.5);
    TVideoState* is = Pipeline(*player).VideoState();
    ASSERT_NE(is, nullptr);
    EXPECT_EQ(master_sync_kind(is), AV_SYNC_AUDIO_MASTER);
    EXPECT_GE(master_clock_value(is), 3.9);
    player->Stop(true);
    player->OnFrameHook = nullptr;
    EXPECT_EQ(pictures.load(), 100);
    const std::vector<int64_t> p = reports.Positions();
    ASSERT_FALSE(p.empty());
    EXPECT_NEAR(p.back(), 4000000, 50000) << reports.Text();
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << reports.Text();
}

// A 12 s MP4 (its index first) cut after about 3.4 s of its media: it plays as far as its pictures go and
// its end is reported there, where the playback ended, not at the length its index announces.
TEST_F(PositionReportTest, ATruncatedFileEndsWhereItsPlaybackEnded) {
    const fs::path whole = MakeFixture(
        "truncated_src_12s.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=12", "-f", "lavfi", "-i",
                                  "sine=frequency=440:sample_rate=44100:duration=12", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-movflags",
                                  "+faststart", "{out}"});
    std::string bytes;
    {
        std::ifstream in(whole, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const size_t media = bytes.find("mdat");
    ASSERT_NE(media, std::string::npos);
    const size_t cut = media + (bytes.size() - media) * 34 / 120;
    testsupport::TempDir dir;
    const fs::path truncated = dir / "truncated.mp4";
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    std::atomic<int64_t> lastPicture = AV_NOPTS_VALUE;
    player->SetFrameHook(true);
    player->OnFrameHook = [&](TObject*, uint8_t* const[4], const int[4], AVPixelFormat, int, int,
                              const int64_t& APTS) { lastPicture = APTS; };
    ASSERT_TRUE(player->Open(truncated.string())) << player->LastErrMsg();
    EXPECT_NEAR(openDuration.load(), 12000000, 100000);
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs)) << reports.Text();
    playertest::WaitUntil([] { return false; }, 500);
    player->Stop(true);
    player->OnFrameHook = nullptr;
    const std::vector<int64_t> p = reports.Positions();
    ASSERT_FALSE(p.empty());
    ASSERT_GT(lastPicture.load(), 3000000);
    ASSERT_LT(lastPicture.load(), 4000000);
    // Where the last picture or the last sound, which may run on a few blocks past it, ended.
    EXPECT_GE(p.back(), lastPicture + 40000) << reports.Text();
    EXPECT_LE(p.back(), lastPicture + 200000) << reports.Text();
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << reports.Text();
}

// A file of sound alone, sought back a while after its end: the first position reported is the target's,
// and positions follow the sound from there (as a video file's do), not the end's nor one from before the
// sound restarted.
TEST_F(PositionReportTest, SoundSoughtBackAfterItsEndReportsTheTarget) {
    const std::string sine = "sine=frequency=440:sample_rate=44100:duration=4";
    struct Case {
        const char* name;
        fs::path file;
    };
    const Case cases[] = {
        {"MP3", MakeFixture("after_end_4s.mp3", {"-f", "lavfi", "-i", sine, "-c:a", "libmp3lame", "{out}"})},
        {"FLAC", MakeFixture("after_end_4s.flac", {"-f", "lavfi", "-i", sine, "{out}"})},
        {"WAV", MakeFixture("after_end_4s.wav", {"-f", "lavfi", "-i", sine, "{out}"})},
    };
    struct Seek {
        unsigned afterEndMs;
        int64_t target;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.Clear();
        ASSERT_TRUE(player->Open(c.file.string())) << player->LastErrMsg();
        for (const Seek seek : {Seek{1500, 2000000}, Seek{500, 1000000}}) {
            SCOPED_TRACE(seek.target);
            const int ends = reports.Count(psEnd);
            ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) > ends; }, kGuardMs))
                << reports.Text();
            playertest::WaitUntil([] { return false; }, seek.afterEndMs);
            const size_t before = reports.Positions().size();
            player->Seek(seek.target);
            ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Positions().size() >= before + 3; }, kGuardMs))
                << reports.Text();
            const std::vector<int64_t> p = reports.Positions();
            const std::string after =
                ::testing::PrintToString(std::vector<int64_t>(p.begin() + static_cast<std::ptrdiff_t>(before), p.end()));
            // Until the first block is heard the sound's clock stands a device's delay before it.
            EXPECT_GE(p[before], seek.target - 50000) << after;
            EXPECT_LE(p[before], seek.target + 150000) << after;
            EXPECT_TRUE(std::is_sorted(p.begin() + static_cast<std::ptrdiff_t>(before), p.end())) << after;
            EXPECT_LT(p.back(), seek.target + 1000000) << after;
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

// A recording that a program writes in real time, opened when its first second is there: six seconds of
// pictures (25 a second, a key frame every second) and sound in a transport stream. The writer adds a
// piece whenever its media time has passed, in small pieces or in pieces of a second (as a program that
// buffers what it writes does): the playback catches up with what was written and waits there for more.
struct TRecording {
    fs::path whole;
    std::vector<std::pair<double, size_t>> pieces;  // media time at which each piece is complete, its end
};

constexpr double kRecordingSeconds = 6.0;
constexpr int kRecordingPictures = 150;

std::vector<std::string> RecordingArgs(const std::vector<std::string>& AFormatArgs) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=6", "-f", "lavfi",
                                     "-i", "sine=frequency=440:sample_rate=44100:duration=6", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    args.insert(args.end(), AFormatArgs.begin(), AFormatArgs.end());
    args.push_back("{out}");
    return args;
}

std::string FileBytes(const fs::path& APath) {
    std::ifstream in(APath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A transport stream grows in pieces of APiece seconds, its bytes spread evenly over its length.
TRecording TransportStreamRecording(double APiece) {
    TRecording r;
    r.whole = MakeFixture("recording_6s.ts", RecordingArgs({}));
    const size_t size = fs::file_size(r.whole);
    constexpr size_t kPacket = 188;
    for (double t = APiece; t < kRecordingSeconds + APiece / 2; t += APiece) {
        const size_t end = std::min(size, static_cast<size_t>(t / kRecordingSeconds * size) / kPacket * kPacket);
        r.pieces.emplace_back(t, end);
    }
    r.pieces.back().second = size;
    return r;
}

// A fragmented MP4 grows a whole fragment (its index, then its samples) at a time: each is written once its
// last sample's time has passed. AMovFlags tells how long the fragments are.
TRecording FragmentedRecording(const std::string& AName, const std::string& AMovFlags) {
    TRecording r;
    r.whole = MakeFixture(AName, RecordingArgs({"-movflags", AMovFlags, "-f", "mp4"}));
    const std::string bytes = FileBytes(r.whole);
    auto boxSize = [&](size_t AAt) {
        uint64_t size = 0;
        for (size_t i = 0; i < 4; ++i) {
            size = size << 8 | static_cast<unsigned char>(bytes[AAt + i]);
        }
        return size;
    };
    std::vector<size_t> fragmentEnds;  // where each fragment's samples end
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const uint64_t size = boxSize(at);
        if (size < 8 || at + size > bytes.size()) {
            break;
        }
        if (bytes.compare(at + 4, 4, "mdat") == 0) {
            fragmentEnds.push_back(at + size);
        }
        at += size;
    }
    for (size_t i = 0; i < fragmentEnds.size(); ++i) {
        r.pieces.emplace_back(kRecordingSeconds * static_cast<double>(i + 1) / fragmentEnds.size(), fragmentEnds[i]);
    }
    if (!r.pieces.empty()) {
        r.pieces.back().second = bytes.size();
    }
    return r;
}

// The recording plays to its end as it grows: every picture is decoded and shown, each once and in order,
// the sound goes on without a gap to the end, the positions follow, and the end is reported once.
TEST_F(PositionReportTest, ARecordingKeepsItsSoundAndEveryPictureToTheEnd) {
    struct Case {
        const char* name;
        TRecording recording;
    };
    const Case cases[] = {
        {"in pieces of 40 ms", TransportStreamRecording(0.04)},
        {"in pieces of a second", TransportStreamRecording(1.0)},
        {"MP4, a fragment a second", FragmentedRecording("recording_6s_frag_1s.mp4", "frag_keyframe+empty_moov")},
        {"MP4, a fragment a picture",
         FragmentedRecording("recording_6s_frag_40ms.mp4", "frag_every_frame+empty_moov")},
    };
    constexpr double kOpenAfter = 1.0;
    std::mutex lock;
    std::vector<int64_t> pictures;
    struct TBlock {
        int64_t end;
        int64_t length;
    };
    std::vector<TBlock> blocks;
    player->SetFramedrop(0);
    player->SetFrameHook(true);
    player->OnFrameHook = [&](TObject*, uint8_t* const[4], const int[4], AVPixelFormat, int, int,
                              const int64_t& APTS) {
        std::lock_guard guard(lock);
        pictures.push_back(APTS);
    };
    player->SetAudioHook(true);
    player->OnAudioHook = [&](TObject*, const int64_t& APTS, void*, int ASize, int ARate, int AChannels) {
        std::lock_guard guard(lock);
        blocks.push_back({APTS, int64_t{ASize} * 1000000 / (int64_t{ARate} * AChannels * 2)});
    };
    // The sound of each recording played once finished, block by block: as its writer timed it.
    std::map<fs::path, std::vector<TBlock>> finished;
    auto playFinished = [&](const fs::path& AFile) {
        {
            std::lock_guard guard(lock);
            blocks.clear();
        }
        reports.Clear();
        ASSERT_TRUE(player->Open(AFile.string())) << player->LastErrMsg();
        ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs)) << reports.Text();
        player->Stop(true);
        std::lock_guard guard(lock);
        finished[AFile] = blocks;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GE(c.recording.pieces.size(), 6u);
        if (!finished.contains(c.recording.whole)) {
            playFinished(c.recording.whole);
        }
        reports.Clear();
        {
            std::lock_guard guard(lock);
            pictures.clear();
            blocks.clear();
        }
        const std::string bytes = FileBytes(c.recording.whole);
        testsupport::TempDir dir;
        const fs::path growing = dir / ("recording" + c.recording.whole.extension().string());
        std::ofstream out(growing, std::ios::binary);
        size_t written = 0;
        auto writeUpTo = [&](size_t AEnd) {
            out.write(bytes.data() + written, static_cast<std::streamsize>(AEnd - written));
            out.flush();
            written = AEnd;
        };
        const auto& pieces = c.recording.pieces;
        size_t next = 0;
        while (next < pieces.size() && pieces[next].first <= kOpenAfter + 0.001) {
            writeUpTo(pieces[next++].second);
        }
        ASSERT_TRUE(player->Open(growing.string())) << player->LastErrMsg();
        // From here on the recording grows in real time.
        const double opened = GetSystemTime();
        std::atomic<bool> stopWriting = false;
        std::thread writer([&] {
            for (; next < pieces.size() && !stopWriting; ++next) {
                const double due = opened + pieces[next].first - kOpenAfter;
                while (GetSystemTime() < due && !stopWriting) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                writeUpTo(pieces[next].second);
            }
        });
        const bool ended = playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs);
        stopWriting = true;
        writer.join();
        ASSERT_TRUE(ended) << reports.Text();
        playertest::WaitUntil([] { return false; }, 500);
        player->Stop(true);
        std::lock_guard guard(lock);
        // Every picture, each once and in order: a picture every 40 ms from the first to the last (the
        // fragmented MP4 writer gives its first picture the time 0 and those after it their own times).
        ASSERT_EQ(pictures.size(), static_cast<size_t>(kRecordingPictures)) << ::testing::PrintToString(pictures);
        for (size_t i = 2; i < pictures.size(); ++i) {
            EXPECT_NEAR(pictures[i] - pictures[i - 1], 40000, 1000)
                << "after picture " << i - 1 << " at " << pictures[i - 1];
        }
        EXPECT_GT(pictures[1], pictures[0]);
        EXPECT_LE(pictures[1] - pictures[0], 64000);
        // The sound: every block of the finished file, each where it starts there, up to the end (a block
        // starts where the one before ended but where a writer of small fragments rounded their times).
        ASSERT_FALSE(blocks.empty());
        const std::vector<TBlock>& whole = finished[c.recording.whole];
        ASSERT_EQ(blocks.size(), whole.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            const int64_t startsAt = blocks[i].end - blocks[i].length;
            ASSERT_NEAR(startsAt, whole[i].end - whole[i].length, 1000) << "block " << i << " of the sound";
        }
        EXPECT_GE(blocks.back().end, 5950000);
        const std::vector<int64_t> p = reports.Positions();
        ASSERT_FALSE(p.empty());
        EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << reports.Text();
        EXPECT_GE(p.back(), 5900000) << reports.Text();
        EXPECT_LE(p.back(), 6100000) << reports.Text();
        EXPECT_EQ(reports.Count(psEnd), 1) << reports.Text();
    }
    player->OnFrameHook = nullptr;
    player->OnAudioHook = nullptr;
}

// A recording that finished while the playback was still behind it: it held a second when it was opened,
// then the rest came at once, the writer closed it, and it last changed ten seconds before the playback got
// to its end. Its end is reported right after its last picture: the wait for a file that may grow on counts
// from the file's last change, not from when the reading met its end.
TEST_F(PositionReportTest, AFinishedRecordingEndsAtItsLastPicture) {
    const TRecording recording = TransportStreamRecording(1.0);
    const std::string bytes = FileBytes(recording.whole);
    const size_t first = recording.pieces.front().second;
    testsupport::TempDir dir;
    const fs::path growing = dir / "recording.ts";
    {
        std::ofstream out(growing, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(first));
    }
    // Kept by the handler, which the player may still call after a failed assertion.
    const auto endedAt = std::make_shared<std::atomic<double>>(NAN);
    const auto onState = player->OnState;
    player->OnState = [endedAt, onState](TObject* ASender, TPlayState AState) {
        onState(ASender, AState);
        if (AState == psEnd) {
            *endedAt = GetSystemTime();
        }
    };
    ASSERT_TRUE(player->Open(growing.string())) << player->LastErrMsg();
    {
        std::ofstream out(growing, std::ios::binary | std::ios::app);
        out.write(bytes.data() + first, static_cast<std::streamsize>(bytes.size() - first));
    }
    fs::last_write_time(growing, fs::file_time_type::clock::now() - std::chrono::seconds(10));
    ASSERT_TRUE(playertest::WaitUntil([&] { return reports.Count(psEnd) > 0; }, kGuardMs)) << reports.Text();
    const std::vector<playertest::ReportLog::TimedPosition> timed = reports.TimedPositions();
    const auto last = std::find_if(timed.begin(), timed.end(), [](const auto& APosition) {
        return APosition.position >= static_cast<int64_t>((kRecordingSeconds - 0.2) * 1000000);
    });
    ASSERT_NE(last, timed.end()) << reports.Text();
    // Without a wait the end follows at once; a wait for growth from when the reading met the end, a few
    // pictures before the last, would hold it more than four seconds. The rest is room for a loaded machine.
    EXPECT_LT(endedAt->load() - last->arrived, 3.5) << reports.Text();
    EXPECT_EQ(reports.Count(psEnd), 1) << reports.Text();
    player->Stop(true);
}

}  // namespace
