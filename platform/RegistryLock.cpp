#include "platform/RegistryLock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the bound the timer goes on firing at this pace, in case its first signal came before flock
// started to wait.
constexpr auto kRefire = std::chrono::milliseconds(50);
constexpr auto kPollPause = std::chrono::milliseconds(1);

void IgnoreTimerSignal(int) {}

// Installs the do-nothing handler once, without SA_RESTART so that the signal ends a blocked flock.
// False when the program has a handler of its own for the signal.
bool TimerSignalReady() {
    static const bool kReady = [] {
        struct sigaction current {};
        if (sigaction(LockTimerSignal(), nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
            current.sa_handler != SIG_DFL) {
            return false;
        }
        struct sigaction action {};
        action.sa_handler = IgnoreTimerSignal;
        sigemptyset(&action.sa_mask);
        return sigaction(LockTimerSignal(), &action, nullptr) == 0;
    }();
    return kReady;
}

timespec ToTimespec(std::chrono::nanoseconds d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((d - seconds).count())};
}

// A timer that sends the lock signal to the calling thread once the bound has passed, with the signal
// unblocked in this thread meanwhile; both are undone on destruction.
class WaitTimer {
public:
    explicit WaitTimer(std::chrono::milliseconds bound) {
        sigset_t signal;
        sigemptyset(&signal);
        sigaddset(&signal, LockTimerSignal());
        maskChanged_ = pthread_sigmask(SIG_UNBLOCK, &signal, &oldMask_) == 0;
        sigevent event{};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = LockTimerSignal();
        event._sigev_un._tid = gettid();  // glibc names no member for the thread id
        if (timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
            return;
        }
        created_ = true;
        itimerspec when{};
        when.it_value = ToTimespec(std::max(bound, std::chrono::milliseconds(1)));
        when.it_interval = ToTimespec(kRefire);
        armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
    }
    ~WaitTimer() {
        if (created_) {
            timer_delete(timer_);
        }
        if (maskChanged_) {
            pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        }
    }
    WaitTimer(const WaitTimer&) = delete;
    WaitTimer& operator=(const WaitTimer&) = delete;

    bool Armed() const { return armed_ && maskChanged_; }

private:
    timer_t timer_{};
    bool created_ = false;
    bool armed_ = false;
    bool maskChanged_ = false;
    sigset_t oldMask_{};
};

int PollForLock(int fd, Clock::time_point deadline) {
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return errno;
        }
        if (Clock::now() >= deadline) {
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(kPollPause);
    }
    return 0;
}

// A file's identity as /proc/locks names it: the device's major and minor number and the inode.
struct LockedFile {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long inode = 0;
};

std::optional<LockedFile> LockedFileOf(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return std::nullopt;
    }
    return LockedFile{major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The processes that hold a lock on one of the files ("1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF");
// waiters ("1: -> FLOCK ...") are left out. A holder that this process namespace cannot see is listed as 0.
std::vector<pid_t> LockHolders(const std::vector<LockedFile>& files) {
    std::vector<pid_t> holders;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos) {
            continue;
        }
        long pid = 0;
        unsigned major = 0;
        unsigned minor = 0;
        unsigned long long inode = 0;
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major,
                        &minor, &inode) != 7) {
            continue;
        }
        for (const LockedFile& file : files) {
            if (file.major == major && file.minor == minor && file.inode == inode) {
                holders.push_back(static_cast<pid_t>(std::max(pid, 0L)));
            }
        }
    }
    return holders;
}

// A process that runs or waits, as a holder saving on a loaded machine does; not one that is stopped,
// dying or gone.
bool ProcessAtWork(pid_t pid) {
    if (pid <= 0) {
        return false;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= text.size()) {
        return false;
    }
    const char state = text[nameEnd + 2];
    return state == 'R' || state == 'S' || state == 'D' || state == 'I' || state == 'W';
}

bool LockHoldersAtWork(std::initializer_list<int> fds) {
    std::vector<LockedFile> files;
    for (const int fd : fds) {
        if (const std::optional<LockedFile> file = LockedFileOf(fd)) {
            files.push_back(*file);
        } else {
            return false;
        }
    }
    const std::vector<pid_t> holders = LockHolders(files);
    return std::all_of(holders.begin(), holders.end(), ProcessAtWork);
}

// Waits for fd's lock in rounds of `bound`, going on while the holders of the watched files are at work.
int LockWhileHoldersWork(int fd, std::initializer_list<int> watched, std::chrono::milliseconds bound) {
    while (true) {
        const int err = LockExclusive(fd, bound);
        if (err != ETIMEDOUT || !LockHoldersAtWork(watched)) {
            return err;
        }
    }
}

}  // namespace

int LockTimerSignal() {
    return SIGRTMIN + 5;
}

int LockExclusive(int fd, std::chrono::milliseconds bound) {
    // Uncontended, no timer is needed.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        return errno;
    }
    const auto deadline = Clock::now() + bound;
    if (!TimerSignalReady()) {
        return PollForLock(fd, deadline);
    }
    const WaitTimer timer(bound);
    if (!timer.Armed()) {
        return PollForLock(fd, deadline);
    }
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno;
        }
        if (Clock::now() >= deadline) {
            return ETIMEDOUT;
        }
    }
    return 0;
}

int LockInTurn(int queueFd, int lockFd, std::chrono::milliseconds bound) {
    if (const int err = LockWhileHoldersWork(queueFd, {queueFd, lockFd}, bound); err != 0) {
        return err;
    }
    const int err = LockWhileHoldersWork(lockFd, {lockFd}, bound);
    flock(queueFd, LOCK_UN);
    return err;
}

}  // namespace platform
