// The known file types, the wished and foreign association lists in the registry store, the first-run
// rule, the ownership test and the run of the association setter.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/Processes.h"
#include "platform/Registry.h"
#include "player/Configuration.h"
#include "player/Regext.h"
#include "tests/player/ScratchDesktop.h"
#include "tests/player/SetterFolder.h"
#include "tests/support/TestEnv.h"

namespace {

using player::Configuration;

// Gives the value names under key, or an empty list when the key cannot be opened, which is also
// how a missing key shows. Every list here stores membership as a name with integer value 1. The
// order compared below is the order GetValueNames returns.
std::vector<std::string> ListKey(const char* key) {
    platform::TRegistry reg;
    if (!reg.OpenKeyReadOnly(key)) {
        return {};
    }
    std::vector<std::string> names = reg.GetValueNames();
    for (const std::string& name : names) {
        EXPECT_EQ(reg.ReadInteger(name), 1) << name;
    }
    return names;
}

// Opens the key, creating it if needed, and writes each name as 1; an empty names list leaves an
// empty key. The ASSERT in this void helper ends only the helper, not the calling test.
void StoreList(const char* key, const std::vector<std::string>& names) {
    platform::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(key, true));
    for (const std::string& name : names) {
        reg.WriteInteger(name, 1);
    }
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class AssociationsTest : public ::testing::Test {
protected:
    // Gives the extension's type to an application as the user's default.
    void GiveType(const std::string& type, const std::string& id) {
        desktop_.InstallApplication(id, type + ";");
        defaults_ += type + "=" + id + ";\n";
        testsupport::WriteFile(desktop_.MimeAppsList(), "[Default Applications]\n" + defaults_);
    }

    playertest::ScratchDesktop desktop_;
    std::string defaults_;
};

TEST_F(AssociationsTest, KnownTableHoldsEightySevenAssociableTypesAndIsStoredAtEveryStart) {
    // A stale ".OLD" entry is stored first, so the final comparison shows the constructor replaces
    // the key's contents rather than adding to them.
    StoreList(player::kCanAssociateKey, {".OLD"});
    Configuration config;
    const auto& known = config.KnownExtensions();
    ASSERT_EQ(known.size(), 87u);
    struct Row {
        size_t index;
        const char* ext;
        const char* description;
    };
    const Row rows[] = {
        {0, ".3G2", "Video file for 3G CDMA2000 multimedia services"},
        {11, ".APE", "Audio file in Monkey's Audio format"},
        {13, ".AU", "Sun Microsystems Audio File"},
        {42, ".MP4", "Video file that uses MPEG-4 compression"},
        {76, ".VQF", "Nippon Telegraph & Telephone Co. TwinVQ Audio File"},
        {86, ".YOP", "Psygnosis Game Video File"},
    };
    // Spot checks by index pin the table's order as well as its contents.
    for (const Row& row : rows) {
        EXPECT_EQ(known[row.index].Extension, row.ext);
        EXPECT_EQ(known[row.index].description, row.description);
    }
    std::vector<std::string> expected;
    for (const auto& k : known) {
        EXPECT_TRUE(k.canAssociate) << k.Extension;
        expected.push_back(k.Extension);
    }
    // Rewritten in table order, without what the key held before.
    EXPECT_EQ(ListKey(player::kCanAssociateKey), expected);
}

// The start's rewrite of the list replaces the store's file only when the list differs from what the key
// holds; a replacement gives the file a new inode.
TEST_F(AssociationsTest, StartRewritesTheKnownListOnlyWhenTheStoreHoldsAnother) {
    // A rewrite that replaces the hive file gives it a new inode, so equal inodes before and after
    // mean no rewrite took place. A failed stat is recorded, and the zero-initialised inode is
    // returned.
    const auto hiveInode = [] {
        struct stat st {};
        EXPECT_EQ(::stat(platform::HivePath(platform::HKEY_CURRENT_USER).c_str(), &st), 0);
        return st.st_ino;
    };
    { Configuration first; }
    const std::vector<std::string> written = ListKey(player::kCanAssociateKey);
    ASSERT_EQ(written.size(), 87u);
    const ino_t before = hiveInode();
    { Configuration second; }
    EXPECT_EQ(hiveInode(), before);
    EXPECT_EQ(ListKey(player::kCanAssociateKey), written);

    // Storing ".OLD" itself rewrites the hive, so withExtra is read afterwards; this way only the
    // third start's replacement is measured.
    StoreList(player::kCanAssociateKey, {".OLD"});
    const ino_t withExtra = hiveInode();
    { Configuration third; }
    EXPECT_NE(hiveInode(), withExtra);
    EXPECT_EQ(ListKey(player::kCanAssociateKey), written);
}

// Answer 1 means no extension, no default application or no known type. Answer 0 means the
// player's own entry is the default, with the group matched regardless of letter case. Answer 2
// means another program's. With no dot and no group, "MKV" plus "file" matches mkvfile.desktop and
// gives 0. "MP4" plus "file" does not match the player's entry, so MP4 counts as another program's
// here.
TEST_F(AssociationsTest, ExtensionOwnershipAnswers) {
    GiveType("video/mp4", "strevio.desktop");
    GiveType("video/x-msvideo", "otherplayer.desktop");
    GiveType("video/x-matroska", "mkvfile.desktop");
    struct Case {
        const char* ext;
        const char* group;
        int answer;
    };
    const Case cases[] = {
        {"", "Strevio", 1},          // no extension
        {".MOV", "Strevio.MOV", 1},  // no default application
        {".NUT", "Strevio.NUT", 1},  // no known type
        {".MP4", "Strevio.MP4", 0},  // ours
        {".MP4", "strevio.mp4", 0},  // ours, other letter case
        {".AVI", "Strevio.AVI", 2},  // another program's
        {"MKV", "", 0},              // no dot, no group: the bare name and "file"
        {"MP4", "", 2},
    };
    for (const Case& c : cases) {
        player::TRegExt regExt(c.ext, c.group);
        EXPECT_EQ(regExt.CheckExtension(), c.answer) << c.ext << " " << c.group;
    }
    Configuration config;
    // Only the answer-2 case counts as used by another. A type with no default (.MOV) is not.
    EXPECT_TRUE(config.CheckAssociationUsedByOther(".AVI"));
    EXPECT_FALSE(config.CheckAssociationUsedByOther(".MP4"));
    EXPECT_FALSE(config.CheckAssociationUsedByOther(".MOV"));
}

TEST_F(AssociationsTest, FirstStartWishesEveryTypeThatNoOtherProgramOwns) {
    GiveType("video/x-msvideo", "otherplayer.desktop");
    GiveType("video/mp4", "strevio.desktop");
    Configuration config;
    config.LoadPreferences();

    EXPECT_TRUE(config.associationsPending);
    EXPECT_FALSE(config.Preferences.FirstRun);
    const std::vector<std::string>& wished = config.AssociatedFileTypes.Items();
    // .AVI and .DIVX files are both video/x-msvideo to the desktop.
    EXPECT_EQ(wished.size(), 85u);
    EXPECT_TRUE(Contains(wished, ".MKV"));
    EXPECT_TRUE(Contains(wished, ".MP4"));
    EXPECT_FALSE(Contains(wished, ".AVI"));
    EXPECT_TRUE(std::is_sorted(wished.begin(), wished.end()));
    const std::vector<std::string> others{".AVI", ".DIVX"};
    EXPECT_EQ(config.NotAssociatedFileTypes.Items(), others);
    EXPECT_EQ(ListKey(player::kAssociatedKey), wished);
    EXPECT_EQ(ListKey(player::kNotAssociatedKey), others);

    // FirstRun reaches the store with the next save, and the next start keeps the list.
    config.SavePreferences();
    // The saved FirstRun of 0 makes this start read the stored list instead of rebuilding it, so
    // nothing is pending.
    Configuration next;
    next.LoadPreferences();
    EXPECT_FALSE(next.associationsPending);
    EXPECT_EQ(next.AssociatedFileTypes.Items(), wished);
}

// The program's start puts the first run's lists off: the load neither reads the desktop's types nor writes
// the store, and finishing them later gives what the load would have given; once only.
TEST_F(AssociationsTest, FirstRunListsPutOffAreBuiltWhenFinished) {
    GiveType("video/x-msvideo", "otherplayer.desktop");
    Configuration config;
    // The true argument defers the first-run work: FirstRun stays set, the lists stay empty, and
    // neither store key is created.
    config.LoadPreferences(true);
    EXPECT_FALSE(config.associationsPending);
    EXPECT_TRUE(config.Preferences.FirstRun);
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 0);
    platform::TRegistry reg;
    EXPECT_FALSE(reg.KeyExists(player::kAssociatedKey));
    EXPECT_FALSE(reg.KeyExists(player::kNotAssociatedKey));

