// A hive file that is a symbolic link (dotfiles kept in a repository): the link stays, the file at the end
// of its links is locked, read and replaced, and writers through the link and through the file at once
// lose nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/RegistryFile.h"
#include "tests/platform/ForkedChild.h"
#include "tests/platform/LinkLayouts.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;
using linklayouts::Layout;
using linklayouts::LayoutCase;
using platform::ERegistryException;
using platform::HiveFile;
using platform::RegEntry;
using platform::RegHive;
using testsupport::ReadFile;

const std::string kRoot = "HKEY_CURRENT_USER";
// One value, Old set to kept under Software, so tests can see whether content already in the file
// survives a write.
const std::string kOldHive = "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software]\n\"Old\"=\"kept\"\n\n";

// Sets Software\<name> to text in the hive.
void Store(HiveFile& hive, const std::string& name, const std::string& text) {
    // FindOrCreate adds the Software key when the hive lacks it; the entry is appended with no
    // check for an existing name, so each name here is stored only once.
    hive.Modify([&](RegHive& h) {
        bool created = false;
        platform::RegKeyNode& key = h.root.FindOrCreate({"Software"}, created);
        key.entries.push_back({RegEntry::Kind::String, name, text, 0, {}});
        return true;
    });
}

// The text of Software\<name> as the hive in `file` holds it; "(missing)" when it has none.
std::string Stored(const fs::path& file, const std::string& name) {
    // Parses the bytes on disk rather than a HiveFile's view, so it shows what was really written
    // to that file.
    const RegHive hive = platform::ParseHive(ReadFile(file), kRoot);
    const platform::RegKeyNode* key = hive.root.Find({"Software"});
    const RegEntry* entry = key ? key->FindValue(name) : nullptr;
    return entry ? entry->text : "(missing)";
}

class RegistryThroughLinks : public testing::TestWithParam<LayoutCase> {};

TEST_P(RegistryThroughLinks, TheLinksStayAndTheirFileHoldsEveryValue) {
    testsupport::TempDir dir;
    // written is the path handed to HiveFile, real the regular file its links lead to, links each
    // link with the text it must keep, and hadContent whether real held kOldHive beforehand.
    const Layout layout = GetParam().make(dir.Path(), "HKEY_CURRENT_USER.reg", kOldHive);

    HiveFile hive(layout.written, kRoot);
    Store(hive, "First", "one");
    Store(hive, "Second", "two");

    // Each link must still be a link with its text unchanged; replacing the file at the written
    // path itself would leave a regular file there.
    for (const auto& [link, text] : layout.links) {
        EXPECT_TRUE(fs::is_symlink(link)) << link;
        EXPECT_EQ(fs::read_symlink(link), text) << link;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(layout.real)));
    EXPECT_EQ(Stored(layout.real, "First"), "one");
    EXPECT_EQ(Stored(layout.real, "Second"), "two");
    EXPECT_EQ(Stored(layout.real, "Old"), layout.hadContent ? "kept" : "(missing)");
    struct stat info {};
    ASSERT_EQ(::stat(layout.real.c_str(), &info), 0);
    // Masking with 07777 keeps only the permission bits: 0640 where the file existed before, 0600
    // where the write created it.
    EXPECT_EQ(info.st_mode & 07777, layout.hadContent ? 0640u : 0600u);

    // The lock lies beside the file itself, so every writer of that file takes the same one.
    EXPECT_TRUE(fs::exists(layout.real.string() + ".lock"));
    if (layout.written != layout.real) {
        // symlink_status also catches a dangling link named .lock beside the written path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(layout.written.string() + ".lock")));
    }
    // No temporary file from the replace is left anywhere in the folder.
    EXPECT_TRUE(linklayouts::Temporaries(dir.Path()).empty());

    // Another reader through the file itself sees what was written through the link, and the reverse.
    HiveFile direct(layout.real, kRoot);
    EXPECT_EQ(direct.Current().root.Find({"Software"})->FindValue("Second")->text, "two");
    Store(direct, "Third", "three");
    // Passes only if Current on the first HiveFile reflects a write made through the second.
    EXPECT_EQ(hive.Current().root.Find({"Software"})->FindValue("Third")->text, "three");
}

