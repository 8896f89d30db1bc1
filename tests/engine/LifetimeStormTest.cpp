// Storms of owner calls against files that open and end: no crash, hang or wedge, whatever the owner
// calls and wherever it calls it from. Meant for the sanitizer build, where a use after free or a race on
// the file's record is reported.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using playertest::ThreadCount;
using playertest::WaitUntil;
using playertest::Watchdog;
using testsupport::Clip;
using testsupport::MakeClip;
using testsupport::ScopedEnv;

// Headless output; the disk device with no delay runs the audio callback back to back, so that a close
// always meets a running callback.
class StormDrivers {
public:
    StormDrivers()
        : fAudio("SDL_AUDIODRIVER", "disk"),
          fFile("SDL_DISKAUDIOFILE", "/dev/null"),
          fDelay("SDL_DISKAUDIODELAY", "0"),
          fVideo("SDL_VIDEODRIVER", "dummy") {}

private:
    ScopedEnv fAudio;
    ScopedEnv fFile;
    ScopedEnv fDelay;
    ScopedEnv fVideo;
};

class StormFixture {
protected:
    // AWhat names the case in the watchdog's message.
    void StartPlayer(const char* AWhat) {
        watchdog = std::make_unique<Watchdog>(AWhat, 1100);
        enginetest::LoadPlayerLibraries();
        player = std::make_unique<TFFPlayer>();
        ASSERT_TRUE(player->LoadAVLib("")) << player->LastErrMsg();
        // Threads that the libraries keep once started are not the player's: count after one playback.
        ASSERT_TRUE(player->Open(MakeClip(Clip::VideoAudio).string())) << player->LastErrMsg();
        player->Stop(true);
        baseline = ThreadCount();
    }

    // The player is idle again, keeps no thread, and plays the next file as usual.
    void ExpectUsable() {
        ASSERT_TRUE(WaitUntil([&] { return Pipeline(*player).VideoState() == nullptr; }, 30000));
        ASSERT_TRUE(player->Open(MakeClip(Clip::AudioOnly).string())) << player->LastErrMsg();
        EXPECT_NE(Pipeline(*player).VideoState(), nullptr);
        player->Stop(true);
        EXPECT_EQ(Pipeline(*player).VideoState(), nullptr);
        EXPECT_EQ(player->PlayState(), psStop);
        EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseline; }, 30000))
            << ThreadCount() << " threads, " << baseline << " before";
    }

    StormDrivers drivers;
    std::unique_ptr<Watchdog> watchdog;
    std::unique_ptr<TFFPlayer> player;
    int baseline = 0;
};

// Open and stop, over and over, on each kind of file.
struct CycleCase {
    const char* Name;
    Clip File;
};

