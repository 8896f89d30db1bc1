// The registry as its callers use it: keys and typed values in the hive files, names without regard to
// case, read-only keys, deletion, files that cannot be read, and several processes at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/RegistryTestTools.h"
#include "platform/Registry.h"
#include "tests/support/TestEnv.h"

namespace {

using registrytest::Utf16Le;

namespace fs = std::filesystem;
using platform::ERegistryException;
using platform::HKEY_CLASSES_ROOT;
using platform::HKEY_CURRENT_USER;
using platform::TRegDataType;
using platform::TRegistry;
using testing::ElementsAre;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Builds the path a hive file is expected at: "registry/<root name>.reg" under the isolated home's
// config folder. The default name gives the current-user hive, so tests can compare it with
// platform::HivePath or read and write the file directly.
fs::path HiveFile(const testsupport::IsolatedHome& home, const char* name = "HKEY_CURRENT_USER") {
    return home.ConfigHome() / "registry" / (std::string(name) + ".reg");
}

// Collects the entries of folder whose file name starts with prefix; rfind(prefix, 0) == 0 matches
// only at position 0. With the error_code overload, a missing or unreadable folder gives an empty
// list instead of an exception, so callers checking for leftover ".bad-" or ".tmp-" files see
// none.
std::vector<fs::path> FilesStartingWith(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Runs `body` in a child process and returns the child's id; the child exits with body's result.
pid_t Spawn(const std::function<int()>& body) {
    // fork returns 0 in the child, the child's id in the parent, and -1 when it fails, which is
    // why callers assert the result is positive.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 3 is kept only when body throws, so an exception in the child shows up as exit code 3,
        // apart from the 0, 4, 5 and 6 the child bodies below return themselves.
        int rc = 3;
        try {
            rc = body();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child: %s\n", e.what());
        }
        ::_exit(rc);
    }
    // Only the parent reaches this line, because the child always leaves through _exit and never
    // returns into the test.
    return pid;
}

// The child's exit code, or -1 when it did not end in time (it is killed then) or did not exit normally.
int WaitChild(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child still runs, so this polls every 5 ms until
    // the child ends or the deadline passes.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Past the limit, the child is killed and then reaped with a blocking wait, so no zombie
        // is left behind before -1 is returned.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child ended by a signal, such as the SIGKILL the kill test sends, also gives -1 here, just
    // like a timeout.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hive path follows XDG_CONFIG_HOME while it is usable, and falls back to HOME/.config when it
// is empty or relative.
TEST(RegistryTest, HiveFilesLiveInTheConfigFolder) {
    testsupport::IsolatedHome home;
    EXPECT_EQ(platform::HivePath(HKEY_CURRENT_USER), HiveFile(home));
    EXPECT_EQ(platform::HivePath(HKEY_CLASSES_ROOT), HiveFile(home, "HKEY_CLASSES_ROOT"));

    // HOME is pointed at the isolated root, so the fallback path lands inside this test's own
    // folder.
    testsupport::ScopedEnv home2("HOME", home.Root().string());
    for (const char* unusable : {"", "relative/config"}) {
        testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::string(unusable));
        EXPECT_EQ(platform::HivePath(HKEY_CURRENT_USER),
                  home.Root() / ".config" / "registry" / "HKEY_CURRENT_USER.reg");
    }
}

TEST(RegistryTest, StoresTypedValuesThatAnotherObjectReadsBack) {
    testsupport::IsolatedHome home;
    {
        // A default-constructed registry starts at the current-user root.
        TRegistry reg;
        EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
        ASSERT_TRUE(reg.OpenKey("Software\\Korvanta\\Strevio\\Preferences", true));
        reg.WriteInteger("Volume", 127);
        reg.WriteInteger("Negative", -2);
        reg.WriteString("Name", "Grüße \"x\"");
        // The empty name is the key's default value, which the file stores as @.
        reg.WriteString("", "default");
    }
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Korvanta\\Strevio\\Preferences"));
    EXPECT_EQ(reg.ReadInteger("Volume"), 127);
    EXPECT_EQ(reg.ReadInteger("Negative"), -2);
    EXPECT_EQ(reg.ReadString("Name"), "Grüße \"x\"");
    EXPECT_EQ(reg.ReadString(""), "default");
    // Value names come back in the order they were first written, not sorted.
    EXPECT_THAT(reg.GetValueNames(), ElementsAre("Volume", "Negative", "Name", ""));

    // The file must start with the REGEDIT4 header. A dword is written as eight hex digits of the
    // 32-bit two's complement, so 127 becomes 0000007f and -2 becomes fffffffe. Quotes inside
    // strings are escaped with a backslash, and non-ASCII text is written unchanged.
    const std::string text = ReadFile(HiveFile(home));
    EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\Software\\Korvanta\\Strevio\\Preferences]\n"
                        "\"Volume\"=dword:0000007f\n"
                        "\"Negative\"=dword:fffffffe\n"
                        "\"Name\"=\"Grüße \\\"x\\\"\"\n"
                        "@=\"default\"\n"),
              std::string::npos)
        << text;
    // Only the owner may read and write the hive file, which is mode 0600.
    EXPECT_EQ(fs::status(HiveFile(home)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// Each root key has a file of its own, and switching roots switches files.
TEST(RegistryTest, TheTwoHivesAreSeparate) {
    testsupport::IsolatedHome home;
    TRegistry reg(HKEY_CLASSES_ROOT);
    // A leading backslash makes the path absolute, here meaning the key directly under the classes
    // root.
    ASSERT_TRUE(reg.OpenKey("\\.mp4", true));
    reg.WriteString("", "Strevio.MP4");
    EXPECT_NE(
        ReadFile(HiveFile(home, "HKEY_CLASSES_ROOT")).find("[HKEY_CLASSES_ROOT\\.mp4]\n@=\"Strevio.MP4\"\n"),
        std::string::npos);

    // Changing the root resets the current key to the root itself, so CurrentPath becomes empty.
    reg.SetRootKey(HKEY_CURRENT_USER);
    EXPECT_EQ(reg.CurrentPath(), "");
    EXPECT_FALSE(reg.KeyExists("\\.mp4"));
    reg.SetRootKey(HKEY_CLASSES_ROOT);
    // The lookup ignores case, so ".MP4" finds the ".mp4" key written above.
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\.MP4"));
    EXPECT_EQ(reg.ReadString(""), "Strevio.MP4");
}

TEST(RegistryTest, OpeningAMissingKeyWithoutCreatingFails) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    // A failed open, a failed read-only open and a KeyExists on an empty registry only look at the
    // hive and must not create the file.
    EXPECT_FALSE(reg.OpenKey("Software\\Missing", false));
    EXPECT_FALSE(reg.OpenKeyReadOnly("Software\\Missing"));
    EXPECT_FALSE(reg.KeyExists("Software"));
    EXPECT_FALSE(fs::exists(HiveFile(home)));  // looking creates nothing
    // A control character in a key name makes the open fail even with create set, and nothing is
    // written.
    EXPECT_FALSE(reg.OpenKey(std::string("Bad\x01Name"), true));
    EXPECT_FALSE(fs::exists(HiveFile(home)));
}

TEST(RegistryTest, ReadValueNamesListsAKeysValuesOrNoneAndWritesNothing) {
    testsupport::IsolatedHome home;
    // The free function ReadValueNames answers with an empty list for a missing key and, like
    // other lookups, creates no file.
    EXPECT_TRUE(platform::ReadValueNames(HKEY_CURRENT_USER, "Software\\Missing").empty());
    EXPECT_FALSE(fs::exists(HiveFile(home)));
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("Software\\List", true));
        reg.WriteInteger("MP4", 1);
        reg.WriteString("", "default");
        reg.WriteInteger("avi", 1);
    }
    const std::string before = ReadFile(HiveFile(home));
    // The key path matches without regard to case, and names come back in write order with the
    // default value in its place. The byte comparison afterwards proves the call left the file as
    // it was.
    EXPECT_THAT(platform::ReadValueNames(HKEY_CURRENT_USER, "software\\list"), ElementsAre("MP4", "", "avi"));
    EXPECT_TRUE(platform::ReadValueNames(HKEY_CLASSES_ROOT, "Software\\List").empty());
    EXPECT_EQ(ReadFile(HiveFile(home)), before);
}