    // Finishing does what the plain load would have done: 85 wished, the two foreign types
    // refused, and both keys written.
    config.FinishFirstRunAssociations();
    EXPECT_TRUE(config.associationsPending);
    EXPECT_FALSE(config.Preferences.FirstRun);
    const std::vector<std::string> others{".AVI", ".DIVX"};
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 85);
    EXPECT_EQ(config.NotAssociatedFileTypes.Items(), others);
    EXPECT_EQ(ListKey(player::kAssociatedKey), config.AssociatedFileTypes.Items());
    EXPECT_EQ(ListKey(player::kNotAssociatedKey), others);

    // Finished twice, or after a start that had a list, nothing changes.
    config.AssociatedFileTypes.Delete(config.AssociatedFileTypes.IndexOf(".MKV"));
    // FirstRun is already cleared, so this second finish rebuilds nothing, and the .MKV removal
    // above survives (85 − 1 = 84).
    config.FinishFirstRunAssociations();
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 84);
    // The save stores FirstRun as 0 and the 84-item list, so the next deferred start has nothing
    // to finish.
    config.SavePreferences();
    Configuration next;
    next.LoadPreferences(true);
    next.FinishFirstRunAssociations();
    EXPECT_FALSE(next.associationsPending);
    EXPECT_EQ(next.AssociatedFileTypes.Items(), config.AssociatedFileTypes.Items());
}