void PrintTo(const CycleCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

class OpenStopStormTest : public StormFixture, public ::testing::TestWithParam<CycleCase> {
protected:
    void SetUp() override { StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
};

TEST_P(OpenStopStormTest, HundredCyclesLeaveNothingBehind) {
    const std::string file = MakeClip(GetParam().File).string();
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(player->Open(file)) << "cycle " << i << ": " << player->LastErrMsg();
        // Stopped at once, or after the pipeline has run for a moment; waiting, or not.
        if (i % 4 >= 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        }
        player->Stop(i % 2 == 0);
    }
    player->Stop(true);
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Files, OpenStopStormTest,
                         ::testing::Values(CycleCase{"AudioOnly", Clip::AudioOnly},
                                           CycleCase{"VideoOnly", Clip::VideoOnly},
                                           CycleCase{"VideoAndAudio", Clip::VideoAudio}),
                         [](const ::testing::TestParamInfo<CycleCase>& AInfo) { return std::string(AInfo.param.Name); });

// The owner's calls while the play thread ends the file (after Stop(false)).
struct OwnerCallCase {
    const char* Name;
    std::function<void(TFFPlayer&)> Call;
};

void PrintTo(const OwnerCallCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

class OwnerCallStormTest : public StormFixture, public ::testing::TestWithParam<OwnerCallCase> {
protected:
    void SetUp() override { StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
};

TEST_P(OwnerCallStormTest, CallsWhileTheFileEndsAreSafe) {
    const OwnerCallCase& c = GetParam();
    const std::string file = MakeClip(Clip::MultiAudio).string();
    for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(player->Open(file)) << "cycle " << i << ": " << player->LastErrMsg();
        c.Call(*player);
        player->Stop(false);
        int calls = 0;
        while (Pipeline(*player).VideoState() != nullptr && calls < 100000) {
            c.Call(*player);
            ++calls;
        }
        player->Stop(true);
    }
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, OwnerCallStormTest,
    ::testing::Values(
        OwnerCallCase{"SetPlaybackSpeed", [](TFFPlayer& p) { p.SetPlaybackSpeed(p.PlaybackSpeed() == 1.0 ? 1.5 : 1.0); }},
        OwnerCallCase{"SetSyncType",
                      [](TFFPlayer& p) { p.SetSyncType(p.SyncType() == stAudio ? stExternal : stAudio); }},
        OwnerCallCase{"SetBackColorAndAspect",
                      [](TFFPlayer& p) {
                          p.SetBackColor(p.BackColor() ^ 0xFF);
                          p.SetAspectRatio(p.AspectRatio() == 0.0f ? 1.5f : 0.0f);
                      }},
        OwnerCallCase{"SetShowMode", [](TFFPlayer& p) { p.ToggleAudioDisplay(); }},
        OwnerCallCase{"PauseAndResume",
                      [](TFFPlayer& p) {
                          p.Pause();
                          p.Resume();
                          p.TogglePause();
                      }},
        OwnerCallCase{"StepToNextFrame", [](TFFPlayer& p) { p.StepToNextFrame(); }},
        OwnerCallCase{"Seek",
                      [](TFFPlayer& p) {
                          p.Seek(int64_t{500000});
                          p.Seek(0.5);
                          p.Seek(10000.0, TSeekFlags{sfByte});
                          p.FlushQueue();
                      }},
        OwnerCallCase{"StreamIndexes",
                      [](TFFPlayer& p) {
                          p.SetAudioStreamIndex(p.AudioStreamIndex() == 1 ? 2 : 1);
                          p.SetSubtitleStreamIndex(-1);
                      }},
        OwnerCallCase{"FilterCommands",
                      [](TFFPlayer& p) {
                          p.SendVideoFilterCommand("all", "ping", "", 0);
                          p.SendAudioFilterCommand("all", "ping", "", 0);
                          p.QueueVideoFilterCommand("all", "ping", "", 0, 1.0);
                          p.QueueAudioFilterCommand("all", "ping", "", 0, 1.0);
                      }},
        OwnerCallCase{"Readers",
                      [](TFFPlayer& p) {
                          int64_t pts = 0;
                          p.CurrentFrame(pts);
                          (void)p.Paused();
                          (void)p.QueueSize();
                          (void)p.VideoStreamIndex();
                          (void)p.SubtitleStreamIndex();
                      }}),
    [](const ::testing::TestParamInfo<OwnerCallCase>& AInfo) { return std::string(AInfo.param.Name); });

// Stop or Open from inside each handler, on the main thread and on the engine's own threads.
enum class Handler { FileOpen, BeforeFindStreamInfo, State, Position };
enum class Act { Stop, StopNoWait, OpenNext };

struct HandlerCase {
    const char* Name;
    Handler Where;
    Act What;
    bool InMainThread;  // TriggerEventInMainThread
};

void PrintTo(const HandlerCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

class HandlerStormTest : public StormFixture, public ::testing::TestWithParam<HandlerCase> {
protected:
    void SetUp() override { StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name()); }

    // Acts once per file.
    void Act() {
        if (acted.exchange(true)) {
            return;
        }
        switch (GetParam().What) {
            case Act::Stop:
                player->Stop(true);
                break;
            case Act::StopNoWait:
                player->Stop(false);
                break;
            case Act::OpenNext:
                player->Open(MakeClip(Clip::AudioOnly).string());
                break;
        }
        done = true;
    }

    void Bind() {
        const HandlerCase c = GetParam();
        player->SetTriggerEventInMainThread(c.InMainThread);
        player->OnFileOpen = [this, c](TObject*, const int64_t&, int, int, int&, int&) {
            if (c.Where == Handler::FileOpen) {
                Act();
            }
        };
        player->OnBeforeFindStreamInfo = [this, c](TObject*, AVFormatContext*) {
            if (c.Where == Handler::BeforeFindStreamInfo) {
                Act();
            }
        };
        player->OnState = [this, c](TObject*, TPlayState AState) {
            if (c.Where == Handler::State && AState == psPlay) {
                Act();
            }
        };
        player->OnPosition = [this, c](TObject*, const int64_t& APTS) {
            if (c.Where == Handler::Position && APTS > 0) {
                Act();
            }
        };
        player->OnOpenFailed = [this](TObject*) { ++openFailures; };
    }

    std::atomic<bool> acted{false};
    std::atomic<bool> done{false};
    std::atomic<int> openFailures{0};
};

TEST_P(HandlerStormTest, TheFileEndsAndThePlayerStaysUsable) {
    const HandlerCase& c = GetParam();
    Bind();
    const std::string file = MakeClip(Clip::VideoAudio).string();
    for (int i = 0; i < 10; ++i) {
        acted = false;
        done = false;
        const bool opened = player->Open(file);
        ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 30000)) << "cycle " << i;
        if (c.What == Act::OpenNext) {
            // The handler's Open is refused while the open it is nested in has not finished; either way
            // one file is left, and a Stop ends it.
            player->Stop(true);
        } else if (c.Where == Handler::BeforeFindStreamInfo) {
            // A stop before the streams are known cancels the open.
            EXPECT_FALSE(opened) << "cycle " << i;
        } else {
            EXPECT_TRUE(opened) << "cycle " << i << ": " << player->LastErrMsg();
        }
        // A stop, wherever it was asked for, ends the file.
        EXPECT_TRUE(WaitUntil([&] { return Pipeline(*player).VideoState() == nullptr && player->PlayState() == psStop; },
                              30000))
            << "cycle " << i;
        player->Stop(true);
    }
    if (c.Where == Handler::BeforeFindStreamInfo && c.What != Act::OpenNext) {
        EXPECT_EQ(openFailures, 10);
    }
    acted = true;
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerStormTest,
    ::testing::Values(
        HandlerCase{"StopInFileOpen", Handler::FileOpen, Act::Stop, true},
        HandlerCase{"StopInFileOpenOffMain", Handler::FileOpen, Act::Stop, false},
        HandlerCase{"StopNoWaitInFileOpen", Handler::FileOpen, Act::StopNoWait, true},
        HandlerCase{"OpenInFileOpen", Handler::FileOpen, Act::OpenNext, true},
        HandlerCase{"StopInBeforeFindStreamInfo", Handler::BeforeFindStreamInfo, Act::Stop, true},
        HandlerCase{"StopInBeforeFindStreamInfoOffMain", Handler::BeforeFindStreamInfo, Act::Stop, false},
        HandlerCase{"OpenInBeforeFindStreamInfo", Handler::BeforeFindStreamInfo, Act::OpenNext, true},
        HandlerCase{"StopNoWaitInState", Handler::State, Act::StopNoWait, true},
        HandlerCase{"StopNoWaitInStateOffMain", Handler::State, Act::StopNoWait, false},
        HandlerCase{"StopInStateOffMain", Handler::State, Act::Stop, false},
        HandlerCase{"StopInPosition", Handler::Position, Act::Stop, true},
        HandlerCase{"StopNoWaitInPosition", Handler::Position, Act::StopNoWait, true},
        HandlerCase{"StopInPositionOffMain", Handler::Position, Act::Stop, false},
        HandlerCase{"StopNoWaitInPositionOffMain", Handler::Position, Act::StopNoWait, false},
        HandlerCase{"OpenInPosition", Handler::Position, Act::OpenNext, true}),
    [](const ::testing::TestParamInfo<HandlerCase>& AInfo) { return std::string(AInfo.param.Name); });

