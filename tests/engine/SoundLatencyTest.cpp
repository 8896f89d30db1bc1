// The audio clock through a real sound server: a PulseAudio server of the test's own with a null sink,
// whose monitor an ffmpeg records on the system's wall clock. The beeps of a clip are heard when the
// engine's audio clock says they are, and the first picture is shown when its sound is heard.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/engine/XTestHost.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using testsupport::MakeFixture;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr int kRate = 48000;
constexpr double kFirstBeep = 0.2;  // then one a second
constexpr double kClipSeconds = 6.0;

// 6 s of 25 small pictures a second and a 1 kHz beep of 40 ms at 0.2 s and every second after, in PCM
// (no encoder delay moves the sound).
std::filesystem::path BeepClip() {
    return MakeFixture("beeps_6s_96x64.mkv",
                       {"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=25:duration=6", "-f", "lavfi", "-i",
                        "aevalsrc='if(lt(mod(t-0.2\\,1)\\,0.04)*gte(t\\,0.2)\\,0.6*sin(2*PI*1000*t)\\,0)':s=48000:d=6",
                        "-c:v", "mpeg4", "-q:v", "5", "-c:a", "pcm_s16le", "-ac", "2", "{out}"});
}

bool WaitForFile(const std::filesystem::path& path, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A started program, ended by a signal and reaped when the test is done with it.
class Program {
public:
    Program(const std::vector<std::string>& argv, const std::filesystem::path& log)
        : pid_(testsupport::StartProgram(argv, 2, log)) {}
    ~Program() { End(SIGKILL); }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return pid_ > 0; }
    // Sends the signal and waits for the end (a generous bound, then SIGKILL).
    void End(int signal) {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, signal);
        for (int i = 0; i < 1000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// The sound server of the test: a null sink named "test", reached through PULSE_SERVER.
class PulseServer {
public:
    PulseServer() : address_("PULSE_SERVER", "unix:" + (dir_ / "native").string()), driver_("SDL_AUDIODRIVER", "pulse") {
        // The server keeps its state and cookie in the test's folder, not in the user's home.
        std::filesystem::create_directories(dir_ / "home");
        ScopedEnv home("HOME", (dir_ / "home").string());
        ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.Path().string());
        server_ = std::make_unique<Program>(
            std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--log-target=stderr", "-L", "module-null-sink sink_name=test rate=48000",
                                     "-L",
                                     "module-native-protocol-unix auth-anonymous=1 socket=" +
                                         (dir_ / "native").string()},
            dir_ / "server.log");
    }

    bool Ready() { return server_->Started() && WaitForFile(dir_ / "native", std::chrono::seconds(20)); }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
    ScopedEnv address_;
    ScopedEnv driver_;
    std::unique_ptr<Program> server_;
};

// The beeps' first samples in a recording of the monitor, in wall-clock seconds. The recorder's log gives
// each block's time (when it was taken, less the latency the server reported); the samples run at the
// sink's steady rate, so each sample's time comes from the median of the blocks' starts around it.
std::vector<double> BeepOnsets(const std::string& log, const std::vector<int16_t>& samples) {
    static const std::regex kBlock(R"(Parsed_ashowinfo.* pts:\s*(-?\d+) .*rate:(\d+) nb_samples:\s*(\d+))");
    std::vector<double> starts;  // each block's time less its first sample's offset
    std::vector<int64_t> firsts;
    int64_t index = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), kBlock); it != std::sregex_iterator(); ++it) {
        const double when = std::stod((*it)[1]) / std::stod((*it)[2]);
        starts.push_back(when - static_cast<double>(index) / kRate);
        firsts.push_back(index);
        index += std::stoll((*it)[3]);
    }
    std::vector<double> onsets;
    int quiet = kRate;
    size_t block = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        while (block + 1 < firsts.size() && firsts[block + 1] <= static_cast<int64_t>(n)) {
            ++block;
        }
        if (std::abs(samples[n]) < 6000) {
            ++quiet;
            continue;
        }
        if (quiet >= kRate / 10 && !starts.empty()) {
            size_t back = n;
            while (back > 0 && std::abs(samples[back - 1]) > 300) {
                --back;
            }
            const size_t from = block > 200 ? block - 200 : 0;
            std::vector<double> near(starts.begin() + static_cast<long>(from),
                                     starts.begin() + static_cast<long>(std::min(starts.size(), block + 200)));
            std::nth_element(near.begin(), near.begin() + static_cast<long>(near.size() / 2), near.end());
            onsets.push_back(near[near.size() / 2] + static_cast<double>(back) / kRate);
        }
        quiet = 0;
    }
    return onsets;
}

std::vector<int16_t> ReadSamples(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::copy_n(bytes.data(), samples.size() * 2, reinterpret_cast<char*>(samples.data()));
    return samples;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? NAN : values[values.size() / 2];
}

// Played through, or paused once between two beeps: a paused file hands the server nothing (its buffer
// runs dry), and after the resume the clock again knows when each beep is heard.
struct TPauseCase {
    const char* Name;
    double PauseAt;  // sound time of the pause; NaN: none
};

void PrintTo(const TPauseCase& c, std::ostream* AOut) {
    *AOut << c.Name;
}

class SoundLatencyTest : public ::testing::TestWithParam<TPauseCase> {};

constexpr double kPauseSeconds = 1.5;

