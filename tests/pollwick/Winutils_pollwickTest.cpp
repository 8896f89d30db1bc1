/*
 * Tests the pollwick string, folder, debug-dump and file-move helpers, mostly from tables of cases
 * where each input goes through the helper and is compared with the expected text. HexDumpTest
 * points the debug log at a file in a private home before each test and detaches it afterwards, so
 * every dump is read back from that file. The move tests work in a temporary folder and check both
 * the path reported back and the files left on disk.
 */
#include "pollwick/Winutils_pollwick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"
#include "winutils/Winutils_debug.h"

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

TEST(FixURLParametersTest, Cases) {
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"http://example.com?app=x&v=1", "http://example.com/?app=x&v=1"},
        {"https://example.com?a=1", "https://example.com/?a=1"},
        {"http://example.com/check?a=1", "http://example.com/check?a=1"},
        {"http://example.com/", "http://example.com/"},
        {"http://example.com", "http://example.com"},
        // Only the first "?" counts; the URL inside the query keeps its own slashes.
        {"http://example.com?u=http://other.org/x?y=1", "http://example.com/?u=http://other.org/x?y=1"},
        {"https://example.com?u=https://other.org", "https://example.com/?u=https://other.org"},
        // A scheme in capitals is not recognised, so its slashes count as the path.
        {"HTTP://example.com?a=1", "HTTP://example.com?a=1"},
        {"?a=1", "?a=1"},
        {"", ""},
        {"example.com?a=1", "example.com/?a=1"},
    };
    for (const Case& c : cases) {
        // The case text is copied because FixURLParameters edits its argument in place.
        std::string url = c.url;
        pollwick::FixURLParameters(url);
        EXPECT_EQ(url, c.expected) << c.url;
    }
}

// Every trailing slash is removed, not just one, so "///" ends up empty.
TEST(SlashTest, StripTrailingSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h/", "http://h"}, {"http://h///", "http://h"}, {"///", ""}, {"", ""}, {"a/b", "a/b"}};
    for (const auto& [text, expected] : cases) {
        std::string value = text;
        pollwick::StripTrailingSlashes(value);
        EXPECT_EQ(value, expected) << text;
    }
}

// A slash is added only when the text doesn't already end in one, so "//" keeps two and empty text
// becomes "/".
TEST(SlashTest, AddTrailingSlash) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h", "http://h/"}, {"http://h/", "http://h/"}, {"", "/"}, {"//", "//"}};
    for (const auto& [text, expected] : cases) {
        std::string value = text;
        pollwick::AddTrailingSlash(value);
        EXPECT_EQ(value, expected) << text;
    }
}

TEST(GetTempFolderTest, IsTheUsersTemporaryFolder) {
    testsupport::IsolatedHome home;
    // The expected folder is the isolated home's TmpDir with exactly one slash appended.
    EXPECT_EQ(pollwick::GetTempFolder(), home.TmpDir().string() + "/");
}

TEST(CopyStringBetweenTest, Cases) {
    struct Case {
        const char* source;
        const char* start;
        const char* end;
        const char* expected;
    };
    // The result runs from just after the first start marker to the first end marker found after
    // it, and is empty when either marker is missing. For "[[x]]", "[" matches at 0, so the text
    // starts at 1, and the first "]" is at 3, which gives "[x".
    const Case cases[] = {
        {"<ver>1.2</ver>", "<ver>", "</ver>", "1.2"},
        {"<a>1</a><a>2</a>", "<a>", "</a>", "1"},
        {"<a></a>", "<a>", "</a>", ""},
        {"<a>1", "<a>", "</a>", ""},
        {"1</a>", "<a>", "</a>", ""},
        {"</a><a>x</a>", "<a>", "</a>", "x"},  // the end marker is searched after the start marker
        {"<A>x</A>", "<a>", "</a>", ""},       // exact case
        {"[[x]]", "[", "]", "[x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pollwick::copyStringBetween(c.source, c.start, c.end), c.expected) << c.source;
    }
}

class HexDumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        prefs_.LogFile = (home_.Root() / "log.txt").string();
        // Mask 1 lets through only messages whose mask includes bit 1, and the log lands inside
        // the private home.
        prefs_.DebugMask = 1;
        winutils::SetDebugLogPreferences(&prefs_);
    }
    // Detaching keeps later tests from logging through a pointer to this fixture's prefs_ after it
    // is destroyed.
    void TearDown() override { winutils::SetDebugLogPreferences(nullptr); }

    std::string dump(const std::string& bytes, uint32_t mask = 1) {
        // The log is removed first so the text read back holds only this dump.
        std::filesystem::remove(prefs_.LogFile);
        pollwick::DebugHexDump(mask, bytes.data(), bytes.size());
        return ReadFile(prefs_.LogFile);
    }

    testsupport::IsolatedHome home_;
    winutils::PreferencesHead prefs_;
};

TEST_F(HexDumpTest, ShortDumpIsOneLine) {
    // The five bytes take 15 columns; the 11 absent bytes take 3 each plus 1 for the gap after the
    // eighth, so the bar sits where a full row's does. The bytes 01 and 7f print as dots.
    EXPECT_EQ(dump("ab\x01\x7f~"), "61 62 01 7f 7e " + std::string(3 * 11 + 1, ' ') + " | ab..~\n");
}

