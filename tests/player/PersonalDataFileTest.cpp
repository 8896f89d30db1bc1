/*
 * Tests how player::Configuration reads and writes the personal data file, a CRLF key=value text
 * holding show_donate, code_x and ten show_info counters. Each test gets an isolated home and an
 * empty program folder. The data folder's file wins, and the program folder's file is used only
 * while the data folder has none. A save made before any load leaves an existing file as it is.
 * The cases cover defaults, single-line parsing, repeated keys, overlong lines, byte-exact round
 * trips and a data file reached through a symbolic link.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "player/Configuration.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class PersonalDataFileTest : public ::testing::Test {
protected:
    // The file the player prefers, under the data home; the tests write it directly to stand in
    // for a user's file.
    fs::path LocalFile() const { return home_.DataHome() / "Strevio" / "Strevio.dat"; }

    testsupport::IsolatedHome home_;
    testsupport::TempDir programFolder_;
};

// The exact bytes a first save writes when nothing was loaded: show_donate 1, code_x 0 and every
// show_info counter 1, each line ending in CRLF.
const char* const kDefaultFile =
    ";\r\n; Strevio configuration file\r\n;\r\nshow_donate=1\r\ncode_x=0\r\n;\r\n"
    "show_info_00=1\r\nshow_info_01=1\r\nshow_info_02=1\r\nshow_info_03=1\r\nshow_info_04=1\r\n"
    "show_info_05=1\r\nshow_info_06=1\r\nshow_info_07=1\r\nshow_info_08=1\r\nshow_info_09=1\r\n;\r\n";

TEST_F(PersonalDataFileTest, NoFileAnywhereKeepsDefaultsAndFirstSaveWritesTheFormat) {
    player::Configuration config(programFolder_.Path());
    config.LoadPersonalConfigFile();
    EXPECT_EQ(config.show_donate, 1);
    EXPECT_EQ(config.code_x, 0);
    // Loading creates the Strevio folder even when it finds no file, but it creates no file there.
    EXPECT_TRUE(fs::is_directory(home_.DataHome() / "Strevio"));
    EXPECT_FALSE(fs::exists(LocalFile()));

    config.SavePersonalConfigFile();
    EXPECT_EQ(ReadFile(LocalFile()), kDefaultFile);
    // Nothing but the data file is left in its folder.
    int entries = 0;
    // Exactly one entry shows that saving leaves no temporary or backup file beside the data file.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(home_.DataHome() / "Strevio")) {
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(PersonalDataFileTest, CountersSurviveARoundTripByteExact) {
    {
        player::Configuration config(programFolder_.Path());
        config.LoadPersonalConfigFile();
        config.code_x += 5;
        config.show_info[0] = 0;
        // Negative counters are kept, and the file must hold "show_info_09=-7".
        config.show_info[9] = -7;
        config.SavePersonalConfigFile();
    }
    const std::string saved = ReadFile(LocalFile());
    EXPECT_NE(saved.find("code_x=5\r\n"), std::string::npos);
    EXPECT_NE(saved.find("show_info_00=0\r\n"), std::string::npos);
    EXPECT_NE(saved.find("show_info_09=-7\r\n"), std::string::npos);

    player::Configuration again(programFolder_.Path());
    again.LoadPersonalConfigFile();
    EXPECT_EQ(again.code_x, 5);
    EXPECT_EQ(again.show_info[0], 0);
    EXPECT_EQ(again.show_info[9], -7);
    EXPECT_EQ(again.show_donate, 1);
    again.SavePersonalConfigFile();
    // Saving an unchanged loaded file reproduces the earlier save byte for byte.
    EXPECT_EQ(ReadFile(LocalFile()), saved);
}

TEST_F(PersonalDataFileTest, FileInTheProgramFolderIsUsedWhileNoneIsInTheDataFolder) {
    const fs::path programFile = programFolder_ / "Strevio.dat";
    // The file is read with LF-only endings, yet the save below writes CRLF.
    WriteFile(programFile, "code_x=12\n");
    player::Configuration config(programFolder_.Path());
    EXPECT_EQ(config.getDataFile(), programFile.string());
    config.LoadPersonalConfigFile();
    EXPECT_EQ(config.code_x, 12);
    config.code_x = 13;
    config.SavePersonalConfigFile();
    EXPECT_NE(ReadFile(programFile).find("code_x=13\r\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(LocalFile()));

    // Once the data folder holds one, that one wins.
    WriteFile(LocalFile(), "code_x=40\n");
    // getDataFile looks again on each call, so the same Configuration switches to the newly
    // written local file.
    EXPECT_EQ(config.getDataFile(), LocalFile().string());
}

// One line of input, with show_donate, code_x and show_info[3] as expected after loading it; every
// other notice must stay at 1.
struct LineCase {
    const char* line;
    int32_t show_donate;
    int32_t code_x;
    int32_t info3;
};

// Lets gtest show a failing case by its line.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class PersonalDataLineTest : public PersonalDataFileTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PersonalDataLineTest, ReadsTheLine) {
    const LineCase& c = GetParam();
    WriteFile(LocalFile(), std::string(c.line) + "\r\n");
    player::Configuration config(programFolder_.Path());
    config.LoadPersonalConfigFile();
    EXPECT_EQ(config.show_donate, c.show_donate) << c.line;
    EXPECT_EQ(config.code_x, c.code_x) << c.line;
    EXPECT_EQ(config.show_info[3], c.info3) << c.line;
    for (size_t i = 0; i < config.show_info.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(config.show_info[i], 1) << c.line << " changed notice " << i;
        }
    }
}

// Worked cases: text after ";" is dropped, and leading spaces and trailing junk around a number
// are ignored ("  -42xyz" gives -42). 99999999999 is clamped to 2147483647. A key must start the
// line with its exact case, and indices outside 00 to 09 change nothing.
INSTANTIATE_TEST_SUITE_P(
    Lines, PersonalDataLineTest,
    ::testing::Values(LineCase{"show_donate=0;do not show", 0, 0, 1}, LineCase{"show_info_03=5", 1, 0, 5},
                      LineCase{"show_info_3=5", 1, 0, 0}, LineCase{"show_info_12=0", 1, 0, 1},
                      LineCase{"show_info_-1=0", 1, 0, 1}, LineCase{"show_info_0", 1, 0, 1},
                      LineCase{"code_x=abc", 1, 0, 1}, LineCase{"code_x=  -42xyz", 1, -42, 1},
                      LineCase{"Code_x=9", 1, 0, 1}, LineCase{" code_x=9", 1, 0, 1},
                      LineCase{"#code_x=9", 1, 0, 1}, LineCase{"code_x=99999999999", 1, 2147483647, 1}));

TEST_F(PersonalDataFileTest, LastOfARepeatedKeyWinsAndLongLinesAreSplit) {
    // show_donate reads 7 with the x's ignored. The "code_x=3" placed 3000 bytes in is not read as
    // a key, so code_x keeps 2, the last of its two earlier lines.
    const std::string longLine = "show_donate=7" + std::string(3000, 'x') + "code_x=3";
    WriteFile(LocalFile(), "code_x=1\ncode_x=2\n" + longLine + "\n");
    player::Configuration config(programFolder_.Path());
    config.LoadPersonalConfigFile();
    EXPECT_EQ(config.show_donate, 7);
    EXPECT_EQ(config.code_x, 2);
}

}  // namespace

namespace {

TEST_F(PersonalDataFileTest, FileThatWasNotReadIsNeverReplacedByDefaults) {
    const std::string stored = "code_x=77\r\n";
    WriteFile(LocalFile(), stored);
    // Constructed but not loaded.
    player::Configuration config(programFolder_.Path());
    // Saving before the file was read would put the defaults over the user's counters.
    config.SavePersonalConfigFile();
    EXPECT_EQ(ReadFile(LocalFile()), stored);

    config.LoadPersonalConfigFile();
    config.SavePersonalConfigFile();
    EXPECT_NE(ReadFile(LocalFile()).find("code_x=77\r\n"), std::string::npos);
}

}  // namespace

namespace {

// A data file kept elsewhere (dotfiles in a repository) and linked in: the counters are read through the
// link, the link stays, and the file it names gets the new counters, also when it does not exist yet.
TEST_F(PersonalDataFileTest, ALinkedFileStaysALinkAndItsTargetGetsTheCounters) {
    // Each round runs once with an existing target and once with a dangling link.
    for (const bool targetExists : {true, false}) {
        SCOPED_TRACE(targetExists ? "the target exists" : "the link dangles");
        const fs::path real = home_.Root() / "dotfiles" / "Strevio.dat";
        // Resolved from the link's own folder, this relative text reaches the dotfiles folder
        // under the home root.
        const fs::path linkText = fs::path("..") / ".." / "dotfiles" / "Strevio.dat";
        fs::create_directories(real.parent_path());
        fs::create_directories(LocalFile().parent_path());
        // Both are removed so each round starts from nothing.
        fs::remove(real);
        fs::remove(LocalFile());
        if (targetExists) {
            WriteFile(real, "code_x=30\r\n");
        }
        fs::create_symlink(linkText, LocalFile());

        player::Configuration config(programFolder_.Path());
        EXPECT_EQ(config.getDataFile(), LocalFile().string());
        config.LoadPersonalConfigFile();
        EXPECT_EQ(config.code_x, targetExists ? 30 : 0);
        config.code_x += 1;
        config.SavePersonalConfigFile();

        EXPECT_TRUE(fs::is_symlink(LocalFile()));
        // The save wrote through the link and kept the link's relative text unchanged.
        EXPECT_EQ(fs::read_symlink(LocalFile()), linkText);
        EXPECT_NE(ReadFile(real).find(targetExists ? "code_x=31\r\n" : "code_x=1\r\n"), std::string::npos)
            << ReadFile(real);
        // Nothing is left beside the link or the file.
        EXPECT_EQ(std::distance(fs::directory_iterator(LocalFile().parent_path()), fs::directory_iterator()), 1);
        // No temporary file is left beside the target either.
        EXPECT_EQ(std::distance(fs::directory_iterator(real.parent_path()), fs::directory_iterator()), 1);
    }
}

}  // namespace