TEST(RegistryTest, PathsAreRelativeToTheOpenKeyOrAbsolute) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    // A path without a leading backslash is relative to the open key, so the second OpenKey goes
    // one level deeper under Software.
    ASSERT_TRUE(reg.OpenKey("Software", true));
    ASSERT_TRUE(reg.OpenKey("Korvanta\\Strevio", true));
    EXPECT_EQ(reg.CurrentPath(), "Software\\Korvanta\\Strevio");
    EXPECT_TRUE(reg.KeyExists("\\Software\\Korvanta"));
    EXPECT_FALSE(reg.KeyExists("Korvanta"));  // relative: Software\Korvanta\Strevio\Korvanta

    // The trailing backslash is dropped, so the current path reads "Other" and not "Other\".
    ASSERT_TRUE(reg.OpenKey("\\Other\\", true));
    EXPECT_EQ(reg.CurrentPath(), "Other");
    reg.WriteInteger("x", 1);
    // "\\" opens the root itself, and GetKeyNames then lists the top-level keys in the order they
    // were created.
    ASSERT_TRUE(reg.OpenKey("\\", false));
    EXPECT_EQ(reg.CurrentPath(), "");
    EXPECT_THAT(reg.GetKeyNames(), ElementsAre("Software", "Other"));

    // CloseKey returns to the root, so the relative paths below resolve from there, and the root
    // has no value "x".
    reg.CloseKey();
    EXPECT_TRUE(reg.KeyExists("Software\\Korvanta\\Strevio"));
    EXPECT_FALSE(reg.ValueExists("x"));
    ASSERT_TRUE(reg.OpenKey("Other", false));
    EXPECT_TRUE(reg.ValueExists("x"));
}