TEST_F(AssociationsTest, LaterStartReadsTheListAndChecksNoOwnership) {
    {
        platform::TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(player::kPreferencesKey, true));
        reg.WriteInteger("FirstRun", 0);
    }
    StoreList(player::kAssociatedKey, {".MP4", ".AVI"});
    GiveType("video/x-msvideo", "otherplayer.desktop");
    Configuration config;
    config.LoadPreferences();
    EXPECT_FALSE(config.associationsPending);
    // The stored order (.MP4, .AVI) comes back sorted. .AVI stays although another program owns
    // it, because a later start checks no ownership and creates no refused list.
    EXPECT_EQ(config.AssociatedFileTypes.Items(), (std::vector<std::string>{".AVI", ".MP4"}));
    EXPECT_EQ(config.NotAssociatedFileTypes.Count(), 0);
    platform::TRegistry reg;
    EXPECT_FALSE(reg.KeyExists(player::kNotAssociatedKey));
}

// FirstRun is never written, so this counts as a first run. The empty list key is rebuilt to all
// 87 types, since no other program owns any type here.
TEST_F(AssociationsTest, FirstRunWithAnEmptiedListRebuildsIt) {
    StoreList(player::kAssociatedKey, {});
    Configuration config;
    config.LoadPreferences();
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 87);
    EXPECT_TRUE(config.associationsPending);
}

TEST_F(AssociationsTest, RemovingAWishIgnoresLetterCase) {
    Configuration config;
    config.LoadPreferences();
    // ".mp4" removes the stored ".MP4", and the second call finds nothing left to remove: 87 − 1 =
    // 86.
    EXPECT_TRUE(config.RemoveAssociated(".mp4"));
    EXPECT_FALSE(config.RemoveAssociated(".MP4"));
    EXPECT_EQ(config.AssociatedFileTypes.IndexOf(".MP4"), -1);
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 86);
}