// One run per layout, named by its label.
INSTANTIATE_TEST_SUITE_P(Layouts, RegistryThroughLinks, testing::ValuesIn(linklayouts::Layouts()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(RegistryLinkTest, ALinkThatCannotBeFollowedFailsTheWriteAndStays) {
    struct Case {
        const char* label;
        const char* linkText;
        const char* expectedError;
    };
    const std::vector<Case> cases = {
        {"a loop of links", "loop", "Too many levels of symbolic links"},
        {"a dangling link into a folder that does not exist", "../nowhere/HKEY_CURRENT_USER.reg",
         "whose folder does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        const fs::path home = dir.Path() / "home";
        fs::create_directories(home);
        // In the first case the hive link points at loop and loop points back at it, a cycle; in
        // the second it dangles into a folder that does not exist.
        fs::create_symlink("HKEY_CURRENT_USER.reg", home / "loop");
        fs::create_symlink(c.linkText, home / "HKEY_CURRENT_USER.reg");

        HiveFile hive(home / "HKEY_CURRENT_USER.reg", kRoot);
        try {
            Store(hive, "Value", "x");
            ADD_FAILURE() << "the write did not fail";
        } catch (const ERegistryException& e) {
            // The error must name both the cause and the hive's path as given.
            EXPECT_NE(std::string(e.what()).find(c.expectedError), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find((home / "HKEY_CURRENT_USER.reg").string()), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(fs::is_symlink(home / "HKEY_CURRENT_USER.reg"));
        EXPECT_EQ(fs::read_symlink(home / "HKEY_CURRENT_USER.reg"), c.linkText);
        // The write must not create the missing folder to give the link a target.
        EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
    }
}

// Writers in three processes at once, each with its own configuration folder: one whose hive is the file
// itself, one whose hive is a link to it, one whose hive is a chain of links to it.
TEST(RegistryLinkTest, WritersThroughLinksAndThroughTheFileAtOnceLoseNothing) {
    testsupport::TempDir dir;
    const fs::path repo = dir.Path() / "repo";
    const fs::path real = repo / "registry" / "HKEY_CURRENT_USER.reg";
    testsupport::WriteFile(real, kOldHive);
    const fs::path linked = dir.Path() / "linked";
    fs::create_directories(linked / "registry");
    // linked holds a relative link up to the repo file; chained holds a relative link to hive,
    // which is an absolute link to linked's link, a chain of three links to the real file.
    fs::create_symlink(fs::path("..") / ".." / "repo" / "registry" / "HKEY_CURRENT_USER.reg",
                       linked / "registry" / "HKEY_CURRENT_USER.reg");
    const fs::path chained = dir.Path() / "chained";
    fs::create_directories(chained / "registry");
    fs::create_symlink(linked / "registry" / "HKEY_CURRENT_USER.reg", chained / "registry" / "hive");
    fs::create_symlink("hive", chained / "registry" / "HKEY_CURRENT_USER.reg");

    struct Writer {
        const char* prefix;
        fs::path configHome;
    };
    // Each child's hive is registry/HKEY_CURRENT_USER.reg under its configHome, which the child
    // names through XDG_CONFIG_HOME.
    const std::vector<Writer> writers = {{"file", repo}, {"link", linked}, {"chain", chained}};
    constexpr int kValues = 200;
    std::vector<std::unique_ptr<testsupport::ForkedChild>> children;
    for (const Writer& w : writers) {
        children.push_back(std::make_unique<testsupport::ForkedChild>([&](const testsupport::ChildChannel& ch) {
            // The child blocks in Receive until the parent sends, so all three start writing
            // together; 4 and 5 are exit codes that tell which setup step failed.
            if (::setenv("XDG_CONFIG_HOME", w.configHome.c_str(), 1) != 0 || !ch.Receive()) {
                return 4;
            }
            platform::TRegistry reg;
            if (!reg.OpenKey("Software\\Shared", true)) {
                return 5;
            }
            for (int i = 0; i < kValues; ++i) {
                // Names carry the writer's prefix, so none collide and 3 writers times 200 values
                // must give 600 entries; a write that reread a stale hive and dropped another's
                // values shows up as fewer.
                reg.WriteInteger(std::string(w.prefix) + "-" + std::to_string(i), i);
            }
            return 0;
        }));
    }
    for (const auto& child : children) {
        ASSERT_TRUE(child->Channel().Send(1));  // all start together
    }
    for (const auto& child : children) {
        // A child returns 0 only after all its writes have been made.
        EXPECT_EQ(child->Wait(240000), 0);
    }

    EXPECT_TRUE(fs::is_symlink(linked / "registry" / "HKEY_CURRENT_USER.reg"));
    EXPECT_TRUE(fs::is_symlink(chained / "registry" / "HKEY_CURRENT_USER.reg"));
    EXPECT_TRUE(fs::is_symlink(chained / "registry" / "hive"));
    const RegHive hive = platform::ParseHive(ReadFile(real), kRoot);
    const platform::RegKeyNode* shared = hive.root.Find({"Software", "Shared"});
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(shared->entries.size(), writers.size() * kValues);
    for (const Writer& w : writers) {
        for (int i = 0; i < kValues; ++i) {
            const RegEntry* entry = shared->FindValue(std::string(w.prefix) + "-" + std::to_string(i));
            ASSERT_NE(entry, nullptr) << w.prefix << " " << i;
            // WriteInteger stores i in the entry's dword.
            EXPECT_EQ(entry->dword, static_cast<std::uint32_t>(i));
        }
    }
    EXPECT_EQ(Stored(real, "Old"), "kept");
}

}  // namespace
