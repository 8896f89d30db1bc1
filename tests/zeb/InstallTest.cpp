// The programs as `cmake --install` lays them out in a prefix of the test's own: every file it puts there
// is named in install_manifest.txt, so removing by the manifest leaves nothing, and the installed zeb
// starts the chooser installed beside it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/Processes.h"
#include "tests/zeb/ZebTestTools.h"
#include "zeb/DesktopEntries.h"
#include "zeb/DisabledExts.h"
#include "zeb/OpenWith.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

constexpr auto kHangGuard = std::chrono::seconds(20);

// Holds an exclusive lock on a file of the build folder: every install writes the build folder's one
// install_manifest.txt, so tests running side by side take turns.
class BuildFolderLock {
public:
    BuildFolderLock() : fd_(::open((fs::path(STREVIO_BUILD_DIR) / "install-test.lock").c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ >= 0) {
            ::flock(fd_, LOCK_EX);
        }
    }
    ~BuildFolderLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    BuildFolderLock(const BuildFolderLock&) = delete;
    BuildFolderLock& operator=(const BuildFolderLock&) = delete;

private:
    int fd_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Installs the build into prefix; the files the manifest names, or nothing when the install failed.
std::optional<std::set<std::string>> Install(const fs::path& prefix) {
    const BuildFolderLock lock;
    int exitCode = -1;
    if (!platform::RunAndWait({CMAKE_COMMAND, "--install", STREVIO_BUILD_DIR, "--prefix", prefix.string()},
                              exitCode) ||
        exitCode != 0) {
        return std::nullopt;
    }
    const std::vector<std::string> manifest =
        Lines(testsupport::ReadFile(fs::path(STREVIO_BUILD_DIR) / "install_manifest.txt"));
    return std::set<std::string>(manifest.begin(), manifest.end());
}

// Everything under folder that is not a folder: files and links (not followed).
std::set<std::string> FilesUnder(const fs::path& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!fs::is_directory(entry.symlink_status())) {
            files.insert(entry.path().string());
        }
    }
    return files;
}

// The manifest's entry that ends with tail, or "".
std::string Entry(const std::set<std::string>& manifest, const std::string& tail) {
    for (const std::string& file : manifest) {
        if (file.size() >= tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0) {
            return file;
        }
    }
    return "";
}

// The running process whose program is the file program, or -1.
pid_t FindProcessOf(const fs::path& program) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (fs::read_symlink(entry.path() / "exe", ec) == program) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return -1;
}

// The arguments a running process was started with, program name included.
std::vector<std::string> CommandLineOf(pid_t pid) {
    return zebtest::SplitNulTerminated(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/cmdline"));
}

// Ends a process that the test's program started (and so cannot reap) and waits for it to go.
class EndsProcess {
public:
    explicit EndsProcess(pid_t pid) : pid_(pid) {}
    ~EndsProcess() {
        if (pid_ <= 0 || ::kill(pid_, SIGKILL) != 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
        // Gone once its program is: an ended process that waits for its reaping has none.
        const fs::path exe = "/proc/" + std::to_string(pid_) + "/exe";
        std::error_code ec;
        while (!fs::read_symlink(exe, ec).empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    EndsProcess(const EndsProcess&) = delete;
    EndsProcess& operator=(const EndsProcess&) = delete;

private:
    pid_t pid_;
};

TEST(InstallTest, TheManifestNamesEveryInstalledFileAndRemovingThemLeavesNone) {
    testsupport::TempDir dir;
    // Blanks, a dollar and a quote in the prefix: the menu entry must still start the installed player.
    const fs::path prefix = dir / "my prefix $HOME 'q'";
    const std::optional<std::set<std::string>> manifest = Install(prefix);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(FilesUnder(prefix), *manifest);

    const std::string chooser = Entry(*manifest, "/strevio/zeb-openwith");
    ASSERT_FALSE(chooser.empty());
    const fs::path programs = fs::path(chooser).parent_path();
    for (const char* program : {"strevio", "StrevioSetupFileAssociations", "pollwick", "zeb"}) {
        EXPECT_TRUE(manifest->count((programs / program).string())) << program;
    }
    for (const char* program : {"strevio", "pollwick", "zeb"}) {
        const fs::path link = prefix / "bin" / program;
        EXPECT_TRUE(manifest->count(link.string())) << program;
        EXPECT_TRUE(fs::is_symlink(link)) << program;
        EXPECT_TRUE(fs::read_symlink(link).is_relative()) << program;  // the prefix may be moved whole
        EXPECT_EQ(fs::canonical(link), fs::canonical(programs / program)) << program;
    }
    const fs::path entry = prefix / "share/applications/strevio.desktop";
    EXPECT_TRUE(manifest->count(entry.string()));
    EXPECT_TRUE(manifest->count((prefix / "share/icons/hicolor/scalable/apps/strevio.svg").string()));
    const std::optional<zeb::DesktopApplication> menu = zeb::ReadDesktopApplication(entry, "strevio.desktop");
    ASSERT_TRUE(menu);
    EXPECT_EQ(zeb::CommandFor(*menu, "/home/u/clip.mkv"),
              (std::vector<std::string>{(programs / "strevio").string(), "/home/u/clip.mkv"}));

    for (const std::string& file : *manifest) {
        EXPECT_TRUE(fs::remove(file)) << file;
    }
    EXPECT_EQ(FilesUnder(prefix), std::set<std::string>{});
}

TEST(InstallTest, TheInstalledZebStartsTheChooserInstalledBesideIt) {
    testsupport::TempDir dir;
    const fs::path prefix = dir / "prefix";
    const std::optional<std::set<std::string>> manifest = Install(prefix);
    ASSERT_TRUE(manifest);
    const std::string chooser = Entry(*manifest, "/strevio/zeb-openwith");
    ASSERT_FALSE(chooser.empty());

    testsupport::IsolatedHome home;
    ASSERT_TRUE(zeb::DisableExtension("xyz"));  // so zeb goes to the chooser at once, without its prompt
    zebtest::RecordingPrograms recorders({"fallback"});
    const ScopedEnv noChooser(zeb::kOpenWithProgramVariable, std::nullopt);
    const ScopedEnv fallback(zeb::kOpenWithFallbackVariable, "fallback");
    const ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    const std::string target = "/home/u/my report.xyz";
    int exitCode = -1;
    ASSERT_TRUE(platform::RunAndWait({(prefix / "bin/zeb").string(), target}, exitCode));
    EXPECT_EQ(exitCode, 0);

    pid_t pid = -1;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while ((pid = FindProcessOf(fs::canonical(chooser))) < 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const EndsProcess ends(pid);
    ASSERT_GT(pid, 0) << "the installed chooser did not start";
    EXPECT_EQ(CommandLineOf(pid), (std::vector<std::string>{fs::canonical(chooser).string(), target}));
    EXPECT_TRUE(recorders.Runs("fallback").empty());
}

}  // namespace