// An unreadable hive yields no list and nothing pending, and the save must leave the file's bytes
// untouched rather than write the list over them.
TEST_F(AssociationsTest, AStoreThatCannotBeReadIsNotReplacedByTheList) {
    const auto hivePath = platform::HivePath(platform::HKEY_CURRENT_USER);
    const std::string broken = "this is not a registry file\n[unclosed\n";
    testsupport::WriteFile(hivePath, broken);
    Configuration config;
    config.LoadPreferences();
    EXPECT_EQ(config.AssociatedFileTypes.Count(), 0);
    EXPECT_FALSE(config.associationsPending);
    config.SavePreferences();
    EXPECT_EQ(testsupport::ReadFile(hivePath), broken);
}

class SetterRunTest : public AssociationsTest {
protected:
    // FirstRun is 0 and three wishes are stored, so the load reads them as they are. config_ is
    // declared after setter_, so setter_.path() exists when config_ is built, and both exist
    // before this body runs.
    SetterRunTest() {
        platform::TRegistry reg;
        EXPECT_TRUE(reg.OpenKey(player::kPreferencesKey, true));
        reg.WriteInteger("FirstRun", 0);
        reg.CloseKey();
        StoreList(player::kAssociatedKey, {".AVI", ".MKV", ".MP4"});
        config_.LoadPreferences();
    }
    playertest::SetterFolder setter_;
    Configuration config_{setter_.path()};
};

TEST_F(SetterRunTest, SetterThatTakesEveryWishSucceeds) {
    // The save is needed because the setter reads the wishes from the store, not from this object;
    // the run record shows it saw only .AVI and .MP4.
    config_.RemoveAssociated(".MKV");
    config_.SavePreferences();
    EXPECT_TRUE(config_.SetFileAssociations());
    const auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    // Started without arguments, and it found the wishes just saved.
    EXPECT_EQ(runs[0][0], "args=");
    EXPECT_EQ(runs[0][2], "wishes=.AVI,.MP4");
    EXPECT_EQ(config_.AssociatedFileTypes.Items(), (std::vector<std::string>{".AVI", ".MP4"}));
}

TEST_F(SetterRunTest, SetterThatTakesOnlySomeWishesFailsAndItsListStays) {
    // The setter drops .MKV, so only some wishes take; the call fails and the list shrinks to what
    // took. With "clear" nothing takes, and the list becomes empty.
    setter_.SetAction("drop:.MKV");
    EXPECT_FALSE(config_.SetFileAssociations());
    EXPECT_EQ(config_.AssociatedFileTypes.Items(), (std::vector<std::string>{".AVI", ".MP4"}));
    setter_.SetAction("clear");
    EXPECT_FALSE(config_.SetFileAssociations());
    EXPECT_EQ(config_.AssociatedFileTypes.Count(), 0);
}

TEST_F(SetterRunTest, DebugMaskMakesItADebugRun) {
    // A nonzero DebugMask starts the setter with -debug instead of no arguments.
    config_.Preferences.DebugMask = 1;
    EXPECT_TRUE(config_.SetFileAssociations());
    config_.Preferences.DebugMask = 0;
    const auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][0], "args=-debug");
}

TEST_F(SetterRunTest, MissingSetterFailsAndEmptiesOnlyTheList) {
    // This folder has no setter, so the run fails. Only the in-memory list is emptied, and the
    // store keeps its three entries.
    Configuration elsewhere{testsupport::TempDir().Path()};
    elsewhere.LoadPreferences();
    ASSERT_EQ(elsewhere.AssociatedFileTypes.Count(), 3);
    EXPECT_FALSE(elsewhere.SetFileAssociations());
    EXPECT_EQ(elsewhere.AssociatedFileTypes.Count(), 0);
    EXPECT_EQ(ListKey(player::kAssociatedKey), (std::vector<std::string>{".AVI", ".MKV", ".MP4"}));
}