TEST(RegistryTest, NamesIgnoreCaseAndKeepTheFirstSpelling) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Korvanta", true));
    reg.WriteInteger("Volume", 1);
    // Writing "VOLUME" replaces the value of "Volume" but keeps the first spelling as its name, as
    // the list below shows.
    reg.WriteInteger("VOLUME", 2);
    reg.WriteString("Größe", "a");
    reg.WriteString("GRÖSSE", "b");  // not the same name: ß does not fold to ss
    // "gröSSE" matches "GRÖSSE" because ö and Ö fold to the same letter, so "c" replaces "b".
    reg.WriteString("gröSSE", "c");
    EXPECT_THAT(reg.GetValueNames(), ElementsAre("Volume", "Größe", "GRÖSSE"));
    EXPECT_EQ(reg.ReadInteger("volume"), 2);
    EXPECT_EQ(reg.ReadString("GRÖSSE"), "c");
    EXPECT_TRUE(reg.ValueExists("vOlUmE"));

    // Both opens reach the same existing key. CurrentPath echoes the last spelling used, while the
    // stored key names keep the first spelling, as the GetKeyNames checks below show.
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\KORVANTA\\Strevio", true));
    ASSERT_TRUE(reg.OpenKey("\\software\\korvanta\\STREVIO", true));
    EXPECT_EQ(reg.CurrentPath(), "software\\korvanta\\STREVIO");  // as the caller spelled it
    ASSERT_TRUE(reg.OpenKey("\\software", false));
    EXPECT_THAT(reg.GetKeyNames(), ElementsAre("Korvanta"));
    ASSERT_TRUE(reg.OpenKey("korvanta", false));
    EXPECT_THAT(reg.GetKeyNames(), ElementsAre("Strevio"));
    // DeleteValue also matches without regard to case.
    EXPECT_TRUE(reg.DeleteValue("VOLUME"));
    EXPECT_FALSE(reg.ValueExists("Volume"));
}

TEST(RegistryTest, ReadingTheWrongTypeRaises) {
    testsupport::IsolatedHome home;
    // The hand-written hive holds one value of each kind: a string, a dword, hex binary, hex(2)
    // expandable string and hex(7) multi-string.
    WriteFile(HiveFile(home),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\T]\n\"Text\"=\"12\"\n\"Number\"=dword:0000000c\n"
              "\"Blob\"=hex:01,02\n\"Expand\"=hex(2):25,00\n\"Multi\"=hex(7):00,00\n");
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("T"));
    // No conversion happens between types: the text "12" is not read as an integer, and a dword is
    // not read as a string.
    EXPECT_THROW(reg.ReadInteger("Text"), ERegistryException);
    EXPECT_THROW(reg.ReadString("Number"), ERegistryException);
    // A missing value makes ReadInteger throw, while ReadString returns an empty string for the
    // same case.
    EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
    EXPECT_EQ(reg.ReadString("Missing"), "");
    for (const char* other : {"Blob", "Expand", "Multi"}) {
        EXPECT_THROW(reg.ReadString(other), ERegistryException) << other;
        EXPECT_THROW(reg.ReadInteger(other), ERegistryException) << other;
    }
    EXPECT_EQ(reg.GetDataType("Text"), TRegDataType::rdString);
    EXPECT_EQ(reg.GetDataType("number"), TRegDataType::rdInteger);
    EXPECT_EQ(reg.GetDataType("Blob"), TRegDataType::rdBinary);
    EXPECT_EQ(reg.GetDataType("Expand"), TRegDataType::rdExpandString);
    // hex(7) has no type of its own here and reports rdUnknown, the same as a value that does not
    // exist.
    EXPECT_EQ(reg.GetDataType("Multi"), TRegDataType::rdUnknown);
    EXPECT_EQ(reg.GetDataType("Missing"), TRegDataType::rdUnknown);
    try {
        reg.ReadInteger("Text");
    } catch (const ERegistryException& e) {
        // The exception message names the value in quotes.
        EXPECT_STREQ(e.what(), "Invalid data type for 'Text'");
    }
}

TEST(RegistryTest, WritingChangesTheType) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("T", true));
    reg.WriteString("v", "text");
    // Writing under another spelling of "v" replaces both the data and the type, and one entry
    // named "v" remains.
    reg.WriteInteger("V", 5);
    EXPECT_EQ(reg.GetDataType("v"), TRegDataType::rdInteger);
    EXPECT_EQ(reg.ReadInteger("v"), 5);
    EXPECT_THAT(reg.GetValueNames(), ElementsAre("v"));
}

