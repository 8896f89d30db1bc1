/*
 * Tests the platform folder lookups against a throwaway home. The fixture builds an isolated root
 * and points HOME at a "home" folder under it, so every expected path is derived from that root.
 * Application-data folders follow the XDG base-folder variables, and user folders come from
 * user-dirs.dirs in the config home, with fixed names under HOME as the fallback. The remaining
 * tests check the shell folder id mapping, and the paths, modes and owners of the temporary,
 * private and program folders. Each lookup is called after the environment or file it depends on
 * has been changed.
 */
#include "platform/SpecialFolders.h"

#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::SpecialFolder;
using platform::SpecialFolderPath;
using testsupport::ScopedEnv;

class SpecialFolders : public testing::Test {
protected:
    // HOME can be set from home_ here only because home_ is declared before homeVar_, and members
    // are built in declaration order; swapping the two fields would read home_.Root() before home_
    // exists.
    SpecialFolders() : homeVar_("HOME", (home_.Root() / "home").string()) {}

    // Mirrors the value given to HOME, so expected paths match what the lookups build from HOME.
    fs::path Home() const { return home_.Root() / "home"; }
    // Writes into the isolated config home; the test at the end of this group shows this is the
    // folder the lookup reads while XDG_CONFIG_HOME points at it.
    void WriteUserDirs(const std::string& content) const {
        testsupport::WriteFile(home_.ConfigHome() / "user-dirs.dirs", content);
    }

    testsupport::IsolatedHome home_;
    ScopedEnv homeVar_;
};

// The config home maps to ApplicationData and the data home to LocalApplicationData. A trailing
// slash in the variable is dropped: "/somewhere/config/" must compare equal to
// "/somewhere/config", and std::filesystem paths with and without a trailing slash are not equal.
TEST_F(SpecialFolders, ApplicationDataFollowTheBaseFolderVariables) {
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::ApplicationData), home_.ConfigHome());
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::LocalApplicationData), home_.DataHome());

    ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config/");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::ApplicationData), fs::path("/somewhere/config"));
}

// Unset (empty optional), relative ("rel/dir") and empty values are all treated alike: each falls
// back to $HOME/.config and $HOME/.local/share.
TEST_F(SpecialFolders, UnsetOrRelativeBaseFolderVariablesFallBackUnderHome) {
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>("rel/dir"),
          std::optional<std::string>("")}) {
        ScopedEnv config("XDG_CONFIG_HOME", value);
        ScopedEnv data("XDG_DATA_HOME", value);
        EXPECT_EQ(SpecialFolderPath(SpecialFolder::ApplicationData), Home() / ".config");
        EXPECT_EQ(SpecialFolderPath(SpecialFolder::LocalApplicationData), Home() / ".local/share");
    }
}

// Traced cases: "$HOME/" expands only as a whole word followed by a slash, so "$HOME/" gives home
// and "$HOMEWORK/x" falls back. Comments, blank lines and leading spaces are skipped. Escaped
// quotes are unescaped, and the later of two assignments wins. Unquoted or relative values, a
// near-miss key name, another key and an empty file all give the default "Videos".
TEST_F(SpecialFolders, UserFoldersComeFromTheUserDirsFile) {
    struct Case {
        const char* content;
        fs::path videos;
    };
    const fs::path home = Home();
    const std::vector<Case> cases = {
        {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home / "Filme"},
        {"# comment\n\n  XDG_VIDEOS_DIR=\"/data/clips/\"\n", "/data/clips"},
        {"XDG_VIDEOS_DIR=\"$HOME/My \\\"Clips\\\"\"\n", home / "My \"Clips\""},
        {"XDG_VIDEOS_DIR=\"$HOME/\"\n", home},
        {"XDG_VIDEOS_DIR=\"$HOME/A\"\nXDG_VIDEOS_DIR=\"$HOME/B\"\n", home / "B"},
        {"XDG_VIDEOS_DIR=\"Videos relative\"\n", home / "Videos"},
        {"XDG_VIDEOS_DIR=$HOME/unquoted\n", home / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOMEWORK/x\"\n", home / "Videos"},
        {"XDG_VIDEOS_DIRS=\"/other\"\n", home / "Videos"},
        {"XDG_MUSIC_DIR=\"$HOME/Musik\"\n", home / "Videos"},
        {"", home / "Videos"},
    };
    for (const auto& c : cases) {
        // Each case overwrites the whole file, so no case sees an earlier one, and the result
        // changing per case shows the file is read again on every lookup.
        WriteUserDirs(c.content);
        EXPECT_EQ(SpecialFolderPath(SpecialFolder::Videos), c.videos) << c.content;
    }
}

