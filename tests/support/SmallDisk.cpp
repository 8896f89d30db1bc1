/*
 * Reruns the current gtest test in a forked child. The child unshares user and mount namespaces,
 * maps the caller's effective ids to root, mounts a tmpfs of sizeBytes_ on a fresh TempDir and
 * execs the test binary filtered to that one test, with STREVIO_SMALL_DISK naming the folder so
 * that the child's SmallDisk reports Inside(). A failed step sends its stage and errno through a
 * close-on-exec pipe. The parent reads that pipe, waits for the child within a bound, and then
 * skips, fails or checks the exit status.
 */
#include "tests/support/SmallDisk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

namespace {

constexpr const char* kFolderVariable = "STREVIO_SMALL_DISK";
// When the child runs past this, the parent kills it and fails the test.
constexpr auto kChildBound = std::chrono::seconds(240);

// The steps of the child's set-up, for the message when one fails.
enum Stage { kUnshare = 1, kSetGroups, kUidMap, kGidMap, kPrivateMounts, kMount, kExec };

// Any stage past kMount, which is only kExec, is named "exec".
const char* StageName(int stage) {
    switch (stage) {
        case kUnshare:
            return "new user and mount namespaces";
        case kSetGroups:
            return "setgroups";
        case kUidMap:
            return "uid_map";
        case kGidMap:
            return "gid_map";
        case kPrivateMounts:
            return "private mounts";
        case kMount:
            return "tmpfs mount";
        default:
            return "exec";
    }
}

// Only system calls: it runs between fork and exec.
bool WriteProcFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure, the same as an error.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

SmallDisk::SmallDisk(int64_t sizeBytes) : sizeBytes_(sizeBytes) {
    // The variable is set only in the environment of the re-executed child, so in the parent
    // Inside() is false.
    if (const char* folder = std::getenv(kFolderVariable)) {
        inside_ = folder;
    }
}

void SmallDisk::RunThisTestInside() {
    // Everything the child needs is made before the fork: between fork and exec it makes system calls only.
    mountPoint_.emplace();
    const std::string folder = mountPoint_->Path().string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // Maps uid 0 in the new user namespace to this process's effective uid for one id, for example
    // "0 1000 1".
    const std::string uidMap = "0 " + std::to_string(geteuid()) + " 1";
    const std::string gidMap = "0 " + std::to_string(getegid()) + " 1";
    const std::string options = "size=" + std::to_string(sizeBytes_);
    const std::string variable = std::string(kFolderVariable) + "=" + folder;
    // Only the binary and the filter are passed, so the child runs this single test with no other
    // command-line flags.
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    int report[2] = {-1, -1};
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each successful step bumps stage through "&& ++stage", which is never zero. A failure
        // leaves stage naming the failed step: a failed uid_map write stops at kUidMap (3). If
        // execve returns, stage is kExec.
        int stage = kUnshare;
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && ++stage &&
            WriteProcFile("/proc/self/setgroups", "deny") && ++stage &&
            WriteProcFile("/proc/self/uid_map", uidMap) && ++stage &&
            WriteProcFile("/proc/self/gid_map", gidMap) && ++stage &&
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && ++stage &&
            mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0 && ++stage) {
            execve(exe.c_str(), argv.data(), envp.data());
        }
        // errno is taken before the write can change it.
        const int failure[2] = {stage, errno};
        (void)!write(report[1], failure, sizeof failure);
        // _exit skips atexit handlers and the flushing of stdio buffers copied from the parent.
        _exit(127);
    }
    close(report[1]);
    int failure[2] = {0, 0};
    // Once exec succeeds, close-on-exec shuts the child's write end. The parent's end is already
    // closed, so this read sees end of file and returns 0.
    const ssize_t got = read(report[0], failure, sizeof failure);  // nothing: the exec went through
    close(report[0]);

    int status = 0;
    const auto end = std::chrono::steady_clock::now() + kChildBound;
    // The wait polls every 50 ms instead of blocking so that the time bound can be enforced.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the test on the small disk did not end within " << kChildBound.count() << " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A full report arrives only when the child failed at or before exec.
    if (got == static_cast<ssize_t>(sizeof failure)) {
        const std::string why = std::string(StageName(failure[0])) + ": " + std::strerror(failure[1]);
        // A stage before exec means this system will not give unprivileged namespaces or mounts,
        // so the test is skipped. A failed exec fails the test.
        if (failure[0] < kExec) {
            GTEST_SKIP() << "no small disk can be made here without root (" << why << ")";
        }
        FAIL() << "could not run the test on the small disk (" << why << ")";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the test failed on a " << sizeBytes_ << "-byte disk (wait status " << status << ")";
}

}  // namespace testsupport