TEST(RegistryTest, AReadOnlyKeyRefusesChanges) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    // The subkey "Sub" exists so the read-only DeleteKey below has something real to refuse.
    ASSERT_TRUE(reg.OpenKey("Software\\Orvissa\\DisabledExts\\Sub", true));
    ASSERT_TRUE(reg.OpenKey("\\Software\\Orvissa\\DisabledExts", false));
    reg.WriteInteger("mp4", 0);
    const std::string before = ReadFile(HiveFile(home));

    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Orvissa\\DisabledExts"));
    EXPECT_EQ(reg.ReadInteger("mp4"), 0);
    // Writes on a read-only key throw, while DeleteValue and DeleteKey only return false. In both
    // cases the file bytes stay as they were.
    EXPECT_THROW(reg.WriteInteger("mkv", 0), ERegistryException);
    EXPECT_THROW(reg.WriteString("mkv", ""), ERegistryException);
    EXPECT_FALSE(reg.DeleteValue("mp4"));
    EXPECT_FALSE(reg.DeleteKey("Sub"));
    EXPECT_EQ(ReadFile(HiveFile(home)), before);

    // Opening the same key normally makes it writable again.
    ASSERT_TRUE(reg.OpenKey("", false));
    reg.WriteInteger("mkv", 0);
    EXPECT_THAT(reg.GetValueNames(), ElementsAre("mp4", "mkv"));
}

TEST(RegistryTest, DeleteKeyRemovesEverythingBelowIt) {
    testsupport::IsolatedHome home;
    TRegistry reg;
    const std::string prefs = "\\Software\\Korvanta\\Strevio\\Preferences";
    for (const char* list : {"AssociatedFileTypes", "NotAssociatedFileTypes", "CanAssociateToFileTypes"}) {
        // Each of the three lists gets a nested "Deeper" key holding a value, so deleting a list
        // must remove a whole subtree.
        ASSERT_TRUE(reg.OpenKey(prefs + "\\" + list + "\\Deeper", true));
        reg.WriteInteger(".MP4", 1);
    }
    ASSERT_TRUE(reg.OpenKey("\\Software\\Keep", true));
    reg.WriteInteger("x", 1);

    ASSERT_TRUE(reg.OpenKey(prefs, false));
    EXPECT_TRUE(reg.HasSubKeys());
    // The lowercase name finds the key, and the whole subtree under it goes away. A second delete
    // of the same key then returns false.
    EXPECT_TRUE(reg.DeleteKey("associatedfiletypes"));
    EXPECT_THAT(reg.GetKeyNames(), ElementsAre("NotAssociatedFileTypes", "CanAssociateToFileTypes"));
    EXPECT_FALSE(reg.DeleteKey("AssociatedFileTypes"));

    reg.CloseKey();
    // After CloseKey the path is relative to the root. Deleting it removes every key below it,
    // while its sibling "Keep" stays.
    EXPECT_TRUE(reg.DeleteKey("Software\\Korvanta"));
    EXPECT_FALSE(reg.KeyExists(prefs + "\\CanAssociateToFileTypes\\Deeper"));
    EXPECT_FALSE(reg.KeyExists("Software\\Korvanta"));
    EXPECT_TRUE(reg.KeyExists("Software\\Keep"));
    // Neither "\\" nor an empty path may delete the root itself.
    EXPECT_FALSE(reg.DeleteKey("\\"));
    EXPECT_FALSE(reg.DeleteKey(""));
    // After the deletions, no line of the file mentions the removed branch at all.
    EXPECT_EQ(ReadFile(HiveFile(home)).find("Korvanta"), std::string::npos);
}

TEST(RegistryTest, AWriteDoesNotBringBackAKeyDeletedMeanwhile) {
    testsupport::IsolatedHome home;
    TRegistry first;
    TRegistry second;
    // Both objects share one hive file. The key first has open is deleted through second, so
    // first's write must throw instead of recreating the key.
    ASSERT_TRUE(first.OpenKey("Software\\Gone", true));
    ASSERT_TRUE(second.DeleteKey("Software\\Gone"));
    EXPECT_THROW(first.WriteInteger("x", 1), ERegistryException);
    EXPECT_FALSE(second.KeyExists("Software\\Gone"));
    EXPECT_FALSE(first.ValueExists("x"));
    EXPECT_EQ(first.ReadString("x"), "");
}

TEST(RegistryTest, ReadsSeeChangesMadeElsewhere) {
    testsupport::IsolatedHome home;
    TRegistry reader;
    TRegistry writer;
    ASSERT_TRUE(writer.OpenKey("K", true));
    writer.WriteInteger("n", 1);
    // The reader needs no reopen: each read picks up what the writer saved in between.
    ASSERT_TRUE(reader.OpenKeyReadOnly("K"));
    EXPECT_EQ(reader.ReadInteger("n"), 1);
    writer.WriteInteger("n", 2);
    EXPECT_EQ(reader.ReadInteger("n"), 2);

    // Also an edit made in place by hand, which keeps the file's identity.
    WriteFile(HiveFile(home), "REGEDIT4\n\n[HKEY_CURRENT_USER\\K]\n\"n\"=dword:00000003\n\"m\"=\"new\"\n");
    // Even a hand edit made through WriteFile is noticed on the next read.
    EXPECT_EQ(reader.ReadInteger("n"), 3);
    EXPECT_EQ(reader.ReadString("m"), "new");
}

