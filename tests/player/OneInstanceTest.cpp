// The single-instance hand-over between real processes: the shared block's layout, later starts that
// hand their arguments to this process, and first instances that died or hang.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/play/FFPlay.h"
#include "platform/Dispatcher.h"
#include "platform/qt/QtDispatcher.h"
#include "player/Configuration.h"
#include "player/FormMainProbe.h"
#include "player/FormMainSrc.h"
#include "player/Myoneinstance.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using player::MyOneInstance;

// A child process started without a shell; killed and reaped if the test leaves it running.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) : pid_(testsupport::StartProgram(argv)) {}
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

    // The exit code once the child ended (-1 for a signal), pumping this process's events meanwhile so
    // that it can answer the child; nullopt when it still runs after the bound.
    std::optional<int> WaitPumping(unsigned timeoutMs = 60000) {
        platform::WaitPumping(
            [this] {
                int status = 0;
                if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
                    status_ = status;
                }
                return status_.has_value();
            },
            timeoutMs);
        if (!status_) {
            return std::nullopt;
        }
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }
    void Kill() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The probe's marker exists from the moment the probe opens it, and holds its word only once the probe
// has closed it: wait for the word.
bool WaitForMarker(const std::filesystem::path& file) {
    const auto written = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        return !ec && size > 0;
    };
    for (int i = 0; i < 1500 && !written(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return written();
}

std::vector<std::string> ProbeArguments(const std::string& mode, const std::vector<std::string>& rest) {
    std::vector<std::string> argv = {STREVIO_ONE_INSTANCE_PROBE, mode};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return argv;
}

class OneInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InstallQtDispatcher(); }
    void TearDown() override { platform::UninstallQtDispatcher(); }

    testsupport::IsolatedHome home_;
    testsupport::ScopedEnv lsan_{"LSAN_OPTIONS", std::string("suppressions=") + STREVIO_LSAN_SUPPRESSIONS};
};

using Arguments = std::vector<std::string>;

TEST(SharedBlock, ArgumentsRoundTripAsTheirBytes) {
    struct Case {
        const char* what;
        Arguments written;
        Arguments read;
    };
    Arguments twelve;
    for (int i = 1; i <= 12; ++i) {
        twelve.push_back("arg" + std::to_string(i));
    }
    // The longest argument the system passes to a program: 128 KiB with its NUL.
    const std::string longest(128 * 1024 - 1, 'a');
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"twelve keep the first ten", twelve, Arguments(twelve.begin(), twelve.begin() + 10)},
        {"4,000 bytes arrive whole", {std::string(4000, 'p')}, {std::string(4000, 'p')}},
        {"the longest argument arrives whole", {longest}, {longest}},
        {"what no longer fits is left out, never cut", {longest, longest, longest, "x"}, {longest, longest}},
        {"latin-1, UTF-8, blanks and a newline",
         {"/tmp/caf\xE9.mp4", "/tmp/f\xC3\xBCr mich\n\xE2\x82\xAC.mkv"},
         {"/tmp/caf\xE9.mp4", "/tmp/f\xC3\xBCr mich\n\xE2\x82\xAC.mkv"}},
        {"empty argument", {"", "x"}, {"", "x"}},
    };
    for (const Case& c : cases) {
        std::vector<std::byte> block(player::kSharedBlockSize);
        player::WriteSharedArguments(block, c.written);
        EXPECT_EQ(player::ReadSharedArguments(block), c.read) << c.what;
    }
}

TEST(SharedBlock, LayoutIsLittleEndianWithTheArgumentsAtEight) {
    std::vector<std::byte> block(player::kSharedBlockSize);
    player::WriteFirstWindow(block, 0x01020304u);
    player::WriteSharedArguments(block, {"one", "two"});
    EXPECT_EQ(block[0], std::byte{0x04});
    EXPECT_EQ(block[3], std::byte{0x01});
    EXPECT_EQ(block[4], std::byte{2});
    EXPECT_EQ(block[5], std::byte{0});
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[8])), "one");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&block[12])), "two");
    EXPECT_EQ(player::ReadFirstWindow(block), 0x01020304u);
}