// A stop asked for a file, from each place where one can be asked, and what the owner does once it was
// asked: the stop ends that file and no other, is never lost, and leaves alone the settings that the owner
// makes afterwards for the next file.
enum class StopFrom { Owner, FileOpen, State, Position, PlayTime };
enum class Then {
    Wait,        // the file ends by itself
    SetAndOpen,  // set a play-time limit and open the next file: the limit applies to it
    OpenAtOnce,  // open the next file: it plays on
    StopAgain,   // stop and wait: the file has ended, its settings are back to their defaults
};

struct StopCase {
    const char* Name;
    StopFrom From;
    bool InMainThread;  // TriggerEventInMainThread
    Then Next;
};

void PrintTo(const StopCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

constexpr int64_t kPlayTimeLimit = 300000;
// How far the next file plays before it counts as playing on.
constexpr int64_t kPlaysOn = 500000;

class StopRequestTest : public StormFixture, public ::testing::TestWithParam<StopCase> {
protected:
    void SetUp() override {
        StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name());
        const StopCase c = GetParam();
        player->SetTriggerEventInMainThread(c.InMainThread);
        player->OnFileOpen = [this, c](TObject*, const int64_t&, int, int, int&, int&) {
            if (c.From == StopFrom::FileOpen) {
                StopOnce();
            }
        };
        player->OnState = [this, c](TObject*, TPlayState AState) {
            if (AState != psPlay) {
                return;
            }
            if (c.From == StopFrom::State) {
                StopOnce();
            }
            if (!armed) {
                nextStarted = true;
            }
        };
        player->OnPosition = [this, c](TObject*, const int64_t& APTS) {
            if (c.From == StopFrom::Position && APTS > 0) {
                StopOnce();
            }
            if (!armed && nextStarted) {
                nextPosition = APTS;
            }
        };
    }

    // The armed file's handler asks for its stop, once, without waiting.
    void StopOnce() {
        if (armed && !acted.exchange(true)) {
            player->Stop(false);
            asked = true;
        }
    }

    // Opens the next file, with nothing armed, and records its positions from its start on.
    bool OpenNext(const std::string& AFile) {
        armed = false;
        nextStarted = false;
        nextPosition = AV_NOPTS_VALUE;
        return player->Open(AFile);
    }

    // The next file is not ended by the stop asked for the one before it.
    void ExpectNextPlaysOn(int ACycle) {
        EXPECT_TRUE(WaitUntil([&] { return nextPosition >= kPlaysOn || Pipeline(*player).VideoState() == nullptr; },
                              30000))
            << "cycle " << ACycle;
        EXPECT_NE(Pipeline(*player).VideoState(), nullptr) << "cycle " << ACycle << ": the next file was ended";
        EXPECT_GE(nextPosition, kPlaysOn) << "cycle " << ACycle;
    }

    std::atomic<bool> armed{false};
    std::atomic<bool> acted{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> nextStarted{false};
    std::atomic<int64_t> nextPosition{AV_NOPTS_VALUE};
};

TEST_P(StopRequestTest, EndsThatFileAloneAndKeepsTheNextFilesSettings) {
    const StopCase& c = GetParam();
    const std::string file = MakeClip(Clip::VideoAudio).string();
    for (int i = 0; i < 10; ++i) {
        armed = true;
        acted = false;
        asked = false;
        if (c.From == StopFrom::PlayTime) {
            player->SetPlayTime(kPlayTimeLimit);
            player->SetRepeatType(rtStop);
        }
        ASSERT_TRUE(player->Open(file)) << "cycle " << i << ": " << player->LastErrMsg();
        if (c.From == StopFrom::Owner) {
            player->Stop(false);
            asked = true;
        }
        // The play-time limit's stop ends the playback for the owner at once: its settings are back to
        // their defaults.
        ASSERT_TRUE(WaitUntil(
            [&] { return asked || (c.From == StopFrom::PlayTime && player->PlayTime() == AV_NOPTS_VALUE); },
            30000))
            << "cycle " << i;
        switch (c.Next) {
            case Then::Wait:
                EXPECT_TRUE(WaitUntil(
                    [&] { return Pipeline(*player).VideoState() == nullptr && player->PlayState() == psStop; }, 30000))
                    << "cycle " << i << ": the stop was lost";
                player->Stop(true);
                ASSERT_TRUE(OpenNext(file)) << player->LastErrMsg();
                ExpectNextPlaysOn(i);
                break;
            case Then::SetAndOpen:
                player->SetPlayTime(kPlayTimeLimit);
                player->SetRepeatType(rtStop);
                ASSERT_TRUE(OpenNext(file)) << player->LastErrMsg();
                // The limit ends the next file by itself, at the limit (its last report is at most one
                // report step before it).
                EXPECT_TRUE(WaitUntil([&] { return Pipeline(*player).VideoState() == nullptr; }, 30000))
                    << "cycle " << i << ": the next file's play-time limit was lost";
                player->Stop(true);
                EXPECT_GE(nextPosition, kPlayTimeLimit - 20000) << "cycle " << i;
                break;
            case Then::OpenAtOnce:
                ASSERT_TRUE(OpenNext(file)) << player->LastErrMsg();
                ExpectNextPlaysOn(i);
                break;
            case Then::StopAgain:
                player->Stop(true);
                EXPECT_EQ(Pipeline(*player).VideoState(), nullptr) << "cycle " << i;
                EXPECT_EQ(player->PlayState(), psStop) << "cycle " << i;
                EXPECT_EQ(player->PlayTime(), AV_NOPTS_VALUE) << "cycle " << i;
                EXPECT_EQ(player->RepeatType(), rtRewind) << "cycle " << i;
                ASSERT_TRUE(OpenNext(file)) << player->LastErrMsg();
                ExpectNextPlaysOn(i);
                break;
        }
        player->Stop(true);
        // Back to the defaults once a playback has ended.
        EXPECT_EQ(player->PlayTime(), AV_NOPTS_VALUE) << "cycle " << i;
        EXPECT_EQ(player->RepeatType(), rtRewind) << "cycle " << i;
    }
    armed = false;
    ExpectUsable();
}

std::vector<StopCase> StopCases() {
    struct From {
        const char* Name;
        StopFrom Where;
        bool InMainThread;
    };
    const From froms[] = {
        {"Owner", StopFrom::Owner, true},
        {"FileOpen", StopFrom::FileOpen, true},
        {"FileOpenOffMain", StopFrom::FileOpen, false},
        {"State", StopFrom::State, true},
        {"StateOffMain", StopFrom::State, false},
        {"Position", StopFrom::Position, true},
        {"PositionOffMain", StopFrom::Position, false},
        {"PlayTime", StopFrom::PlayTime, true},
    };
    struct Next {
        const char* Name;
        Then What;
    };
    const Next nexts[] = {
        {"ThenWait", Then::Wait},
        {"ThenSetAndOpen", Then::SetAndOpen},
        {"ThenOpenAtOnce", Then::OpenAtOnce},
        {"ThenStopAgain", Then::StopAgain},
    };
    // The names live as long as the test program.
    static std::vector<std::string> names;
    names.reserve(std::size(froms) * std::size(nexts));
    std::vector<StopCase> cases;
    for (const From& f : froms) {
        for (const Next& n : nexts) {
            names.push_back(std::string(f.Name) + n.Name);
            cases.push_back(StopCase{names.back().c_str(), f.Where, f.InMainThread, n.What});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stops, StopRequestTest, ::testing::ValuesIn(StopCases()),
                         [](const ::testing::TestParamInfo<StopCase>& AInfo) { return std::string(AInfo.param.Name); });

// The settings that a playback's end puts back (start time, forced format, forced decoders), written by
// the owner without a pause while the file's stop comes from an engine thread: the play-time limit (the
// play thread) or a position handler that runs off the main thread (the event thread). Every value read
// is the default or one the owner wrote, and what the owner writes after the end is what the player keeps.
enum class EndFrom { PlayTime, HandlerOffMain };

struct SettingsCase {
    const char* Name;
    EndFrom From;
};

void PrintTo(const SettingsCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

// Longer than a string keeps in place, so that every write reallocates.
const std::string kCodecNames[] = {"no_such_decoder_for_the_settings_test_a",
                                   "no_such_decoder_for_the_settings_test_bb"};
const char* const kFormats[] = {"ogg", "mp3"};

class SettingsWhileEndingTest : public StormFixture, public ::testing::TestWithParam<SettingsCase> {
protected:
    void SetUp() override {
        StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name());
        player->SetTriggerEventInMainThread(false);
        if (GetParam().From == EndFrom::HandlerOffMain) {
            // Past the first reports, so that the owner is already writing.
            player->OnPosition = [this](TObject*, const int64_t& APTS) {
                if (APTS >= 100000 && armed && !asked.exchange(true)) {
                    player->Stop(false);
                    stopped = true;
                }
            };
        }
    }

    // One round of the owner's writes, and reads of what it may find: the default or a value it wrote.
    void WriteAndRead(int ARound) {
        const std::string& name = kCodecNames[ARound % 2];
        player->SetAudioCodecName(name);
        player->SetVideoCodecName(kCodecNames[(ARound + 1) % 2]);
        player->SetSubtitleCodecName(name);
        player->SetStartTimeWithoutSeek(1000 + ARound);
        player->SetForceFormat(kFormats[ARound % 2]);
        for (const std::string& read :
             {player->audio_codec_name(), player->video_codec_name(), player->subtitle_codec_name()}) {
            if (!read.empty() && read != kCodecNames[0] && read != kCodecNames[1]) {
                ++strangeReads;
            }
        }
        const int64_t start = player->start_time();
        if (start != AV_NOPTS_VALUE && (start < 1000 || start > 1000 + ARound)) {
            ++strangeReads;
        }
        const std::string format = player->ForceFormat();
        if (!format.empty() && format != kFormats[0] && format != kFormats[1]) {
            ++strangeReads;
        }
    }

    // Nothing forced for the open: the clip plays with its own decoders.
    void ClearSettings() {
        player->SetAudioCodecName("");
        player->SetVideoCodecName("");
        player->SetSubtitleCodecName("");
        player->SetStartTimeWithoutSeek(AV_NOPTS_VALUE);
        player->SetForceFormat("");
    }

    bool Ended() const {
        return GetParam().From == EndFrom::PlayTime ? player->PlayTime() == AV_NOPTS_VALUE : stopped.load();
    }

    std::atomic<bool> armed{false};
    std::atomic<bool> asked{false};
    std::atomic<bool> stopped{false};
    int strangeReads = 0;
};

TEST_P(SettingsWhileEndingTest, OwnerWritesMeetTheResetWholeAndTheLastOnesStay) {
    const std::string file = MakeClip(Clip::VideoAudio).string();
    constexpr auto kHangGuard = std::chrono::seconds(30);
    constexpr int kWritesAfterEnd = 200;
    for (int i = 0; i < 30; ++i) {
        ClearSettings();
        asked = false;
        stopped = false;
        if (GetParam().From == EndFrom::PlayTime) {
            player->SetPlayTime(200000);
            player->SetRepeatType(rtStop);
        }
        armed = true;
        ASSERT_TRUE(player->Open(file)) << "cycle " << i << ": " << player->LastErrMsg();
        // The owner writes on while the engine thread ends the playback, then a while longer.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        int round = 0;
        int afterEnd = -1;
        while (afterEnd < kWritesAfterEnd && std::chrono::steady_clock::now() < deadline) {
            WriteAndRead(round++);
            if (afterEnd >= 0 || Ended()) {
                ++afterEnd;
            }
        }
        armed = false;
        ASSERT_EQ(afterEnd, kWritesAfterEnd) << "cycle " << i << ": the playback did not end";
        player->Stop(true);
        EXPECT_EQ(Pipeline(*player).VideoState(), nullptr) << "cycle " << i;
        // The end came before the last writes: they stay for the next open.
        const int last = round - 1;
        EXPECT_EQ(player->audio_codec_name(), kCodecNames[last % 2]) << "cycle " << i;
        EXPECT_EQ(player->video_codec_name(), kCodecNames[(last + 1) % 2]) << "cycle " << i;
        EXPECT_EQ(player->subtitle_codec_name(), kCodecNames[last % 2]) << "cycle " << i;
        EXPECT_EQ(player->start_time(), 1000 + last) << "cycle " << i;
        EXPECT_EQ(player->ForceFormat(), kFormats[last % 2]) << "cycle " << i;
        EXPECT_EQ(player->PlayTime(), AV_NOPTS_VALUE) << "cycle " << i;
    }
    EXPECT_EQ(strangeReads, 0);
    ClearSettings();
    player->OnPosition = nullptr;
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Ends, SettingsWhileEndingTest,
                         ::testing::Values(SettingsCase{"PlayTimeLimit", EndFrom::PlayTime},
                                           SettingsCase{"HandlerOffMain", EndFrom::HandlerOffMain}),
                         [](const ::testing::TestParamInfo<SettingsCase>& AInfo) {
                             return std::string(AInfo.param.Name);
                         });

// The settings that a file takes at its open, written by the owner in a tight loop while files open, play
// and end: the file plays with the values it opened with, whatever is written meanwhile, and the next
// open takes the values written last. Half of the files are opened by their read thread, while the
// owner writes.
struct OpenCase {
    const char* Name;
    bool DisableAudio;
    bool DisableVideo;
    bool DisableAudioFilter;
    bool DisableVideoFilter;
};

const OpenCase kOpenCases[] = {
    {"sound and pictures, filtered", false, false, false, false},
    {"sound alone, unfiltered", false, true, true, false},
    {"pictures alone, scaled", true, false, false, true},
};
constexpr int kOpenCaseCount = static_cast<int>(std::size(kOpenCases));

class PerOpenSettingsWhilePlayingTest : public StormFixture, public ::testing::Test {
protected:
    void SetUp() override {
        StartPlayer("PerOpenSettingsWhilePlayingTest");
        player->SetTriggerEventInMainThread(false);
        player->SetAudioHook(true);
        player->SetFrameHook(true);
        // Logged at each build of the picture's filter graph, which a scaled file has none of.
        player->SetVideoFilters("null");
        player->OnAudioHook = [this](TObject*, const int64_t&, void*, int, int, int) { ++audioBlocks; };
        player->OnFrameHook = [this](TObject*, uint8_t* const*, const int*, AVPixelFormat, int, int,
                                     const int64_t&) { ++pictures; };
        player->OnFileOpen = [this](TObject*, const int64_t&, int AWidth, int, int&, int&) {
            openedWidth = AWidth;
        };
    }

    void TearDown() override {
        player->OnAudioHook = nullptr;
        player->OnFrameHook = nullptr;
        player->OnFileOpen = nullptr;
        player->SetVideoFilters("");
    }

    void Write(const OpenCase& c) {
        player->SetDisableAudio(c.DisableAudio);
        player->SetDisableVideo(c.DisableVideo);
        player->SetDisableAudioFilter(c.DisableAudioFilter);
        player->SetDisableVideoFilter(c.DisableVideoFilter);
        player->SetDisableSubtitle(!player->DisableSubtitle());
        player->SetLowres(player->Lowres() == 0 ? 1 : 0);
        player->SetWorkaroundBugs(player->WorkaroundBugs() == 1 ? 0 : 1);
    }

    std::atomic<int> audioBlocks{0};
    std::atomic<int> pictures{0};
    std::atomic<int> openedWidth{0};
};

TEST_F(PerOpenSettingsWhilePlayingTest, TheFileKeepsWhatItOpenedWithAndTheNextOpenTakesTheLastWrites) {
    const std::string file = MakeClip(Clip::VideoAudio).string();
    constexpr auto kHangGuard = std::chrono::seconds(30);
    constexpr int kWritesAfterEnd = 200;
    int opened = 0;
    Write(kOpenCases[opened]);
    for (int i = 0; i < 24; ++i) {
        const OpenCase& c = kOpenCases[opened];
        SCOPED_TRACE(std::string("cycle ") + std::to_string(i) + ": " + c.Name);
        playertest::LogCapture log;
        audioBlocks = 0;
        pictures = 0;
        openedWidth = 0;
        player->SetPlayTime(300000);
        player->SetRepeatType(rtStop);
        const bool byReadThread = i % 2 == 1;
        player->SetOpenInCallerThread(!byReadThread);
        if (byReadThread) {
            player->TryOpen(file);
        } else {
            ASSERT_TRUE(player->Open(file)) << player->LastErrMsg();
        }
        // The other cases in turn, from the moment the open begins until well after the file has ended.
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        int round = 0;
        int afterEnd = -1;
        int written = opened;
        while (afterEnd < kWritesAfterEnd && std::chrono::steady_clock::now() < deadline) {
            written = (opened + 1 + round++ % 2) % kOpenCaseCount;
            Write(kOpenCases[written]);
            if (afterEnd >= 0 || player->PlayTime() == AV_NOPTS_VALUE) {
                ++afterEnd;
            }
        }
        ASSERT_EQ(afterEnd, kWritesAfterEnd) << "the playback did not end: " << log.All();
        player->Stop(true);
        EXPECT_EQ(openedWidth, c.DisableVideo ? -1 : 320);
        EXPECT_EQ(audioBlocks > 0, !c.DisableAudio) << audioBlocks;
        EXPECT_EQ(pictures > 0, !c.DisableVideo) << pictures;
        EXPECT_EQ(log.Count("Parse filters: null"), c.DisableVideo || c.DisableVideoFilter ? 0 : 1) << log.All();
        EXPECT_FALSE(log.Contains("failed")) << log.All();
        opened = written;
    }
    Write(kOpenCases[0]);
    player->SetDisableSubtitle(false);
    player->SetLowres(0);
    player->SetWorkaroundBugs(1);
    player->SetOpenInCallerThread(true);
    ExpectUsable();
}

// The owner's window messages fill SDL's event queue while the play thread waits for the play report; a
// stop asked then is kept, and ends the file once the loop runs.
class FullEventQueueTest : public StormFixture, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { StartPlayer("FullEventQueueTest"); }
};

TEST_P(FullEventQueueTest, AStopAskedMeanwhileEndsTheFile) {
    const bool wait = GetParam();
    std::atomic<bool> asked{false};
    player->OnState = [&](TObject*, TPlayState AState) {
        if (AState != psPlay || asked) {
            return;
        }
        // More paints than the queue holds.
        for (int i = 0; i < 300; ++i) {
            Pipeline(*player).SDLHost().Paint();
        }
        player->Stop(wait);
        asked = true;
    };
    ASSERT_TRUE(player->Open(MakeClip(Clip::VideoAudio).string())) << player->LastErrMsg();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(WaitUntil([&] { return Pipeline(*player).VideoState() == nullptr && player->PlayState() == psStop; },
                          30000))
        << "the stop was lost";
    player->Stop(true);
    player->OnState = nullptr;
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(Waits, FullEventQueueTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                             return std::string(AInfo.param ? "StopAndWait" : "StopNoWait");
                         });

// A handler that throws before the streams are read: the open fails cleanly, and the next one works.
class ThrowingHandlerTest : public StormFixture, public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { StartPlayer(::testing::UnitTest::GetInstance()->current_test_info()->name()); }
};

TEST_P(ThrowingHandlerTest, BeforeFindStreamInfoFailsTheOpenOnly) {
    player->SetTriggerEventInMainThread(GetParam());
    int failures = 0;
    player->OnOpenFailed = [&](TObject*) { ++failures; };
    player->OnBeforeFindStreamInfo = [](TObject*, AVFormatContext*) { throw std::runtime_error("handler broke"); };
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(player->Open(MakeClip(Clip::VideoAudio).string())) << "cycle " << i;
        EXPECT_NE(player->LastErrMsg().find("handler broke"), std::string::npos) << player->LastErrMsg();
        EXPECT_EQ(Pipeline(*player).VideoState(), nullptr);
    }
    EXPECT_EQ(failures, 5);
    player->OnBeforeFindStreamInfo = nullptr;
    ExpectUsable();
}