TEST(RegistryTest, ValuesOfOtherTypesAndCommentsSurviveChanges) {
    testsupport::IsolatedHome home;
    const std::string kept =
        "; hand-written note\n"
        "\n[HKEY_CURRENT_USER\\Software]\n"
        "\n[HKEY_CURRENT_USER\\Software\\Other]\n"
        "\"Blob\"=hex:01,02,03,\\\n"
        "  04,05\n"
        "; about Path\n"
        "\"Path\"=hex(2):25,00,00\n";
    // The hive holds a comment line, an empty key section, a hex value continued over two lines
    // with a backslash, and a comment between values.
    WriteFile(HiveFile(home), "REGEDIT4\n" + kept);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Other", true));
    reg.WriteInteger("Added", 1);
    // The new value goes at the end of its key's section, followed by a blank line, and every
    // other byte stays as it was.
    EXPECT_EQ(ReadFile(HiveFile(home)), "REGEDIT4\n" + kept + "\"Added\"=dword:00000001\n\n");
    EXPECT_TRUE(reg.DeleteValue("Blob"));
    // Deleting "Blob" leaves the comment and the hex(2) value in place, and the remaining names
    // keep their order.
    EXPECT_THAT(reg.GetValueNames(), ElementsAre("Path", "Added"));
}

// Every value of the hive, as "Key\Path|Name" -> "type:data", read through TRegistry.
std::map<std::string, std::string> AllValues() {
    // The walk is depth-first, using a stack of key paths that starts with the root's empty path.
    std::map<std::string, std::string> values;
    TRegistry reg;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string key = pending.back();
        pending.pop_back();
        // The leading backslash makes each open absolute, whichever key the object opened before.
        if (!reg.OpenKeyReadOnly("\\" + key)) {
            ADD_FAILURE() << "cannot open " << key;
            continue;
        }
        for (const std::string& name : reg.GetValueNames()) {
            const TRegDataType type = reg.GetDataType(name);
            // Integers are shown in decimal, so the file's dword:0000007f appears as "dword:127".
            // Every type other than integer and string is reduced to "other".
            values[key + "|" + name] = type == TRegDataType::rdInteger  ? "dword:" + std::to_string(reg.ReadInteger(name))
                                       : type == TRegDataType::rdString ? "text:" + reg.ReadString(name)
                                                                        : "other";
        }
        for (const std::string& sub : reg.GetKeyNames()) {
            pending.push_back(key.empty() ? sub : key + "\\" + sub);
        }
    }
    return values;
}

// One hand-made form of a hive file, together with what the test below must find before and after
// writing to it.
struct HiveVariant {
    // The label names the variant in SCOPED_TRACE output.
    const char* label;
    std::string text;            // the file as the user left it
    std::vector<std::string> lines;  // lines that must come back byte for byte
    std::map<std::string, std::string> values;  // values that must be read before and after
    // When set, the rewritten file must still start with the FF FE byte order mark. Otherwise it
    // must start with the same first eight bytes as the original text.
    bool utf16 = false;
};

// The values every variant's body holds, keyed and formatted the way AllValues reports them.
const std::map<std::string, std::string> kSettings = {
    {"Software\\Korvanta\\Strevio\\Preferences|Volume", "dword:127"},
    {"Software\\Korvanta\\Strevio\\Preferences|Skin", "text:dark"},
    {"Software\\Orvissa\\Pollwick|LastCheck", "text:2026-12-01"},
};

std::vector<HiveVariant> HiveVariants() {
    const std::string prefs = "[HKEY_CURRENT_USER\\Software\\Korvanta\\Strevio\\Preferences]";
    const std::string poll = "[HKEY_CURRENT_USER\\Software\\Orvissa\\Pollwick]";
    // The lambda merges extra with kSettings. map::insert skips names already in extra, so extra
    // wins on a clash.
    const auto with = [](std::map<std::string, std::string> extra) {
        extra.insert(kSettings.begin(), kSettings.end());
        return extra;
    };
    // The lambda builds both key sections using the line ending eol, with the line odd placed
    // between Volume and Skin, so each variant can slip in its unusual line.
    const auto body = [&](const std::string& eol, const std::string& odd) {
        return prefs + eol + "\"Volume\"=dword:0000007f" + eol + odd + "\"Skin\"=\"dark\"" + eol + eol + poll + eol +
               "\"LastCheck\"=\"2026-12-01\"" + eol + eol;
    };
    const std::string v5 = "Windows Registry Editor Version 5.00\r\n\r\n";
    // The variants cover blanks around "=", a trailing comment, the version 5 header with CRLF,
    // UTF-16 with a BOM, CR-only line endings, a key deletion line, unreadable lines inside a key,
    // and a file cut off inside a string. Each lists the lines that must survive a write
    // unchanged.
    return {
        {"HandEditedBlanksAroundEquals", "REGEDIT4\n\n" + body("\n", "\"Volume2\" = dword:00000001\n"),
         {"\"Volume2\" = dword:00000001", "\"Volume\"=dword:0000007f"},
         with({{"Software\\Korvanta\\Strevio\\Preferences|Volume2", "dword:1"}})},
        {"TrailingComment", "REGEDIT4\n\n" + body("\n", "\"Mute\"=dword:00000000 ; muted at night\n"),
         {"\"Mute\"=dword:00000000 ; muted at night"},
         with({{"Software\\Korvanta\\Strevio\\Preferences|Mute", "dword:0"}})},
        {"Version5Header", v5 + body("\r\n", ""), {"Windows Registry Editor Version 5.00\r\n", "\"Skin\"=\"dark\"\r\n"},
         kSettings},
        {"Utf16LittleEndianWithBom", "\xFF\xFE" + Utf16Le(v5 + body("\r\n", "\"Blob\"=hex:01,02\r\n")),
         {Utf16Le("\"Blob\"=hex:01,02\r\n"), Utf16Le("\"LastCheck\"=\"2026-12-01\"\r\n")},
         with({{"Software\\Korvanta\\Strevio\\Preferences|Blob", "other"}}), true},
        {"CarriageReturnsOnly", "REGEDIT4\r\r" + body("\r", ""), {"\"Volume\"=dword:0000007f\r"}, kSettings},
        {"KeyDeletionLine",
         "REGEDIT4\n\n[-HKEY_CURRENT_USER\\Software\\Old]\n\"x\"=\"y\"\n\n" + body("\n", ""),
         {"[-HKEY_CURRENT_USER\\Software\\Old]\n\"x\"=\"y\"\n"}, kSettings},
        {"UnreadableLineInsideAKey", "REGEDIT4\n\n" + body("\n", "Volume=5\n\"Bad\"=dword:zz\n"),
         {"Volume=5\n\"Bad\"=dword:zz\n"}, kSettings},
        {"TruncatedMidText", "REGEDIT4\n\n" + body("\n", "") + poll + "\n\"Last\"=\"unfini",
         {"\"Last\"=\"unfini"}, kSettings},
    };
}

