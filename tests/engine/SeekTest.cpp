// Where a seek lands: on the asked position whatever the file's key frames and length, at the last
// picture when asked past the end, and nowhere in an input that cannot seek, which plays on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/play/EarlyOpen.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/Md5Text.h"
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
        ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek.req == 0; }));
        ASSERT_TRUE(playertest::WaitUntil([&] {
            return !std::isnan(is->start.firstPictureTime) && !std::isnan(is->start.firstSoundTime);
        }));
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
            EXPECT_LE(is->start.firstPicturePts, target + 0.001);
            EXPECT_GT(is->start.firstPicturePts + kFrame, target);
            EXPECT_NEAR(is->start.firstSoundPts, target, kFrame);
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
            const double picture = is->start.firstPicturePts - start;
            // Within one picture of the target: the one due at it, or on a busy machine the next one, when
            // the first is already late as it is shown; never a key frame up to a second away.
            EXPECT_NEAR(picture, target, kFrame + 0.001);
            // A sound block of an MP3 lasts 26 ms, of AAC 23 ms.
            EXPECT_NEAR(is->start.firstSoundPts - start, target, kFrame);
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
                ASSERT_TRUE(playertest::WaitUntil([&] {
                    return !std::isnan(is->start.firstPictureTime) && !std::isnan(is->start.firstSoundTime);
                }));
                const double fileStart = static_cast<double>(is->StartTime) / 1000000.0;
                const double picture = is->start.firstPicturePts - fileStart;
                EXPECT_NEAR(picture, target, kFrame + 0.001);
                EXPECT_NEAR(is->start.firstSoundPts - fileStart, target, kFrame);
                player->Stop(true);
            }
        }
    }
}

// Thirty seconds of small pictures with B pictures among them, a key frame every AKeySeconds (0: the first
// one alone), and sound, in a container sought by its timestamps alone or through an index without
// presentation stamps: H.264 in a transport stream ("ts") and in AVI ("avi"), MPEG-2 in a program stream
// ("vob").
fs::path LongGroupClip(const std::string& AContainer, int AKeySeconds) {
    const std::string name = "seek_groups_" +
                             (AKeySeconds > 0 ? std::to_string(AKeySeconds) + "s" : std::string("one_key")) +
                             "." + AContainer;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=25:duration=30",
                                     "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30"};
    const std::string keyint = AKeySeconds > 0 ? std::to_string(AKeySeconds * 25) : std::string("infinite");
    if (AContainer == "vob") {
        // MPEG-2 keeps a group of pictures to 600 unless told otherwise.
        const std::string gop = AKeySeconds > 0 ? std::to_string(AKeySeconds * 25) : std::string("100000");
        args.insert(args.end(), {"-c:v", "mpeg2video", "-g", gop, "-bf", "2", "-sc_threshold", "1000000000",
                                 "-strict", "experimental", "-c:a", "mp2", "-f", "vob"});
    } else {
        args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-x264-params",
                                 "keyint=" + keyint + ":min-keyint=" + keyint + ":scenecut=0:bframes=2",
                                 "-pix_fmt", "yuv420p", "-c:a", AContainer == "avi" ? "libmp3lame" : "aac"});
    }
    args.push_back("{out}");
    return MakeFixture(name, args);
}

// ffmpeg's own pictures of the file, in presentation order: the time of each (seconds from the file's
// start, as ffmpeg stamps it) and the MD5 of its planes, packed.
struct TReferencePicture {
    double Time;
    std::string Digest;
};

std::vector<TReferencePicture> ReferencePictures(const fs::path& AFile) {
    const fs::path digests = MakeFixture(
        AFile.filename().string() + ".framemd5",
        {"-i", AFile.string(), "-map", "0:v", "-vsync", "passthrough", "-f", "framemd5", "{out}"});
    std::ifstream in(digests);
    std::vector<TReferencePicture> result;
    int num = 0;
    int den = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("#tb 0:")) {
            std::sscanf(line.c_str(), "#tb 0: %d/%d", &num, &den);
        } else if (!line.empty() && line[0] != '#') {
            long long stream = 0;
            long long dts = 0;
            long long pts = 0;
            std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts);
            result.push_back(
                {static_cast<double>(pts) * num / std::max(den, 1), line.substr(line.rfind(' ') + 1)});
        }
    }
    return result;
}