TEST_F(SpecialFolders, EachUserFolderReadsItsOwnKey) {
    WriteUserDirs(
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Desktop), Home() / "Schreibtisch");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Documents), Home() / "Dokumente");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Videos), Home() / "Videos");
}

TEST_F(SpecialFolders, WithoutTheUserDirsFileTheUsualNamesUnderHomeAreUsed) {
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Desktop), Home() / "Desktop");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Documents), Home() / "Documents");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Videos), Home() / "Videos");
}

// Two files are written, one in the isolated config home and one in $HOME/.config. Unsetting
// XDG_CONFIG_HOME switches the lookup to the $HOME/.config fallback, which holds "Wrong".
TEST_F(SpecialFolders, TheUserDirsFileIsReadFromXdgConfigHome) {
    testsupport::WriteFile(Home() / ".config" / "user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Wrong\"\n");
    WriteUserDirs("XDG_DESKTOP_DIR=\"$HOME/Right\"\n");
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Desktop), Home() / "Right");
    ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    EXPECT_EQ(SpecialFolderPath(SpecialFolder::Desktop), Home() / "Wrong");
}

// Only the five listed ids give a folder. The other ids tried, including negative, zero and large
// values, give an empty result.
TEST_F(SpecialFolders, ShellFolderIdsMapOnlyToFoldersThatExistHere) {
    EXPECT_EQ(platform::SpecialFolderFromId(5), SpecialFolder::Documents);
    EXPECT_EQ(platform::SpecialFolderFromId(14), SpecialFolder::Videos);
    EXPECT_EQ(platform::SpecialFolderFromId(16), SpecialFolder::Desktop);
    EXPECT_EQ(platform::SpecialFolderFromId(26), SpecialFolder::ApplicationData);
    EXPECT_EQ(platform::SpecialFolderFromId(28), SpecialFolder::LocalApplicationData);
    for (int other : {-1, 0, 6, 8, 17, 19, 27, 1000}) {
        EXPECT_FALSE(platform::SpecialFolderFromId(other)) << other;
    }
}

TEST_F(SpecialFolders, TheTemporaryFolderIsTmpdir) {
    EXPECT_EQ(platform::TemporaryFolder(), home_.TmpDir());
    // A relative TMPDIR is not used. The fallback is a per-user folder under /tmp, named with the
    // effective user id, which is created with mode 0700 and owned by that user.
    ScopedEnv relative("TMPDIR", "relative/tmp");
    auto fallback = platform::TemporaryFolder();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, fs::path("/tmp") / ("strevio-" + std::to_string(geteuid())));
    struct stat info {};
    // lstat checks the path entry itself, so a symbolic link left at the fallback path would not
    // pass as the folder it points to.
    ASSERT_EQ(lstat(fallback->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
}

// A missing folder is created with mode 0700, and an existing 0700 folder is accepted. A
// group-readable folder is refused with permission_denied. A symbolic link (even to a private
// folder), a regular file, and a child whose parent is missing are all refused, so parents are not
// created.
TEST_F(SpecialFolders, APrivateFolderIsMadeClosedAndForeignOnesAreRefused) {
    const fs::path root = home_.Root();
    std::error_code error;
    ASSERT_TRUE(platform::EnsurePrivateFolder(root / "fresh", error)) << error.message();
    struct stat info {};
    ASSERT_EQ(stat((root / "fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(platform::EnsurePrivateFolder(root / "fresh", error)) << "an existing private folder is fine";

    fs::create_directory(root / "open");
    fs::permissions(root / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    EXPECT_FALSE(platform::EnsurePrivateFolder(root / "open", error));
    EXPECT_EQ(error, std::errc::permission_denied);

    fs::create_directory_symlink(root / "fresh", root / "link");
    EXPECT_FALSE(platform::EnsurePrivateFolder(root / "link", error));

    testsupport::WriteFile(root / "file", "x");
    EXPECT_FALSE(platform::EnsurePrivateFolder(root / "file", error));

    EXPECT_FALSE(platform::EnsurePrivateFolder(root / "missing" / "child", error));
}

// The folder is absolute and holds the platform_tests binary, so it is the folder of the running
// test executable.
TEST_F(SpecialFolders, TheProgramFolderHoldsTheRunningProgram) {
    auto folder = platform::ProgramFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(folder->is_absolute());
    EXPECT_TRUE(fs::exists(*folder / "platform_tests"));
}

}  // namespace