// A hive in any of these forms keeps every other value, and every line, after writes to it: one to a key
// it holds and one (zeb's) to a key it does not. A reader never writes.
TEST(RegistryTest, EveryHiveVariantKeepsAllOtherValuesAfterAWrite) {
    for (const HiveVariant& variant : HiveVariants()) {
        SCOPED_TRACE(variant.label);
        // Every variant gets a fresh home, so no state carries over between variants.
        testsupport::IsolatedHome home;
        const fs::path file = HiveFile(home);
        WriteFile(file, variant.text);

        const std::map<std::string, std::string> before = AllValues();
        for (const auto& [name, value] : variant.values) {
            // "(missing)" turns an absent value into a readable mismatch instead of an
            // out_of_range error from at().
            EXPECT_EQ(before.count(name) ? before.at(name) : "(missing)", value) << name;
        }
        {
            // Read-only opens of an existing key and of a missing one must not touch the file, as
            // the byte comparison after the block checks.
            TRegistry reader;
            EXPECT_TRUE(reader.OpenKeyReadOnly("Software\\Korvanta\\Strevio\\Preferences"));
            EXPECT_FALSE(reader.OpenKeyReadOnly("Software\\Orvissa\\DisabledExts"));
        }
        EXPECT_EQ(ReadFile(file), variant.text) << "a reader changed the file";

        TRegistry reg;
        // One write goes to a key the file already holds. The other goes to a key it lacks, which
        // needs a new section.
        ASSERT_TRUE(reg.OpenKey("Software\\Korvanta\\Strevio\\Preferences", true));
        reg.WriteInteger("Added", 1);
        ASSERT_TRUE(reg.OpenKey("\\Software\\Orvissa\\DisabledExts", true));
        reg.WriteInteger("xyz", 0);

        // The hive must read exactly as before, plus the two new values; nothing may be lost or
        // changed.
        std::map<std::string, std::string> expected = before;
        expected["Software\\Korvanta\\Strevio\\Preferences|Added"] = "dword:1";
        expected["Software\\Orvissa\\DisabledExts|xyz"] = "dword:0";
        EXPECT_EQ(AllValues(), expected);
        const std::string after = ReadFile(file);
        for (const std::string& line : variant.lines) {
            EXPECT_NE(after.find(line), std::string::npos) << "lost: " << line;
        }
        // The header survives the rewrite: the BOM for UTF-16, otherwise the first eight bytes,
        // for example "REGEDIT4".
        EXPECT_EQ(after.rfind(variant.utf16 ? "\xFF\xFE" : variant.text.substr(0, 8), 0), 0u);
        // None of these forms counts as unreadable, so no ".bad-" copy may appear beside the hive.
        EXPECT_TRUE(FilesStartingWith(file.parent_path(), "HKEY_CURRENT_USER.reg.bad-").empty());
    }
}

TEST(RegistryTest, AValueWrittenAfterAnUnreadableSectionStaysInItsKey) {
    testsupport::IsolatedHome home;
    // The second header lacks its closing bracket, so that section and its "hidden" value do not
    // belong to key A.
    const std::string text =
        "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"a\"=dword:00000001\n\n[HKEY_CURRENT_USER\\A\n\"hidden\"=\"x\"\n";
    WriteFile(HiveFile(home), text);
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("A", false));
    // "b" goes into A's readable section right after "a", not below the unreadable lines, which
    // another object reading A confirms.
    reg.WriteInteger("b", 2);
    TRegistry other;
    ASSERT_TRUE(other.OpenKeyReadOnly("A"));
    EXPECT_THAT(other.GetValueNames(), ElementsAre("a", "b"));
    EXPECT_EQ(ReadFile(HiveFile(home)),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n\"a\"=dword:00000001\n\"b\"=dword:00000002\n\n"
              "[HKEY_CURRENT_USER\\A\n\"hidden\"=\"x\"\n\n");
    // Deleting the key does not take the unreadable lines with it.
    reg.CloseKey();
    ASSERT_TRUE(reg.DeleteKey("A"));
    // Deleting A removes only its readable section; the unreadable lines stay in the file.
    EXPECT_EQ(ReadFile(HiveFile(home)), "REGEDIT4\n\n[HKEY_CURRENT_USER\\A\n\"hidden\"=\"x\"\n\n");
}