TEST(SharedBlock, DamagedBlockIsReadWithinItsBounds) {
    struct Case {
        int32_t count;
        std::size_t expected;
    };
    for (const Case c : {Case{-1, 0}, Case{11, 1}, Case{1000000, 1}, Case{INT32_MIN, 0}}) {
        std::vector<std::byte> block(player::kSharedBlockSize, std::byte{'q'});  // no NUL anywhere
        const auto count = static_cast<uint32_t>(c.count);
        for (int i = 0; i < 4; ++i) {
            block[4 + i] = static_cast<std::byte>((count >> (8 * i)) & 0xFF);
        }
        const Arguments read = player::ReadSharedArguments(block);
        ASSERT_EQ(read.size(), c.expected) << c.count;
        for (const std::string& s : read) {
            EXPECT_EQ(s, std::string(player::kSharedArgumentBytes, 'q'));
        }
    }
}

// One instance per user and display: the screen does not part a display, and "unix:N" is ":N".
TEST(SharedBlock, NamesCarryTheDisplay) {
    struct Case {
        const char* display;
        const char* key;
    };
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::string self = std::string(name) + ":7.0";
    for (const Case c : {Case{":0", ":0"}, Case{":0.1", ":0"}, Case{":21", ":21"}, Case{"unix:20.0", ":20"},
                         Case{"localhost:20", ":20"}, Case{"localhost.localdomain:4.1", ":4"},
                         Case{"127.0.0.1:5", ":5"}, Case{"::1:6", ":6"}, Case{self.c_str(), ":7"},
                         Case{"remote:3.0", "remote:3"}, Case{"localhostile:3", "localhostile:3"},
                         Case{"", ""}}) {
        EXPECT_EQ(player::DisplayKey(c.display), c.key) << c.display;
    }
    const testsupport::ScopedEnv display{"DISPLAY", ":20.0"};
    EXPECT_EQ(player::SessionObjectName(player::kSharedBlockName), std::string(player::kSharedBlockName) + "@:20");
}

// A start's stamp orders it among the starts of the same moment: its start time, then its process id.
TEST(SharedBlock, TheSendersStartRoundTripsAndOrdersStarts) {
    const player::StartStamp now = player::ThisStart();
    EXPECT_EQ(now.pid, static_cast<uint32_t>(::getpid()));
    EXPECT_GT(now.ticks, 0u);
    std::vector<std::byte> block(player::kSharedBlockSize);
    player::WriteSharedArguments(block, {"/media/a.mkv"});
    player::WriteSenderStart(block, {0x0102030405060708ULL, 77});
    EXPECT_EQ(player::ReadSenderStart(block), (player::StartStamp{0x0102030405060708ULL, 77}));
    EXPECT_EQ(player::ReadSharedArguments(block), Arguments{"/media/a.mkv"});
    EXPECT_LT((player::StartStamp{5, 900}), (player::StartStamp{6, 100}));
    EXPECT_LT((player::StartStamp{6, 100}), (player::StartStamp{6, 101}));
}

// Within one clock tick the process ids give the order, also across their wrap-around at the system's
// largest id.
TEST(SharedBlock, StartsWithinOneTickFollowTheOrderOfTheirProcessIds) {
    struct Case {
        uint32_t earlier;
        uint32_t later;
    };
    constexpr uint32_t kLimit = 32768;
    for (const Case c : {Case{100, 101}, Case{300, 16000}, Case{32767, 2}, Case{32000, 300}, Case{20000, 3000}}) {
        SCOPED_TRACE(std::to_string(c.earlier) + " then " + std::to_string(c.later));
        const player::StartStamp earlier{6, c.earlier};
        const player::StartStamp later{6, c.later};
        EXPECT_TRUE(earlier.Before(later, kLimit));
        EXPECT_FALSE(later.Before(earlier, kLimit));
    }
    EXPECT_FALSE((player::StartStamp{6, 100}).Before(player::StartStamp{6, 100}, kLimit));
    // Another tick decides alone.
    EXPECT_TRUE((player::StartStamp{5, 32767}).Before(player::StartStamp{6, 2}, kLimit));
    EXPECT_TRUE((player::StartStamp{5, 2}).Before(player::StartStamp{6, 32767}, kLimit));
}