TEST_P(SoundLatencyTest, TheAudioClockKnowsWhenTheServerPlaysEachBeep) {
    const TPauseCase& c = GetParam();
    enginetest::KeepXServer();
    enginetest::LoadPlayerLibraries();
    const std::filesystem::path clip = BeepClip();
    PulseServer pulse;
    ASSERT_TRUE(pulse.Ready()) << testsupport::ReadFile(pulse.Dir() / "server.log");
    const std::filesystem::path recording = pulse.Dir() / "monitor.s16";
    const std::filesystem::path recorderLog = pulse.Dir() / "recorder.log";
    Program recorder({"ffmpeg", "-nostdin", "-v", "info", "-y", "-copyts", "-f", "pulse", "-fragment_size", "1024",
                      "-i", "test.monitor", "-af", "ashowinfo", "-ac", "1", "-ar", "48000", "-f", "s16le",
                      recording.string()},
                     recorderLog);
    ASSERT_TRUE(recorder.Started());
    ASSERT_TRUE(playertest::WaitUntil(
        [&] { return testsupport::ReadFile(recorderLog).find("Parsed_ashowinfo") != std::string::npos; }, 30000))
        << testsupport::ReadFile(recorderLog);

    TFFPlayer player;
    ASSERT_TRUE(player.LoadAVLib("")) << player.LastErrMsg();
    player.SetVideoDriver(vdDirectDraw);
    player.SetRepeatType(rtNone);
    enginetest::XTestHost window(96, 64);
    ASSERT_TRUE(player.Open(clip.string(), &window)) << player.LastErrMsg();
    TVideoState* is = Pipeline(player).VideoState();
    ASSERT_NE(is, nullptr);
    // The audio clock as it runs: (monotonic seconds, its value), and the wall clock's lead over the
    // monotonic one, to set it beside the recording.
    std::vector<std::pair<double, double>> readings;
    double resumedAt = -1.0;  // sound time of the resume
    const double wallLead =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() -
        GetSystemTime();
    EXPECT_TRUE(playertest::WaitUntil(
        [&] {
            window.Pump();
            const double now = GetSystemTime();
            const double sound = clock_value(&is->audclk);
            if (!std::isnan(sound)) {
                readings.emplace_back(now, sound);
            }
            if (resumedAt < 0 && sound > c.PauseAt) {
                player.Pause();
                std::this_thread::sleep_for(std::chrono::duration<double>(kPauseSeconds));
                resumedAt = clock_value(&is->audclk);
                player.Resume();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return !std::isnan(sound) && sound > kClipSeconds - 1.0;
        },
        60000));
    const double firstPictureTime = is->start.firstPictureTime;
    const double firstPicturePts = is->start.firstPicturePts;
    const double joinedTime = is->start.soundJoinedTime;
    const double joinedPts = is->start.soundJoinedPts;
    player.Stop(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    recorder.End(SIGINT);

    ASSERT_GT(readings.size(), 10u);
    // When the clock said stream time 0 is heard, read around a stream time: on a busy machine the
    // server may run dry for a moment, and the sound after it comes later; the clock follows that.
    const auto zeroNear = [&](double at) {
        std::vector<double> zeros;
        for (const auto& [now, sound] : readings) {
            if (std::fabs(sound - at) < 0.3) {
                zeros.push_back(now - sound);
            }
        }
        return Median(zeros);
    };
    const std::vector<double> onsets =
        BeepOnsets(testsupport::ReadFile(recorderLog), ReadSamples(recording));
    std::vector<double> errors;
    for (double beep = kFirstBeep; beep < kClipSeconds - 1.0; beep += 1.0) {
        if (beep < resumedAt) {
            continue;  // heard before the pause: the other case's
        }
        const double expected = zeroNear(beep) + beep + wallLead;
        if (std::isnan(expected)) {
            continue;
        }
        for (double onset : onsets) {
            if (std::fabs(onset - expected) < 0.5) {
                errors.push_back(onset - expected);
            }
        }
    }
    ASSERT_GE(errors.size(), std::isnan(c.PauseAt) ? 3u : 2u) << onsets.size() << " beeps recorded";
    EXPECT_EQ(resumedAt >= 0, !std::isnan(c.PauseAt));
    // The server's buffer alone is tens of milliseconds; the rig reads its own times to a few.
    std::string all;
    for (double e : errors) {
        all += std::to_string(e * 1000.0) + " ms ";
    }
    EXPECT_LE(std::fabs(Median(errors)), 0.015) << all;
    // The first picture is shown as soon as it is decoded, before its sound is heard; the next one when
    // its sound is heard, not when the device was handed it (that is the whole latency early, some 85 ms
    // and more). The clock's first values, before the second block of sound, may still stand some 20 ms
    // off.
    ASSERT_FALSE(std::isnan(firstPictureTime));
    ASSERT_FALSE(std::isnan(joinedTime));
    EXPECT_LT(firstPictureTime, zeroNear(firstPicturePts + 0.3) + firstPicturePts);
    EXPECT_NEAR(joinedTime, zeroNear(joinedPts + 0.3) + joinedPts, 0.04);
}

INSTANTIATE_TEST_SUITE_P(Beeps, SoundLatencyTest,
                         ::testing::Values(TPauseCase{"PlayedThrough", NAN}, TPauseCase{"PausedOnce", 1.5}),
                         [](const ::testing::TestParamInfo<TPauseCase>& info) { return info.param.Name; });

}  // namespace