TEST(RegistryTest, FiftyThousandLevelsOfNestingSaveAndReadBack) {
    testsupport::IsolatedHome home;
    constexpr int kDepth = 50000;
    std::string path = "Deep";
    // The path is "Deep" plus 49999 "\k" components, which makes 50000 levels.
    for (int i = 1; i < kDepth; ++i) {
        path += "\\k";
    }
    {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(path, true));
        reg.WriteInteger("bottom", 50000);
        reg.CloseKey();
        ASSERT_TRUE(reg.OpenKey("Shallow", true));
        reg.WriteString("s", "kept");
    }
    // Each level adds two bytes, so one copy of the path is about 100000 bytes. The limit of
    // 100400 leaves room only for the header, the value and the small "Shallow" section.
    EXPECT_LT(fs::file_size(HiveFile(home)), 2u * kDepth + 400);  // the path is written once
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly(path));
    EXPECT_EQ(reg.ReadInteger("bottom"), 50000);
    reg.CloseKey();
    // The deep chain is deleted as a single subtree, while "Shallow" keeps its value.
    ASSERT_TRUE(reg.DeleteKey("Deep"));
    EXPECT_FALSE(reg.KeyExists("Deep"));
    ASSERT_TRUE(reg.OpenKeyReadOnly("Shallow"));
    EXPECT_EQ(reg.ReadString("s"), "kept");
}