TEST_F(HexDumpTest, FullRowIsFollowedByAnEmptyLine) {
    EXPECT_EQ(dump("0123456789abcdef"),
              "30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  | 0123456789abcdef\n\n");
}

// A full row is 8 bytes of "xx ", one extra space, 8 more, and a space, so the bar is at column 50
// on every data row. Both 16 and 17 bytes give two lines: one row plus an empty line, or two rows.
TEST_F(HexDumpTest, BarsLineUpForEveryRowLength) {
    for (size_t count = 1; count <= 40; ++count) {
        const std::string text = dump(std::string(count, 'z'));
        std::istringstream in(text);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        ASSERT_EQ(lines.size(), count / 16 + 1) << count;
        // The number of data rows is count/16 rounded up.
        for (size_t row = 0; row < count / 16 + (count % 16 ? 1 : 0); ++row) {
            EXPECT_EQ(lines[row].find('|'), 50u) << count << " row " << row;
        }
        EXPECT_EQ(lines.back().empty(), count % 16 == 0) << count;
    }
}

TEST_F(HexDumpTest, EmptyDataAndMaskFilter) {
    EXPECT_EQ(dump(""), "[0 length data]\n");
    // DebugMask is 1, so a message masked with 32 is not written at all.
    EXPECT_EQ(dump("abc", 32), "");  // 32 is not in the mask
}

TEST(ShellMoveFileTest, EmptyTargetOrMissingSourceFails) {
    testsupport::TempDir dir;
    WriteFile(dir / "a.bin", "data");
    // A failed move must leave the source where it was.
    EXPECT_FALSE(pollwick::ShellMoveFile((dir / "a.bin").string(), "", true, false));
    EXPECT_FALSE(pollwick::ShellMoveFile((dir / "missing").string(), (dir / "b.bin").string(), true, false));
    EXPECT_TRUE(fs::exists(dir / "a.bin"));
}

TEST(ShellMoveFileTest, MovesAndReplaces) {
    testsupport::TempDir dir;
    WriteFile(dir / "new.bin", "new");
    WriteFile(dir / "out" / "setup.bin", "old");
    std::string movedTo;
    // With the fourth argument false, the existing target is overwritten and movedTo reports the
    // target path.
    ASSERT_TRUE(pollwick::ShellMoveFile((dir / "new.bin").string(), (dir / "out" / "setup.bin").string(),
                                        true, false, &movedTo));
    EXPECT_EQ(movedTo, (dir / "out" / "setup.bin").string());
    EXPECT_EQ(ReadFile(dir / "out" / "setup.bin"), "new");
    EXPECT_FALSE(fs::exists(dir / "new.bin"));
}

TEST(ShellMoveFileTest, CollisionGivesAFreeName) {
    testsupport::TempDir dir;
    WriteFile(dir / "setup.bin", "old");
    WriteFile(dir / "setup (2).bin", "older");
    WriteFile(dir / "part", "new");
    std::string movedTo;
    // With the fourth argument true, the existing files are kept; "(2)" is taken, so the first
    // free name is "setup (3).bin".
    ASSERT_TRUE(
        pollwick::ShellMoveFile((dir / "part").string(), (dir / "setup.bin").string(), true, true, &movedTo));
    EXPECT_EQ(movedTo, (dir / "setup (3).bin").string());
    EXPECT_EQ(ReadFile(dir / "setup (3).bin"), "new");
    EXPECT_EQ(ReadFile(dir / "setup.bin"), "old");
    EXPECT_EQ(ReadFile(dir / "setup (2).bin"), "older");
}

TEST(ShellMoveFileTest, FolderTargetReceivesTheFile) {
    testsupport::TempDir dir;
    WriteFile(dir / "setup.bin", "x");
    fs::create_directories(dir / "dest");
    std::string movedTo;
    // An existing folder as target receives the file under its own name.
    ASSERT_TRUE(pollwick::ShellMoveFile((dir / "setup.bin").string(), (dir / "dest").string(), true, false,
                                        &movedTo));
    EXPECT_EQ(movedTo, (dir / "dest" / "setup.bin").string());
    EXPECT_EQ(ReadFile(dir / "dest" / "setup.bin"), "x");
}

// /dev/shm is normally a separate file system, where a plain rename across file systems fails, so
// this passes only if the data is copied and the source removed.
TEST(ShellMoveFileTest, MovesAcrossFileSystems) {
    if (!fs::is_directory("/dev/shm")) {
        GTEST_SKIP() << "no second file system at hand";
    }
    testsupport::TempDir dir;
    // The source name borrows the temp folder's name so that concurrent runs don't share a file.
    const fs::path source = fs::path("/dev/shm") / ("pollwick-move-" + dir.Path().filename().string());
    WriteFile(source, std::string(100000, 'q'));
    ASSERT_TRUE(pollwick::ShellMoveFile(source.string(), (dir / "moved.bin").string(), true, false));
    EXPECT_EQ(ReadFile(dir / "moved.bin"), std::string(100000, 'q'));
    EXPECT_FALSE(fs::exists(source));
}

}  // namespace