// The real association setter, in the build's player folder beside strevio, against the test's desktop.
class SetterProgramTest : public AssociationsTest {
protected:
    // Adds a comment line and an [Added Associations] section on top of the two defaults, so the
    // file holds user content the setter must keep; before_ is its exact text.
    SetterProgramTest() {
        GiveType("video/x-msvideo", "otherplayer.desktop");
        GiveType("text/plain", "editor.desktop");
        testsupport::WriteFile(desktop_.MimeAppsList(), "# the user's own\n[Default Applications]\n" + defaults_ +
                                                            "\n[Added Associations]\nimage/png=viewer.desktop;\n");
        before_ = testsupport::ReadFile(desktop_.MimeAppsList());
    }
    // Runs the player program in a setup mode; its exit code.
    int RunPlayer(const std::string& mode) {
        // The offscreen platform lets the player start without a display.
        testsupport::ScopedEnv qt("QT_QPA_PLATFORM", "offscreen");
        int exitCode = -1;
        // When the program cannot be run at all, RunAndWait fails and exitCode stays −1.
        EXPECT_TRUE(platform::RunAndWait({STREVIO_PROGRAM, mode}, exitCode));
        return exitCode;
    }
    std::string EntryText() const { return testsupport::ReadFile(desktop_.Applications() / "strevio.desktop"); }

    // The desktop entry's Exec and Icon lines are expected to point into this folder.
    std::filesystem::path playerFolder_ = std::filesystem::path(STREVIO_PROGRAM).parent_path();
    std::string before_;
};