TEST(SharedBlock, RelativeNamesAreHandedOverAgainstTheWorkingFolder) {
    testsupport::TempDir folder;
    testsupport::WriteFile(folder / "-dash.mp4", "");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.Path());
    const std::string here = std::filesystem::current_path().string();
    struct Case {
        std::string given;
        std::string handed;
    };
    const std::vector<Case> cases = {
        {"clip.mp4", here + "/clip.mp4"},
        {"sub/caf\xE9.mp4", here + "/sub/caf\xE9.mp4"},
        {"/abs/clip.mp4", "/abs/clip.mp4"},
        {"-install", "-install"},
        {"-dash.mp4", here + "/-dash.mp4"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(player::ArgumentForHandOver(c.given), c.handed) << c.given;
    }
    std::filesystem::current_path(before);
}

TEST_F(OneInstanceTest, LaterStartHandsOverTheFirstTenArgumentsAndEnds) {
    MyOneInstance first(Arguments{});
    ASSERT_TRUE(first.IsFirstInstance());
    EXPECT_FALSE(first.TerminateRequested());
    std::vector<Arguments> received;
    first.OnInstanceStarted = [&](const Arguments& list) { received.push_back(list); };

    std::vector<std::string> args;
    for (int i = 1; i <= 12; ++i) {
        args.push_back("/media/clip " + std::to_string(i) + ".mkv");
    }
    // Names as the file system holds them: any bytes but NUL, of any length a path may have.
    args[1] = "/" + std::string(3999, 'x');
    args[2] = "/media/\xC3\xA9t\xC3\xA9.mp4";
    args[3] = "/media/caf\xE9.mp4";
    args[4] = "/media/two\nlines.mp4";
    Child later(ProbeArguments("send", args));
    ASSERT_EQ(later.WaitPumping(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], Arguments(args.begin(), args.begin() + 10));

    // The block is free again: the next later start hands over too.
    Child again(ProbeArguments("send", {"/media/next.mkv"}));
    ASSERT_EQ(again.WaitPumping(), 0);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1], Arguments{"/media/next.mkv"});
}

TEST_F(OneInstanceTest, LaterStartWithoutArgumentsWakesTheFirstWithAnEmptyList) {
    MyOneInstance first(Arguments{});
    std::vector<Arguments> received;
    first.OnInstanceStarted = [&](const Arguments& list) { received.push_back(list); };
    Child later(ProbeArguments("send", {}));
    ASSERT_EQ(later.WaitPumping(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(received[0].empty());
}

TEST_F(OneInstanceTest, FirstInstanceKilledNeverBlocksTheNextStart) {
    const auto marker = home_.Root() / "marker";
    Child first(ProbeArguments("hold", {marker.string()}));
    ASSERT_TRUE(WaitForMarker(marker));
    ASSERT_EQ(testsupport::ReadFile(marker), "first");
    // Still there: this start would hand over.
    first.Kill();

    MyOneInstance next(Arguments{"/media/a.mkv"});
    EXPECT_TRUE(next.IsFirstInstance());
    EXPECT_FALSE(next.TerminateRequested());
    // And it serves the start after it.
    std::vector<Arguments> received;
    next.OnInstanceStarted = [&](const Arguments& list) { received.push_back(list); };
    Child later(ProbeArguments("send", {"/media/b.mkv"}));
    ASSERT_EQ(later.WaitPumping(), 0);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], Arguments{"/media/b.mkv"});
}

