#include "tests/support/TestEnv.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "strevio-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        old_ = old;
    }
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

namespace {
std::string MakeSubdir(const TempDir& dir, const char* name) {
    fs::path p = dir / name;
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    return p.string();
}
}  // namespace

IsolatedHome::IsolatedHome()
    : config_("XDG_CONFIG_HOME", MakeSubdir(dir_, "config")),
      data_("XDG_DATA_HOME", MakeSubdir(dir_, "data")),
      runtime_("XDG_RUNTIME_DIR", MakeSubdir(dir_, "runtime")),
      tmp_("TMPDIR", MakeSubdir(dir_, "tmp")) {}

namespace {

bool HasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

}  // namespace

std::string ReadDisplayNumber(int fd) {
    std::string number;
    pollfd pfd{fd, POLLIN, 0};
    constexpr int kHangGuardMs = 30000;
    while (poll(&pfd, 1, kHangGuardMs) > 0) {
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n') {
            break;
        }
        number += c;
    }
    return number;
}

TestProcessEnvironment::TestProcessEnvironment(QtOutput qt) {
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // A session bus that fails at once. Without any, the D-Bus library starts one by forking from a process
    // whose other threads may hold the sanitizer's allocator lock, and the child hangs before its exec; Qt's
    // accessibility bridge asks for the bus while a window is built, so the program hung with it. The
    // tests' programs inherit this.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/strevio-tests-bus", 1);
    // ctest's discovery only lists the tests: no X server is needed for that.
    const bool listing = GTEST_FLAG_GET(list_tests);
    setenv("QT_QPA_PLATFORM", qt == QtOutput::XServer && !listing ? "xcb" : "offscreen", 1);
    if (listing) {
        return;
    }
    if (HasDisplay()) {
        HoldSharedDisplay();
    } else {
        StartPrivateDisplay();
    }
}

void TestProcessEnvironment::DisplayClose::operator()(xcb_connection_t* connection) const {
    xcb_disconnect(connection);
}

namespace {

// The local socket of DISPLAY ":N" or ":N.S"; empty for another form (a host name).
fs::path LocalDisplaySocket() {
    const std::string display = std::getenv("DISPLAY");
    if (display.size() < 2 || display[0] != ':') {
        return {};
    }
    return "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
}

}  // namespace

// An X server that resets when its last client leaves (xvfb-run's own, without -noreset) refuses the
// clients that connect while it resets; a test process that connects just as another one ends may be
// refused so. This process's first connection is made here, once the server is not resetting, and is held
// until the process ends: the server cannot reset under this process's tests. A server that is not there
// at all (no socket) is not waited for: the tests that need it fail on their own.
void TestProcessEnvironment::HoldSharedDisplay() {
    constexpr auto kHangGuard = std::chrono::seconds(30);
    constexpr auto kResetPoll = std::chrono::milliseconds(20);
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    const fs::path socket = LocalDisplaySocket();
    for (;;) {
        displayHold_.reset(xcb_connect(nullptr, nullptr));
        if (xcb_connection_has_error(displayHold_.get()) == 0) {
            return;
        }
        displayHold_.reset();
        std::error_code error;
        if (socket.empty() || !fs::exists(socket, error) || std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(kResetPoll);
    }
}

TestProcessEnvironment::~TestProcessEnvironment() {
    if (lifeline_ >= 0) {
        close(lifeline_);  // the keeper reads the end of the pipe and stops the X server
    }
}

void TestProcessEnvironment::StartPrivateDisplay() {
    // The X server must not be a child of this process: tests check that what they start leaves no child
    // behind (waitpid(-1, ...)) and would find it. So a short-lived shell starts a keeper in the
    // background and ends at once; the keeper, an orphan, starts Xvfb and stops it when the lifeline
    // pipe ends, which happens when this process closes it or dies in any way. Xvfb writes its display
    // number to fd 3 once it accepts connections; the keeper reads the lifeline on fd 4.
    // -noreset: a server that resets when its last client leaves refuses the clients that connect meanwhile.
    // +bs: test windows keep their own contents where another test's window covers them.
    static const char* const kScript =
        "( Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset +bs </dev/null >/dev/null 2>&1 &\n"
        "  server=$!\n"
        "  exec 3>&-\n"
        "  read -r unused <&4\n"
        "  kill \"$server\" 2>/dev/null ) &\n";
    int display[2];
    int lifeline[2];
    if (pipe(display) != 0 || pipe2(lifeline, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
    lifeline_ = lifeline[1];  // close-on-exec: no program started later holds it open
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, display[1], 3);
    posix_spawn_file_actions_adddup2(&actions, lifeline[0], 4);
    const char* argv[] = {"sh", "-c", kScript, nullptr};
    pid_t shell = -1;
    const int rc = posix_spawn(&shell, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(display[1]);
    close(lifeline[0]);
    if (rc == 0) {
        while (waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    const std::string number = rc == 0 ? ReadDisplayNumber(display[0]) : std::string();
    close(display[0]);
    if (number.empty()) {
        throw std::runtime_error("no DISPLAY is set and a private Xvfb could not be started");
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
}

fs::path SupportDir() { return STREVIO_TEST_SUPPORT_DIR; }

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& file, const std::string& content) {
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path());
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace testsupport