TEST_F(SetterProgramTest, InstallMakesTheDesktopOpenWhatTookWithThePlayer) {
    ASSERT_EQ(RunPlayer("-install"), 0);
    EXPECT_EQ(desktop_.QueryDefault("video/x-matroska"), "strevio.desktop");
    // Another program's type before the first run stays that program's.
    EXPECT_EQ(desktop_.QueryDefault("video/x-msvideo"), "otherplayer.desktop");
    EXPECT_EQ(ListKey(player::kNotAssociatedKey), (std::vector<std::string>{".AVI", ".DIVX"}));
    // The list names exactly what took: every known type but those two, each now opened with the player,
    // also those the MIME database had no type for.
    const std::vector<std::string> associated = ListKey(player::kAssociatedKey);
    EXPECT_EQ(associated.size(), 85u);
    EXPECT_FALSE(Contains(associated, ".AVI"));
    struct Case {
        const char* ext;
        const char* type;
    };
    const Case cases[] = {
        {".MKV", "video/x-matroska"}, {".MP3", "audio/mpeg"}, {".OGG", "audio/ogg"},
        {".OGG", "video/ogg"},        {".MPG", "video/mpeg"}, {".NUT", "application/x-strevio-nut"},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(Contains(associated, c.ext)) << c.ext;
        EXPECT_EQ(desktop_.QueryDefault(c.type), "strevio.desktop") << c.type;
    }
    // Every line of the user's file is still there, in its order.
    const std::vector<std::string> now = playertest::Lines(testsupport::ReadFile(desktop_.MimeAppsList()));
    // found is one past the last matched line, and each line of before_ is searched only from
    // there. Lines must keep their relative order, though new lines may fall between them; for
    // example, matches at indices 0 and 3 set found to 1 and then 4.
    size_t found = 0;
    for (const std::string& line : playertest::Lines(before_)) {
        const auto at = std::find(now.begin() + static_cast<long>(found), now.end(), line);
        ASSERT_NE(at, now.end()) << line;
        found = static_cast<size_t>(at - now.begin()) + 1;
    }
    const std::string entry = EntryText();
    EXPECT_NE(entry.find("\nExec=" + (playerFolder_ / "strevio").string() + " %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=" + (playerFolder_ / "strevio.svg").string() + "\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("video/x-matroska;"), std::string::npos);
    // The entry does not claim video/x-msvideo, because another program owned it before the first
    // run.
    EXPECT_EQ(entry.find("video/x-msvideo"), std::string::npos);
}

TEST_F(SetterProgramTest, UninstallRestoresTheDefaultsAsTheyWereBeforeInstall) {
    ASSERT_EQ(RunPlayer("-install"), 0);
    ASSERT_NE(testsupport::ReadFile(desktop_.MimeAppsList()), before_);
    ASSERT_EQ(RunPlayer("-uninstall"), 0);
    // Uninstall restores the defaults file byte for byte, removes the entry and the MIME package,
    // and leaves the other program's default in place.
    EXPECT_EQ(testsupport::ReadFile(desktop_.MimeAppsList()), before_);
    EXPECT_FALSE(std::filesystem::exists(desktop_.Applications() / "strevio.desktop"));
    EXPECT_FALSE(std::filesystem::exists(desktop_.home().DataHome() / "mime" / "packages" / "strevio.xml"));
    EXPECT_EQ(desktop_.QueryDefault("video/x-msvideo"), "otherplayer.desktop");
}

TEST_F(SetterProgramTest, AReadOnlyDefaultsFileFailsTheRunAndIsLeftAlone) {
    ::chmod(desktop_.MimeAppsList().c_str(), 0444);
    EXPECT_NE(RunPlayer("-install"), 0);
    EXPECT_EQ(testsupport::ReadFile(desktop_.MimeAppsList()), before_);
    EXPECT_TRUE(ListKey(player::kAssociatedKey).empty());
}

TEST_F(SetterProgramTest, TypesNoLongerWishedLoseOnlyThePlayer) {
    Configuration config{playerFolder_};
    config.LoadPreferences();
    config.SavePreferences();
    ASSERT_TRUE(config.SetFileAssociations());
    // The user then gives .MKV files to another program as well, behind the player, and unticks .MKV.
    std::string text = testsupport::ReadFile(desktop_.MimeAppsList());
    const std::string ours = "video/x-matroska=strevio.desktop;";
    ASSERT_NE(text.find(ours), std::string::npos);
    // The other program is added after the player on the same default line.
    text.replace(text.find(ours), ours.size(), ours + "otherplayer.desktop;");
    testsupport::WriteFile(desktop_.MimeAppsList(), text);
    config.RemoveAssociated(".MKV");
    config.SavePreferences();
    // Unticking .MKV removes only the player from that line. The other program becomes the
    // default, and the player's entry stops claiming the type.
    EXPECT_TRUE(config.SetFileAssociations());
    EXPECT_EQ(config.AssociatedFileTypes.IndexOf(".MKV"), -1);
    EXPECT_NE(testsupport::ReadFile(desktop_.MimeAppsList()).find("\nvideo/x-matroska=otherplayer.desktop;\n"),
              std::string::npos);
    EXPECT_EQ(desktop_.QueryDefault("video/x-matroska"), "otherplayer.desktop");
    EXPECT_EQ(EntryText().find("video/x-matroska;"), std::string::npos);
}

TEST_F(SetterProgramTest, DebugMaskMakesTheSetterWriteItsLog) {
    const auto log = desktop_.home().DataHome() / "Strevio" / "setup-log.txt";
    Configuration config{playerFolder_};
    config.LoadPreferences();
    config.SavePreferences();
    // Without DebugMask the setter writes no log. With it, the log reports 85 of 85, the first
    // run's wishes after .AVI and .DIVX were left out.
    EXPECT_TRUE(config.SetFileAssociations());
    EXPECT_FALSE(std::filesystem::exists(log));
    config.Preferences.DebugMask = 1;
    EXPECT_TRUE(config.SetFileAssociations());
    config.Preferences.DebugMask = 0;
    EXPECT_NE(testsupport::ReadFile(log).find("StrevioSetupFileAssociations: 85 of 85 wishes took"),
              std::string::npos)
        << testsupport::ReadFile(log);
}

// Every file under folder (links not followed), relative to it; folders count only when empty.
std::set<std::string> Contents(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::set<std::string> paths;
    std::error_code ec;
    // The error code stops the walk instead of throwing. A missing folder therefore gives an empty
    // set, which is why the next test checks the folder's absence separately.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
        // Empty folders are listed too, so an empty folder left behind makes the set differ.
        if (!it->is_directory() || fs::is_empty(it->path())) {
            paths.insert(fs::relative(it->path(), folder).string());
        }
    }
    return paths;
}

// Installing and then uninstalling gives the user's desktop folders back as they were: the MIME cache
// made for the player's own types, the desktop's cache of entries and a defaults file made for the
// player go with it, while another program's files and caches stay, without the player in them.
class InstallAndUninstallTest : public AssociationsTest {
protected:
    // Runs the player offscreen in the given mode and returns its exit code, as in
    // SetterProgramTest.
    int RunPlayer(const std::string& mode) {
        testsupport::ScopedEnv qt("QT_QPA_PLATFORM", "offscreen");
        int exitCode = -1;
        EXPECT_TRUE(platform::RunAndWait({STREVIO_PROGRAM, mode}, exitCode));
        return exitCode;
    }
    std::filesystem::path Mime() const { return desktop_.home().DataHome() / "mime"; }
};

TEST_F(InstallAndUninstallTest, AnEmptyDesktopGetsNoFileOfThePlayersBack) {
    ASSERT_EQ(RunPlayer("-install"), 0);
    ASSERT_TRUE(std::filesystem::exists(Mime() / "mime.cache"));
    ASSERT_TRUE(std::filesystem::exists(desktop_.Applications() / "strevio.desktop"));
    ASSERT_TRUE(std::filesystem::exists(desktop_.MimeAppsList()));
    ASSERT_EQ(RunPlayer("-uninstall"), 0);
    // Uninstalling from an empty desktop removes the caches, the entry and the defaults file,
    // along with the folders that held them.
    EXPECT_EQ(Contents(Mime()), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(Mime()));
    EXPECT_FALSE(std::filesystem::exists(desktop_.Applications()));
    EXPECT_FALSE(std::filesystem::exists(desktop_.MimeAppsList()));
}

TEST_F(InstallAndUninstallTest, AnotherProgramsTypesAndEntryStayWithoutThePlayer) {
    GiveType("text/plain", "editor.desktop");
    testsupport::WriteFile(Mime() / "packages" / "other.xml",
                           "<?xml version=\"1.0\"?>\n"
                           "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                           "  <mime-type type=\"application/x-other\">\n"
                           "    <glob pattern=\"*.other\"/>\n"
                           "  </mime-type>\n"
                           "</mime-info>\n");
    int exitCode = -1;
    // Both caches are built with the real tools before the snapshot, so the snapshot already holds
    // the files those tools make. The comparison after uninstall then checks that the caches are
    // rebuilt without the player, not deleted.
    ASSERT_TRUE(platform::RunAndWait({"update-mime-database", Mime().string()}, exitCode));
    ASSERT_TRUE(
        platform::RunAndWait({"update-desktop-database", desktop_.Applications().string()}, exitCode));
    const std::set<std::string> mimeBefore = Contents(Mime());
    const std::set<std::string> applicationsBefore = Contents(desktop_.Applications());
    const std::string defaultsBefore = testsupport::ReadFile(desktop_.MimeAppsList());

    ASSERT_EQ(RunPlayer("-install"), 0);
    ASSERT_NE(testsupport::ReadFile(Mime() / "globs2").find("application/x-strevio-"), std::string::npos);
    ASSERT_EQ(RunPlayer("-uninstall"), 0);
    // The same set of files is left, globs2 keeps the other program's glob with no trace of the
    // player, and the defaults file is unchanged.
    EXPECT_EQ(Contents(Mime()), mimeBefore);
    EXPECT_EQ(testsupport::ReadFile(Mime() / "globs2").find("x-strevio"), std::string::npos);
    EXPECT_NE(testsupport::ReadFile(Mime() / "globs2").find("application/x-other:*.other"),
              std::string::npos);
    EXPECT_EQ(Contents(desktop_.Applications()), applicationsBefore);
    EXPECT_EQ(testsupport::ReadFile(desktop_.Applications() / "mimeinfo.cache").find("strevio"),
              std::string::npos);
    EXPECT_EQ(testsupport::ReadFile(desktop_.MimeAppsList()), defaultsBefore);
}

}  // namespace
