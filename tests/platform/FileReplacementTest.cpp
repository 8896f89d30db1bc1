// Replacing a user-data file whole: through every kind of link the link stays as it was and the file at
// its end gets the new content, in its own folder, with its mode kept; what cannot be followed or
// replaced is reported and changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/FileReplacement.h"
#include "tests/platform/LinkLayouts.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using linklayouts::Layout;
using linklayouts::LayoutCase;
using testsupport::ReadFile;

mode_t ModeOf(const fs::path& file) {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Each link is still a link holding the same text.
void ExpectLinksKept(const Layout& layout) {
    for (const auto& [link, text] : layout.links) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(link, ec), text) << link;
    }
}

class FileReplacementThroughLinks : public testing::TestWithParam<LayoutCase> {};

TEST_P(FileReplacementThroughLinks, TheLinksStayAndTheirFileHoldsTheNewContent) {
    testsupport::TempDir dir;
    const Layout layout = GetParam().make(dir.Path(), "data.cfg", "old\n");

    // The file behind the links is the real one, also where it does not exist yet.
    std::error_code ec;
    const fs::path behind = platform::FileBehindLinks(layout.written, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::is_symlink(behind)) << behind;
    EXPECT_EQ(behind.filename(), layout.real.filename());
    EXPECT_TRUE(fs::equivalent(behind.parent_path(), layout.real.parent_path())) << behind;

    platform::ReplaceOptions options;
    options.newFileMode = 0604;
    for (const std::string content : {"first\n", "second, longer than the first\n"}) {
        const platform::ReplacedFile replaced = platform::ReplaceFileContents(layout.written, content, options);
        ASSERT_TRUE(replaced) << replaced.error;
        EXPECT_EQ(ReadFile(layout.real), content);
        EXPECT_EQ(ReadFile(layout.written), content);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.real)));
        ExpectLinksKept(layout);
        // A file that was there keeps its mode; a new one gets the one asked for.
        EXPECT_EQ(ModeOf(layout.real), layout.hadContent ? 0640u : 0604u);
        EXPECT_TRUE(linklayouts::Temporaries(dir.Path()).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, FileReplacementThroughLinks, testing::ValuesIn(linklayouts::Layouts()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(FileReplacementTest, WhatCannotBeFollowedOrReplacedIsReportedAndChangesNothing) {
    struct Case {
        const char* label;
        const char* linkText;       // the link home/data.cfg holds
        const char* expectedError;  // a part of the error
    };
    const std::vector<Case> cases = {
        {"a loop of links", "loop", "Too many levels of symbolic links"},
        {"a dangling link into a folder that does not exist", "../nowhere/data.cfg",
         "cannot create a temporary file"},
        {"a link to a folder", "../folder", "cannot replace the file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        const fs::path home = dir.Path() / "home";
        testsupport::WriteFile(dir.Path() / "folder" / "inside", "kept\n");
        fs::create_directories(home);
        fs::create_symlink("data.cfg", home / "loop");
        fs::create_symlink(c.linkText, home / "data.cfg");

        const platform::ReplacedFile replaced = platform::ReplaceFileContents(home / "data.cfg", "new\n");
        EXPECT_FALSE(replaced);
        EXPECT_NE(replaced.error.find(c.expectedError), std::string::npos) << replaced.error;
        EXPECT_TRUE(fs::is_symlink(home / "data.cfg"));
        EXPECT_EQ(fs::read_symlink(home / "data.cfg"), c.linkText);
        EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
        EXPECT_EQ(ReadFile(dir.Path() / "folder" / "inside"), "kept\n");
        EXPECT_TRUE(linklayouts::Temporaries(dir.Path()).empty());
    }
}

TEST(FileReplacementTest, AReadOnlyFileIsLeftAloneWhenAsked) {
    testsupport::TempDir dir;
    const fs::path real = dir.Path() / "dotfiles" / "data.cfg";
    testsupport::WriteFile(real, "protected\n");
    ::chmod(real.c_str(), 0444);
    fs::create_symlink(real, dir.Path() / "data.cfg");

    platform::ReplaceOptions options;
    options.keepReadOnlyFile = true;
    const platform::ReplacedFile refused = platform::ReplaceFileContents(dir.Path() / "data.cfg", "x\n", options);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.error, "the file is read-only");
    EXPECT_EQ(ReadFile(real), "protected\n");

    // Without the request the file is replaced like any other, keeping its mode.
    ASSERT_TRUE(platform::ReplaceFileContents(dir.Path() / "data.cfg", "x\n"));
    EXPECT_EQ(ReadFile(real), "x\n");
    EXPECT_EQ(ModeOf(real), 0444u);
    EXPECT_TRUE(fs::is_symlink(dir.Path() / "data.cfg"));
}

}  // namespace
