/*
 * Tests the debug log by driving its public calls and reading the file back. Each test gives a
 * PreferencesHead, with three log paths under an isolated config home, to SetDebugLogPreferences,
 * then sets DebugMask and calls StartDebugLog and DebugLog. SetUp resets the logger before
 * registering the preferences, and TearDown unregisters them before resetting again, so a test
 * never inherits another's started state or rotation. Stamped lines are checked field by field
 * against kStampedLine.
 */
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnv.h"
#include "tests/winutils/Flavour.h"
#include "winutils/Winutils_debug.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;
using winutils::DebugLog;
using winutils::PreferencesHead;
using winutils::StartDebugLog;

namespace {

// Splits on '\n' and keeps empty lines, so a stray blank line shows up in the count; a final
// newline adds no empty element.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Groups 1 to 3 are two-digit time fields, checked below as under 24, 60 and 61. Group 4 is three
// digits after a hyphen, group 5 the thread id with at least four digits, and group 6 the message
// text.
const std::regex kStampedLine(R"(^(\d{2})(\d{2})(\d{2})-(\d{3}) (\d{4,}): (.*)$)");

class DebugLogTestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Resets before the preferences are registered, so the start and rotation state of an
        // earlier test does not carry into this one.
        winutils::testing::ResetDebugLog();
        folder_ = home_.ConfigHome() / "Prog";
        prefs_.LogFile = (folder_ / "log.txt").string();
        prefs_.LogFile1 = (folder_ / "log.1.txt").string();
        prefs_.LogFile2 = (folder_ / "log.2.txt").string();
        winutils::SetDebugLogPreferences(&prefs_);
    }
    void TearDown() override {
        // Unregisters first, so nothing can log through preferences that are about to be destroyed
        // while the logger is reset.
        winutils::SetDebugLogPreferences(nullptr);
        winutils::testing::ResetDebugLog();
    }

    std::string log() const { return ReadFile(prefs_.LogFile); }

    testsupport::IsolatedHome home_;
    fs::path folder_;
    PreferencesHead prefs_;
};

using FLAVOURED(DebugLogTest) = DebugLogTestFixture;

TEST_F(FLAVOURED(DebugLogTest), LineCarriesTimeThreadIdAndText) {
    prefs_.DebugMask = 1;
    StartDebugLog();
    DebugLog(1, "value %d of [%s]", 42, "x");

    const auto lines = Lines(log());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kStampedLine)) << lines[0];
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_LT(std::stoi(m[2]), 60);
    EXPECT_LT(std::stoi(m[3]), 61);
    // The id in the line must be the kernel thread id of the caller, not a library thread handle.
    EXPECT_EQ(std::stol(m[5]), syscall(SYS_gettid));
    EXPECT_EQ(m[6], "value 42 of [x]");
}

TEST_F(FLAVOURED(DebugLogTest), LineIsWrittenOnlyWhenMasksShareABit) {
    struct Case {
        uint32_t lineMask;
        int32_t debugMask;
        bool written;
    };
    // A line is written when lineMask & debugMask is non-zero. For example, 16 & 0x10010 = 0x10 is
    // written, while 0x10000 & 0x40 = 0 is not. A debugMask of -1 has all 32 bits set, so it
    // matches 0x80000000. A line mask of 0 matches nothing.
    const Case cases[] = {
        {0x40, 1, false},       {0x40, -1, true},        {1, 1, true},  {16, 0x10010, true}, {0, -1, false},
        {0x10000, 0x40, false}, {0x80000000u, -1, true}, {1, 0, false},
    };
    StartDebugLog();
    for (const Case& c : cases) {
        // Removing the file makes exists() reflect this case alone. Recreating the folder gives
        // DebugLog somewhere to write even if StartDebugLog, run before any mask was set, left it
        // absent.
        fs::remove(prefs_.LogFile);
        fs::create_directories(folder_);
        prefs_.DebugMask = c.debugMask;
        DebugLog(c.lineMask, "line");
        EXPECT_EQ(fs::exists(prefs_.LogFile), c.written) << c.lineMask << " vs " << c.debugMask;
    }
}

TEST_F(FLAVOURED(DebugLogTest), LongMessageIsCutTo8191Bytes) {
    prefs_.DebugMask = 1;
    StartDebugLog();
    const std::string message(10000, 'x');
    DebugLog(1, "%s", message.c_str());

    const auto lines = Lines(log());
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kStampedLine));
    // A 10000-byte message keeps only its first 8191 bytes.
    EXPECT_EQ(m[6].str(), std::string(8191, 'x'));
}

TEST_F(FLAVOURED(DebugLogTest), LineBreakInMessageStartsAnUnstampedLine) {
    prefs_.DebugMask = 1;
    StartDebugLog();
    DebugLog(1, "first\nsecond");

    const auto lines = Lines(log());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], kStampedLine));
    EXPECT_EQ(lines[1], "second");
}

TEST_F(FLAVOURED(DebugLogTest), StartWithMaskZeroTouchesNoLogFile) {
    prefs_.DebugMask = 0;
    StartDebugLog();
    // The player prepares its folder for its per-user files; Pollwick touches the disk only when logging.
    EXPECT_EQ(fs::is_directory(folder_), !kPollwick);
    EXPECT_FALSE(fs::exists(prefs_.LogFile));
}

