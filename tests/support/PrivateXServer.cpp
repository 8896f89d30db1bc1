/*
 * Starts Xvfb as a direct child with posix_spawnp and hands it the write end of a close-on-exec
 * pipe as fd 3, where -displayfd reports the display number. The constructor reads that number
 * with ReadDisplayNumber and keeps ":N", leaving the display empty when spawning or reading fails.
 * Kill sends SIGKILL, reaps the child and resets pid_ to -1, so the destructor's own Kill after an
 * explicit one does nothing.
 */
#include "tests/support/PrivateXServer.h"
#include "tests/support/TestEnv.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

PrivateXServer::PrivateXServer(const std::vector<std::string>& screens, const std::vector<std::string>& options) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        // With no pipe, pid_ stays -1 and the display stays empty, so Started() is false and Kill
        // does nothing.
        return;
    }
    // -noreset: a server that resets when its last client leaves refuses the clients that connect meanwhile.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    // Screen i becomes "-screen i <spec>", so {"640x480x24", "800x600x24"} gives "-screen 0
    // 640x480x24 -screen 1 800x600x24".
    for (std::size_t i = 0; i < screens.size(); ++i) {
        args.insert(args.end(), {"-screen", std::to_string(i), screens[i]});
    }
    args.insert(args.end(), options.begin(), options.end());
    // argv points into the strings of args, which must stay alive until the spawn call has run.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 3);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, an Xvfb that dies before writing gives end of file at
    // once instead of a wait for the full hang guard.
    close(pipeFds[1]);
    if (rc != 0) {
        // pid_ is reset so that Kill never signals a process this constructor did not start.
        pid_ = -1;
    } else {
        const std::string number = ReadDisplayNumber(pipeFds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
        }
    }
    close(pipeFds[0]);
}

PrivateXServer::~PrivateXServer() {
    Kill();
}

void PrivateXServer::Kill() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // waitpid is retried on EINTR so the child is reaped and not left as a zombie child of the
    // test process.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

}  // namespace testsupport