// Every picture the player queued for display: its time (microseconds from the file's start) and the MD5
// of its planes, packed as ffmpeg packs them. The record outlives the player's use of it (a failed
// assertion leaves the file playing until the player goes).
class PictureRecord {
public:
    void Attach(TCustomPlayer& APlayer) {
        APlayer.SetFramedrop(0);
        APlayer.SetFrameHook(true);
        APlayer.OnFrameHook = [state = state_](TObject*, uint8_t* const AData[4], const int ALinesize[4],
                                               AVPixelFormat, int AWidth, int AHeight, const int64_t& APTS) {
            std::string packed;
            for (int plane = 0; plane < 3; ++plane) {
                const int width = plane == 0 ? AWidth : AWidth / 2;
                const int height = plane == 0 ? AHeight : AHeight / 2;
                for (int y = 0; y < height; ++y) {
                    packed.append(reinterpret_cast<const char*>(AData[plane]) +
                                      static_cast<ptrdiff_t>(y) * ALinesize[plane],
                                  static_cast<size_t>(width));
                }
            }
            const std::string digest =
                enginetest::Md5Text(reinterpret_cast<const unsigned char*>(packed.data()), packed.size());
            std::lock_guard guard(state->lock);
            state->pictures.emplace_back(APTS, digest);
        };
    }
    // The pictures queued from the one at ATime on (the first of a run, the latest picture of that time),
    // as indexes into AReference (-1 for a picture ffmpeg never decodes); waits until ACount are there.
    std::vector<int> From(int64_t ATime, size_t ACount, const std::vector<TReferencePicture>& AReference) {
        TState& state = *state_;
        // The index of the run's first picture, or the record's size while it has not come.
        auto runStart = [&] {
            for (size_t i = state.pictures.size(); i > 0; --i) {
                if (state.pictures[i - 1].first == ATime) {
                    return i - 1;
                }
            }
            return state.pictures.size();
        };
        playertest::WaitUntil([&] {
            std::lock_guard guard(state.lock);
            const size_t first = runStart();
            return first < state.pictures.size() && state.pictures.size() - first >= ACount;
        });
        std::lock_guard guard(state.lock);
        std::vector<int> result;
        for (size_t i = runStart(); i < state.pictures.size() && result.size() < ACount; ++i) {
            const std::string& digest = state.pictures[i].second;
            const auto found =
                std::find_if(AReference.begin(), AReference.end(),
                             [&](const TReferencePicture& APicture) { return APicture.Digest == digest; });
            result.push_back(found == AReference.end() ? -1 : static_cast<int>(found - AReference.begin()));
        }
        return result;
    }

private:
    struct TState {
        std::mutex lock;
        std::vector<std::pair<int64_t, std::string>> pictures;
    };
    std::shared_ptr<TState> state_ = std::make_shared<TState>();
};