TEST_F(OneInstanceTest, FirstInstanceThatHangsIsReplacedAfterTheBoundedWait) {
    const auto marker = home_.Root() / "marker";
    Child first(ProbeArguments("hold", {marker.string()}));
    ASSERT_TRUE(WaitForMarker(marker));
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

    // The later start waits out its bound for an answer and then carries on as a first instance.
    MyOneInstance later(Arguments{"/media/a.mkv"});
    EXPECT_TRUE(later.IsFirstInstance());
    EXPECT_FALSE(later.TerminateRequested());
    first.Kill();

    // Later starts now talk to it.
    std::vector<Arguments> received;
    later.OnInstanceStarted = [&](const Arguments& list) { received.push_back(list); };
    Child next(ProbeArguments("send", {"/media/b.mkv"}));
    ASSERT_EQ(next.WaitPumping(), 0);
    ASSERT_EQ(received.size(), 1u);
}

// A first instance that runs but answers late (it is still starting on a loaded machine) is waited for:
// the later start hands over instead of opening a second window after the bound for a stopped one.
TEST_F(OneInstanceTest, AFirstInstanceThatRunsButAnswersLateIsWaitedFor) {
    const auto marker = home_.Root() / "marker";
    const std::string lateSeconds = std::to_string(player::kHandOverWaitMs / 1000 + 3);
    Child first(ProbeArguments("hold-late", {marker.string(), lateSeconds}));
    ASSERT_TRUE(WaitForMarker(marker));
    ASSERT_EQ(testsupport::ReadFile(marker), "first");
    Child later(ProbeArguments("send", {"/media/a.mkv"}));
    EXPECT_EQ(later.WaitPumping(), 0) << "the later start did not hand over";
    first.Kill();
}

// Starts at the same moment settle on one first instance: the start that finds the shared block made
// a moment ago waits for its maker to set up instead of setting up as another first instance.
TEST_F(OneInstanceTest, StartsAtTheSameMomentSettleOnOneFirstInstance) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto one = home_.Root() / ("one" + std::to_string(round));
        const auto two = home_.Root() / ("two" + std::to_string(round));
        Child first(ProbeArguments("hold", {one.string()}));
        Child second(ProbeArguments("hold", {two.string()}));
        ASSERT_TRUE(WaitForMarker(one));
        ASSERT_TRUE(WaitForMarker(two));
        const std::string words = testsupport::ReadFile(one) + "+" + testsupport::ReadFile(two);
        EXPECT_TRUE(words == "first+later" || words == "later+first") << words;
        first.Kill();
        second.Kill();
    }
}

TEST_F(OneInstanceTest, SecondProgramStartHandsItsFileToTheRunningWindowWhichPlaysIt) {
    testsupport::ScopedEnv audio{"SDL_AUDIODRIVER", "dummy"};
    testsupport::ScopedEnv video{"SDL_VIDEODRIVER", "dummy"};
    testsupport::TempDir programFolder;
    player::Configuration config(programFolder.Path());
    player::TFormMain form(config, {});
    ASSERT_TRUE(Probe(form).OneInstance().IsFirstInstance());
    ASSERT_FALSE(form.ShowMainForm().has_value());
    ASSERT_TRUE(platform::WaitPumping([&] { return Probe(form).Initialised(); }, 60000));

    // Long enough to be still playing when the later start has ended: the hand-over is handled while this
    // process waits for it, and a short clip could already be over.
    const std::string clip = testsupport::MakeClip(testsupport::Clip::LongVideo).string();
    Child second({STREVIO_PROGRAM, clip});
    ASSERT_EQ(second.WaitPumping(), 0);
    ASSERT_TRUE(platform::WaitPumping([&] { return Probe(form).Playing(); }, 60000));
    EXPECT_EQ(Probe(form).CurrentVideo(), clip);
    EXPECT_TRUE(Probe(form).HandedOverArguments().empty());
    Probe(form).StopPlayback();
}

}  // namespace