TEST_F(FLAVOURED(DebugLogTest), StartRotatesGenerationsAndTruncates) {
    // Two generations exist before start, so this checks that log becomes log.1, log.1 becomes
    // log.2, and log is then truncated to empty.
    WriteFile(prefs_.LogFile, "old log\n");
    WriteFile(prefs_.LogFile1, "older log\n");
    prefs_.DebugMask = -1;
    StartDebugLog();

    EXPECT_EQ(ReadFile(prefs_.LogFile1), "old log\n");
    EXPECT_EQ(ReadFile(prefs_.LogFile2), "older log\n");
    ASSERT_TRUE(fs::exists(prefs_.LogFile));
    EXPECT_EQ(fs::file_size(prefs_.LogFile), 0u);
}

TEST_F(FLAVOURED(DebugLogTest), OldestGenerationIsDropped) {
    WriteFile(prefs_.LogFile, "a\n");
    WriteFile(prefs_.LogFile1, "b\n");
    WriteFile(prefs_.LogFile2, "c\n");
    prefs_.DebugMask = 1;
    StartDebugLog();

    EXPECT_EQ(ReadFile(prefs_.LogFile1), "a\n");
    EXPECT_EQ(ReadFile(prefs_.LogFile2), "b\n");
    EXPECT_EQ(fs::file_size(prefs_.LogFile), 0u);
}

TEST_F(FLAVOURED(DebugLogTest), SecondStartDoesNotRotateAgain) {
    WriteFile(prefs_.LogFile, "old log\n");
    prefs_.DebugMask = 1;
    StartDebugLog();
    DebugLog(1, "after start");
    // Only the first start in a process rotates. If log.2 existed, a second rotation would have
    // happened and pushed "old log" down.
    StartDebugLog();

    EXPECT_EQ(ReadFile(prefs_.LogFile1), "old log\n");
    EXPECT_FALSE(fs::exists(prefs_.LogFile2));
    EXPECT_NE(log().find("after start"), std::string::npos);
}

TEST_F(FLAVOURED(DebugLogTest), NoRotationWhenTurnedOff) {
    WriteFile(prefs_.LogFile, "kept\n");
    prefs_.DebugMask = 1;
    prefs_.RotateLogs = false;
    StartDebugLog();
    DebugLog(1, "more");

    EXPECT_FALSE(fs::exists(prefs_.LogFile1));
    const auto lines = Lines(log());
    // Without rotation the old content stays and new lines are appended: "kept", then the stamped
    // "more" line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "kept");
}

TEST_F(FLAVOURED(DebugLogTest), StartCreatesMissingParentFolders) {
    const fs::path deep = home_.ConfigHome() / "a" / "b" / "c";
    prefs_.LogFile = (deep / "log.txt").string();
    prefs_.DebugMask = 1;
    StartDebugLog();
    DebugLog(1, "deep");
    EXPECT_NE(ReadFile(deep / "log.txt").find("deep"), std::string::npos);
}

TEST_F(FLAVOURED(DebugLogTest), EmptyLogPathIsHarmless) {
    prefs_.LogFile.clear();
    prefs_.DebugMask = -1;
    StartDebugLog();
    DebugLog(1, "nowhere");
    // With an empty path nothing is created, not even the configured folder.
    EXPECT_FALSE(fs::exists(folder_));
}

TEST_F(FLAVOURED(DebugLogTest), LoggingBeforeStartWritesIntoExistingFolder) {
    fs::create_directories(folder_);
    prefs_.DebugMask = 1;
    DebugLog(1, "early");
    EXPECT_NE(log().find("early"), std::string::npos);
}

TEST_F(FLAVOURED(DebugLogTest), NothingIsWrittenWithoutRegisteredPreferences) {
    winutils::SetDebugLogPreferences(nullptr);
    prefs_.DebugMask = -1;
    StartDebugLog();
    DebugLog(1, "lost");
    EXPECT_FALSE(fs::exists(prefs_.LogFile));
}

TEST_F(FLAVOURED(DebugLogTest), LinesFromManyThreadsNeverInterleave) {
    prefs_.DebugMask = 1;
    StartDebugLog();
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    // The payload holds no spaces, so %s in the sscanf below reads it whole.
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                DebugLog(1, "t%d i%d %s", t, i, payload.c_str());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const auto lines = Lines(log());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    // next[t] is the index expected from thread t; lines of different threads may mix in any
    // order.
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, kStampedLine)) << line;
        int t = -1;
        int i = -1;
        char rest[400] = {};
        // %399s leaves room for the terminator in rest[400].
        ASSERT_EQ(std::sscanf(m[6].str().c_str(), "t%d i%d %399s", &t, &i, rest), 3);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
        EXPECT_EQ(rest, payload);
    }
}

TEST_F(FLAVOURED(DebugLogTest), RawTextIsAppendedAsIs) {
    prefs_.DebugMask = 32;
    StartDebugLog();
    winutils::DebugLogRaw(32, "raw text\n");
    winutils::DebugLogRaw(1, "filtered\n");
    // Raw text gets no stamp and no added newline. Mask 1 & 32 is zero, so the second call writes
    // nothing.
    EXPECT_EQ(log(), "raw text\n");
}

}  // namespace