INSTANTIATE_TEST_SUITE_P(BothThreads, ThrowingHandlerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& AInfo) {
                             return std::string(AInfo.param ? "InMainThread" : "OffMain");
                         });

// A FIFO: with no writer an open() would block where no interrupt reaches; with a writer that sends
// nothing the reads wait. Either way Open, Stop and the destructor return, and the next file plays.
enum class Writer { None, Silent };

const char* WriterName(Writer writer) {
    return writer == Writer::None ? "NoWriter" : "SilentWriter";
}

void PrintTo(Writer writer, std::ostream* os) {
    *os << WriterName(writer);
}

class FifoTest : public StormFixture, public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (GetParam() == Writer::Silent) {
            // Read-write: never blocks, and keeps a writer on the FIFO that sends nothing.
            writer = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
        }
        StartPlayer("FifoTest");
    }
    void TearDown() override {
        player.reset();
        if (writer >= 0) {
            close(writer);
        }
    }

    testsupport::TempDir dir;
    std::string fifo = (dir / "input.fifo").string();
    int writer = -1;
};

TEST_P(FifoTest, OpenStopAndDestroyReturn) {
    int failures = 0;
    player->OnOpenFailed = [&](TObject*) { ++failures; };
    if (GetParam() == Writer::None) {
        // Nothing to read: the open fails at once.
        EXPECT_FALSE(player->Open(fifo));
        EXPECT_EQ(failures, 1);
    } else {
        // The reads wait for data until the read time-out ends the open (a try-open probes the input on
        // the calling thread); a short time-out keeps the wait short.
        player->SetReadTimeout(2000);
        player->TryOpen(fifo);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        player->Stop(true);
        EXPECT_TRUE(WaitUntil([&] { return failures == 1; }, 30000));
        EXPECT_EQ(Pipeline(*player).VideoState(), nullptr);
    }
    ExpectUsable();
    // A try-open left waiting is cancelled by the destructor.
    player->TryOpen(fifo);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    player.reset();
}

INSTANTIATE_TEST_SUITE_P(Writers, FifoTest, ::testing::Values(Writer::None, Writer::Silent),
                         [](const ::testing::TestParamInfo<Writer>& AInfo) {
                             return std::string(WriterName(AInfo.param));
                         });

}  // namespace