// In a transport stream, a program stream and AVI, with a key frame every second, every ten seconds or
// only at the start, a seek and a start position show first the picture due at the target (or, on a busy
// machine, the one after it), as ffmpeg decodes it, and the pictures after it follow one by one: never a
// key frame away from the target, never a picture decoded without its reference, never none at all.
TEST_F(SeekTest, SeekAndStartLandOnFfmpegsPictureWhateverTheKeyFrameSpacing) {
    playertest::Watchdog watchdog("seeks in long groups of pictures", 1100);
    constexpr size_t kFollowing = 12;  // the pictures checked after the first: about half a second
    struct Case {
        const char* Container;
        int KeySeconds;
    };
    const Case cases[] = {{"ts", 1},  {"ts", 10}, {"ts", 0},   {"vob", 1}, {"vob", 10},
                          {"vob", 0}, {"avi", 1}, {"avi", 10}, {"avi", 0}};
    PictureRecord record;
    record.Attach(*player);
    for (const Case& c : cases) {
        const fs::path file = LongGroupClip(c.Container, c.KeySeconds);
        SCOPED_TRACE(file.filename().string());
        const std::vector<TReferencePicture> reference = ReferencePictures(file);
        ASSERT_EQ(reference.size(), 750u);
        // ffmpeg's times and the player's may differ by a constant (where each puts the file's start):
        // it is taken from the first picture of the file.
        double offset = 0.0;
        // The landing of a run that starts at ATarget (seconds from the file's start, as the player counts).
        auto checkLanding = [&](TVideoState* is, double ATarget) {
            ASSERT_FALSE(std::isnan(is->start.firstPicturePts));
            const int64_t shown = std::llround(is->start.firstPicturePts * 1000000.0) - is->StartTime;
            const std::vector<int> pictures = record.From(shown, kFollowing + 1, reference);
            ASSERT_EQ(pictures.size(), kFollowing + 1) << "the pictures stopped after the landing";
            // The picture due at the target: the last one that starts at or before it.
            int due = 0;
            while (due + 1 < static_cast<int>(reference.size()) &&
                   reference[static_cast<size_t>(due) + 1].Time + offset <= ATarget + 0.001) {
                ++due;
            }
            EXPECT_GE(pictures[0], due) << ::testing::PrintToString(pictures);
            EXPECT_LE(pictures[0], due + 1) << ::testing::PrintToString(pictures);
            for (size_t i = 1; i < pictures.size(); ++i) {
                EXPECT_EQ(pictures[i], pictures[0] + static_cast<int>(i))
                    << ::testing::PrintToString(pictures);
            }
            // The picture is stamped as the file's first one places it.
            if (pictures[0] >= 0) {
                EXPECT_NEAR(static_cast<double>(shown) / 1000000.0,
                            reference[static_cast<size_t>(pictures[0])].Time + offset, 0.001);
            }
        };
        ASSERT_TRUE(player->Open(file.string())) << player->LastErrMsg();
        TVideoState* is = Pipeline(*player).VideoState();
        ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->start.firstPictureTime); }));
        {
            const int64_t shown = std::llround(is->start.firstPicturePts * 1000000.0) - is->StartTime;
            const std::vector<int> first = record.From(shown, 1, reference);
            ASSERT_EQ(first, std::vector<int>{0});
            offset = static_cast<double>(shown) / 1000000.0 - reference[0].Time;
        }
        for (const double target : {12.02, 5.0, 21.04, 27.5}) {
            SCOPED_TRACE(target);
            SeekAndWaitForTheStart(std::llround(target * 1000000));
            checkLanding(is, target);
        }
        player->Stop(true);
        for (const double target : {12.02, 21.04}) {
            SCOPED_TRACE(std::string("start at ") + std::to_string(target));
            player->SetStartTimeWithoutSeek(std::llround(target * 1000000));
            ASSERT_TRUE(player->Open(file.string())) << player->LastErrMsg();
            is = Pipeline(*player).VideoState();
            ASSERT_TRUE(playertest::WaitUntil([&] {
                return !std::isnan(is->start.firstPictureTime) && !std::isnan(is->start.firstSoundTime);
            }));
            checkLanding(is, target);
            player->Stop(true);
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
    ASSERT_FALSE(std::isnan(is->start.firstPicturePts));
    EXPECT_GE(is->start.firstPicturePts, 2.0 - 2 * kFrame);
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
        ASSERT_TRUE(playertest::WaitUntil([&] { return is->seek.req == 0; }));
        if (c.Ranges) {
            ASSERT_TRUE(playertest::WaitUntil([&] { return !std::isnan(is->start.firstPictureTime); }));
            EXPECT_NEAR(is->start.firstPicturePts, 1.0, kFrame);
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
