#include "player/SessionEnd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/Dispatcher.h"

namespace player {
namespace {

// The signal handler may only write to a descriptor; the GUI thread reads the other end.
std::atomic<int> gSignalWriteFd{-1};
int gSignalReadFd = -1;

// The signals that end the program like a close of its window.
constexpr int kEndSignals[] = {SIGTERM, SIGHUP};

// The guard that exit() finds; the guard lives on the stack of a function that exit() never leaves.
std::atomic<ExitGuard*> gExitGuard{nullptr};
std::atomic<bool> gExitHandlerRegistered{false};
// Set when the GUI thread has begun the program's last words: from then on only it ends the process.
std::atomic<bool> gEnding{false};

// How long a thread whose connection broke waits for the GUI thread to notice that the display is gone. The
// GUI thread may be in a bounded wait on that very thread, or slow on a loaded machine: generous.
constexpr auto kGuiThreadEndBound = std::chrono::seconds(60);

// True when every signal took the handler.
bool SetSignalAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool all = true;
    for (const int signal : kEndSignals) {
        all = ::sigaction(signal, &action, nullptr) == 0 && all;
    }
    return all;
}

void OnSignal(int /*signal*/) {
    const int saved = errno;
    const int fd = gSignalWriteFd.load();
    if (fd >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

bool CatchEndSignals() {
    if (gSignalWriteFd.load() >= 0) {
        return true;
    }
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return false;
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gSignalReadFd = fds[0];
    gSignalWriteFd = fds[1];
    return SetSignalAction(OnSignal);
}

SessionEnd::SessionEnd(std::function<void()> onEnd, QObject* parent)
    : QObject(parent), onEnd_(std::move(onEnd)) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { Fire(); });
    }
    installed_ = CatchEndSignals();
    if (gSignalReadFd < 0) {
        return;
    }
    // A signal caught before now is still waiting in the socket: the first turn of the event loop reads it.
    notifier_ = std::make_unique<QSocketNotifier>(gSignalReadFd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        [[maybe_unused]] const ssize_t n = ::read(gSignalReadFd, buffer, sizeof buffer);
        Fire();
    });
}

SessionEnd::~SessionEnd() {
    SetSignalAction(SIG_DFL);
    notifier_.reset();
    const int writeFd = gSignalWriteFd.exchange(-1);
    if (writeFd >= 0) {
        ::close(writeFd);
        ::close(gSignalReadFd);
        gSignalReadFd = -1;
    }
}

void SessionEnd::Fire() {
    if (fired_) {
        return;
    }
    fired_ = true;
    if (onEnd_) {
        onEnd_();
    }
}

ExitGuard::ExitGuard(std::function<void()> lastWords) : lastWords_(std::move(lastWords)) {
    if (!gExitHandlerRegistered.exchange(true)) {
        std::atexit(&ExitGuard::OnExit);
    }
    gExitGuard = this;
}

ExitGuard::~ExitGuard() {
    gExitGuard = nullptr;
}

void ExitGuard::OnExit() {
    if (gExitGuard.load() == nullptr) {
        return;
    }
    // An exit() from another thread just ends, without reading the guard, which the GUI thread may be
    // destroying meanwhile.
    if (!platform::IsMainThread()) {
        std::_Exit(1);
    }
    EndNow();
}

bool ExitGuard::EndForLostDisplay() {
    if (gExitGuard.load() == nullptr) {
        return false;
    }
    if (!platform::IsMainThread()) {
        WaitForTheGuiThreadsEnd();
    }
    EndNow();
}

void ExitGuard::EndNow() {
    gEnding = true;
    ExitGuard* guard = gExitGuard.exchange(nullptr);
    if (guard != nullptr && guard->lastWords_) {
        try {
            guard->lastWords_();
        } catch (const std::exception&) {
            // Nothing more can be done while the program ends.
        }
    }
    std::_Exit(1);
}

// Another thread leaves the guard alone (the GUI thread may be destroying it) and keeps out of the way
// of the GUI thread's save, which ends the process.
void ExitGuard::WaitForTheGuiThreadsEnd() {
    const auto bound = std::chrono::steady_clock::now() + kGuiThreadEndBound;
    while (gEnding.load() || std::chrono::steady_clock::now() < bound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::_Exit(1);
}

}  // namespace player