TEST(RegistryTest, AnUnreadableHiveIsReportedAndNeverReplaced) {
    testsupport::IsolatedHome home;
    const fs::path file = HiveFile(home);
    {
        // A text that is no hive at all (no header, nothing readable) is not taken over either.
        const std::string foreign = "this is not a registry file\n[unclosed\n";
        WriteFile(file, foreign);
        TRegistry reg;
        // A text without a hive header fails both a write-intent open and a mere lookup, and the
        // file stays byte for byte the same.
        EXPECT_THROW(reg.OpenKey("Software", true), ERegistryException);
        EXPECT_THROW(reg.KeyExists("Software"), ERegistryException);
        EXPECT_EQ(ReadFile(file), foreign);
        fs::remove(file);
    }
    // Creating "inside" below the hive path makes that path a directory, which cannot be read as a
    // file.
    fs::create_directories(file / "inside");  // a folder where the file should be cannot be read
    TRegistry reg;
    // Opening throws with or without create, and the message contains the hive's path.
    for (bool create : {false, true}) {
        try {
            reg.OpenKey("Software", create);
            ADD_FAILURE() << "no error for an unreadable hive";
        } catch (const ERegistryException& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
    // No key was opened, yet a write still throws and does not replace the directory. It is also
    // not moved aside as a ".bad-" file.
    EXPECT_THROW(reg.WriteInteger("x", 1), ERegistryException);
    EXPECT_TRUE(fs::is_directory(file / "inside"));
    EXPECT_TRUE(FilesStartingWith(file.parent_path(), "HKEY_CURRENT_USER.reg.bad-").empty());
}

TEST(RegistryTest, ThreeProcessesWritingAtOnceLoseNothing) {
    testsupport::IsolatedHome home;
    constexpr int kWriters = 3;
    constexpr int kValues = 300;
    int gate[2];
    // The pipe serves as a start gate, so all writers begin at the same moment.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w) {
        children.push_back(Spawn([&, w] {
            ::close(gate[1]);
            char go;
            // read returns 0 only once every write end is closed. The parent closes its ends after
            // spawning all writers, so they start together. Any byte read or any error returns 4.
            if (::read(gate[0], &go, 1) != 0) {  // every writer starts when the gate closes
                return 4;
            }
            TRegistry reg;
            if (!reg.OpenKey("Software\\Shared", true)) {
                return 5;
            }
            for (int i = 0; i < kValues; ++i) {
                // Each writer uses names of its own with the value w*1000+i; for example, writer
                // 2's value 299 is "w2-299" = 2299.
                reg.WriteInteger("w" + std::to_string(w) + "-" + std::to_string(i), w * 1000 + i);
            }
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    for (pid_t child : children) {
        // Every writer must exit with 0 within 240 seconds, or the check fails.
        EXPECT_EQ(WaitChild(child, std::chrono::seconds(240)), 0);
    }

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Shared"));
    // 3 writers times 300 values means exactly 900 names must exist afterwards.
    EXPECT_EQ(reg.GetValueNames().size(), static_cast<size_t>(kWriters * kValues));
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValues; ++i) {
            ASSERT_EQ(reg.ReadInteger("w" + std::to_string(w) + "-" + std::to_string(i)), w * 1000 + i);
        }
    }
}

TEST(RegistryTest, AWriterKilledWhileSavingLeavesTheOldOrTheNewFile) {
    testsupport::IsolatedHome home;
    {
        // Enough content that a save takes a while, so kills land inside saves.
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("Software\\Filler", true));
        // 150 strings of 200 characters each make a file of about 30000 bytes, so each save takes
        // long enough for kills to land inside it.
        for (int i = 0; i < 150; ++i) {
            // The letters cycle through the alphabet: 149 % 26 = 19 gives 't', which the check of
            // "filler149" below relies on.
            reg.WriteString("filler" + std::to_string(i), std::string(200, static_cast<char>('a' + i % 26)));
        }
        ASSERT_TRUE(reg.OpenKey("\\Software\\Counter", true));
    }
    // The seed is shown through SCOPED_TRACE, so a failing pattern of pauses can be replayed.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pauseUs(0, 20000);

    constexpr int kRounds = 200;
    // stored is the value count confirmed by the previous round, which the next child continues
    // from.
    size_t stored = 0;
    int killedMidSave = 0;
    for (int round = 0; round < kRounds; ++round) {
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        // The child numbers its values from the current count n, writing "v<n>" = n. After each
        // write returns, it sends one byte through the pipe.
        const pid_t child = Spawn([&] {
            ::close(progress[0]);
            TRegistry reg;
            if (!reg.OpenKey("Software\\Counter", false)) {
                return 5;
            }
            for (size_t n = reg.GetValueNames().size();; ++n) {
                reg.WriteInteger("v" + std::to_string(n), static_cast<std::int32_t>(n));
                if (::write(progress[1], "+", 1) != 1) {
                    return 6;
                }
            }
        });
        ASSERT_GT(child, 0);
        ::close(progress[1]);
        // The pause starts once the child has completed a write, so the kill lands while it goes on
        // writing, however slow the machine.
        size_t completed = 0;
        pollfd firstWrite{progress[0], POLLIN, 0};
        char buf[256];
        // The test waits up to 30 seconds for the first finished write, so the pause below always
        // falls while the child is writing.
        ASSERT_EQ(::poll(&firstWrite, 1, 30000), 1) << "round " << round << ": no write completed";
        ASSERT_EQ(::read(progress[0], buf, 1), 1);
        completed = 1;
        std::this_thread::sleep_for(std::chrono::microseconds(pauseUs(random)));
        ::kill(child, SIGKILL);
        // The child never exits by itself, so SIGKILL is the only way it ends, and WaitChild
        // reports -1.
        EXPECT_EQ(WaitChild(child, std::chrono::seconds(60)), -1);
        // Once the child is dead and the parent's write end is closed, read hits end of file. Each
        // byte drained counts as one more write that returned.
        for (ssize_t n; (n = ::read(progress[0], buf, sizeof buf)) > 0;) {
            completed += static_cast<size_t>(n);
        }
        ::close(progress[0]);
        // A leftover ".tmp-" file shows that the kill landed between creating the temporary file
        // and renaming it.
        killedMidSave += FilesStartingWith(HiveFile(home).parent_path(), "HKEY_CURRENT_USER.reg.tmp-").empty() ? 0 : 1;

        // Every write that returned is there, the one in progress at most is added, and nothing else.
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKeyReadOnly("Software\\Counter")) << "round " << round;
        const size_t count = reg.GetValueNames().size();
        // Every write that returned must be present. The interrupted write may also have landed
        // before its byte was sent, so at most one extra value is allowed.
        EXPECT_GE(count, stored + completed) << "round " << round;
        EXPECT_LE(count, stored + completed + 1) << "round " << round;
        // Values of earlier rounds were checked then; all of them are checked once more at the end.
        for (size_t i = (round + 1 == kRounds) ? 0 : stored; i < count; ++i) {
            ASSERT_EQ(reg.ReadInteger("v" + std::to_string(i)), static_cast<std::int32_t>(i))
                << "round " << round;
        }
        // The filler key, rewritten in every save, must come through every kill complete.
        ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Filler"));
        EXPECT_EQ(reg.GetValueNames().size(), 150u);
        EXPECT_EQ(reg.ReadString("filler149"), std::string(200, 't'));
        stored = count;
    }
    std::printf("%d kills, %d of them left a half-saved temporary file; %zu values stored\n", kRounds,
                killedMidSave, stored);
    // Kills that land between the temporary file's creation and its rename are what this test is about.
    EXPECT_GT(killedMidSave, 0);

    // Temporary files of killed savers go with the next save.
    TRegistry reg;
    // A normal save after the kills must remove the ".tmp-" files left behind by killed savers.
    ASSERT_TRUE(reg.OpenKey("Software\\Counter", false));
    reg.WriteInteger("after", 1);
    EXPECT_TRUE(FilesStartingWith(HiveFile(home).parent_path(), "HKEY_CURRENT_USER.reg.tmp-").empty());
}

}  // namespace
