// Ending the program from outside: SIGTERM, SIGHUP and the desktop session manager's end of the session
// reach the GUI thread as one call, so the main window closes and saves as if the user had closed it.
// A display that goes away ends the program from inside the toolkit, which calls exit() wherever the
// program is (in a dialog's loop, with the engine's threads running): ExitGuard ends it there at once.
#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace player {

// Catches the end signals from now on; what arrives before a SessionEnd exists waits for it. Called as
// early as the program knows it will open a window: a signal during the start would otherwise end the
// program by the signal's default, unsaved and with a failure status. True when every signal is caught.
bool CatchEndSignals();

class SessionEnd : public QObject {
    Q_OBJECT
public:
    // onEnd runs on the GUI thread, at most once.
    explicit SessionEnd(std::function<void()> onEnd, QObject* parent = nullptr);
    ~SessionEnd() override;
    SessionEnd(const SessionEnd&) = delete;
    SessionEnd& operator=(const SessionEnd&) = delete;

    // False when the signal could not be caught.
    bool Installed() const { return installed_; }

private:
    void Fire();

    std::function<void()> onEnd_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool installed_ = false;
    bool fired_ = false;
};

// While one lives, an exit() that the program did not make itself (the toolkit's on a lost display, or
// Xlib's on a broken connection) runs lastWords (when it comes on the GUI thread) and ends the process
// with status 1 without running the static destructors: the engine's threads still use what they would
// destroy, and a second exit() from one of those threads could not end the program. Made on the GUI
// thread once the window exists.
class ExitGuard {
public:
    explicit ExitGuard(std::function<void()> lastWords);
    // A normal end: exit() runs as usual again.
    ~ExitGuard();
    ExitGuard(const ExitGuard&) = delete;
    ExitGuard& operator=(const ExitGuard&) = delete;

    // A connection to the display broke. On the GUI thread, with a guard living: the last words run and the
    // process ends with status 1 at once, without the toolkit's exit(). On another thread, with a guard:
    // that thread waits for the GUI thread's end (it must touch nothing meanwhile), and ends the process
    // itself only when the GUI thread has not begun it within a generous bound. False when no guard lives
    // (the caller goes on as without one); never returns otherwise.
    static bool EndForLostDisplay();

private:
    static void OnExit();
    // Runs the last words of the living guard, once, and ends the process.
    [[noreturn]] static void EndNow();
    [[noreturn]] static void WaitForTheGuiThreadsEnd();

    std::function<void()> lastWords_;
};

}  // namespace player
