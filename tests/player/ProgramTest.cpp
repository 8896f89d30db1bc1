// The player program run as a user or an installer runs it: its exit codes, and what it leaves in the
// registry store and the personal data file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Registry.h"
#include "tests/player/SetterFolder.h"
#include "tests/support/Fixtures.h"
#include "tests/support/PrivateXServer.h"
#include "tests/support/TestEnv.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr const char* kPreferences = "Software\\Korvanta\\Strevio\\Preferences";

// The player started without a shell, ended within bounded waits.
class Program {
public:
    explicit Program(const std::vector<std::string>& arguments, const std::string& program = STREVIO_PROGRAM,
                     const std::string& errorFile = "") {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = testsupport::StartProgram(argv, STDERR_FILENO, errorFile);
    }
    ~Program() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status once the program ended, or nullopt when it still runs after timeout (0: asks once).
    std::optional<int> Wait(std::chrono::seconds timeout = std::chrono::seconds(60)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!status_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
            } else if (std::chrono::steady_clock::now() >= until) {
                break;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        return status_;
    }

    // True once one of the program's threads carries the name.
    bool HasThread(const std::string& name) const {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string text;
            std::getline(comm, text);
            if (text == name) {
                return true;
            }
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ExitedWith(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A window listed a moment ago may be gone by the time it is asked about: that is no fault, whereas
// Xlib's default handler would end the test process and leave the program running.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// One connection to the test's X server, closed at the end of the scope.
class XConnection {
public:
    XConnection() : display_(XOpenDisplay(nullptr)) {
        if (display_ != nullptr) {
            XSetErrorHandler(IgnoreXError);
        }
    }
    ~XConnection() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    Display* get() const { return display_; }

private:
    Display* display_;
};

// The process that shows a window, as the toolkit names it on the window; -1 when unknown.
long WindowProcess(Display* display, Window window) {
    const Atom netPid = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display, window, netPid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data != nullptr) {
        if (format == 32 && items == 1) {
            pid = *reinterpret_cast<long*>(data);
        }
        XFree(data);
    }
    return pid;
}

// The name a window carries for the window manager; empty when it has none.
std::string NetWmName(Display* display, Window window) {
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display, window, netName, 0, 256, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
        name.assign(reinterpret_cast<const char*>(data), items);
        XFree(data);
    }
    return name;
}

// A shown window below `parent` whose name starts with `prefix` (of process `pid` when one is given: tests
// run side by side on one X server), or None. Without a window manager the program's windows are children
// of the root window; a window manager puts each into a frame of its own.
Window ShownWindowBelow(Display* display, Window parent, const std::string& prefix, pid_t pid) {
    Window root = None;
    Window parentOfParent = None;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = None;
    if (XQueryTree(display, parent, &root, &parentOfParent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && found == None; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) == 0 ||
                attributes.map_state != IsViewable) {
                continue;
            }
            const std::string name = NetWmName(display, children[i]);
            if (!name.empty() && name.rfind(prefix, 0) == 0 && (pid < 0 || WindowProcess(display, children[i]) == pid)) {
                found = children[i];
            } else if (name.empty()) {
                found = ShownWindowBelow(display, children[i], prefix, pid);
            }
        }
        XFree(children);
    }
    return found;
}

Window ShownWindowNamed(Display* display, const std::string& prefix, pid_t pid = -1) {
    return ShownWindowBelow(display, DefaultRootWindow(display), prefix, pid);
}

// The window of process `pid` whose name starts with `prefix`, once it shows; None when it never does.
Window WaitForWindowNamed(Display* display, const std::string& prefix, pid_t pid) {
    Window found = None;
    WaitUntil([&] { return (found = ShownWindowNamed(display, prefix, pid)) != None; });
    return found;
}

// True while a window whose name starts with `prefix` is shown.
bool WindowShown(const std::string& prefix) {
    const XConnection x;
    return x.get() != nullptr && ShownWindowNamed(x.get(), prefix) != None;
}

class ProgramTest : public ::testing::Test {
protected:
    void Store(const std::string& key, const std::string& name, int32_t value) {
        platform::TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(key, true));
        reg.WriteInteger(name, value);
    }
    std::optional<int32_t> Stored(const std::string& name) {
        platform::TRegistry reg;
        if (!reg.OpenKeyReadOnly(kPreferences) || !reg.ValueExists(name)) {
            return std::nullopt;
        }
        return reg.ReadInteger(name);
    }
    fs::path DataFile() const { return home_.DataHome() / "Strevio" / "Strevio.dat"; }

    // SIGTERM: the program exits with 0, having saved the stored Volume of 60 and the personal data.
    void EndWithSigtermAndExpectSaved(Program& program, const std::string& personalData) {
        ::kill(program.pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(program.Wait(), 0));
        EXPECT_EQ(Stored("Volume"), 60);
        const std::string data = ReadFile(DataFile());
        EXPECT_NE(data.find(personalData), std::string::npos) << data;
    }

    // On the X server when there is one, as a user runs it: the video panel is embedded there.
    static std::string QtPlatform() {
        const char* display = std::getenv("DISPLAY");
        return display != nullptr && *display != '\0' ? "xcb" : "offscreen";
    }

    testsupport::IsolatedHome home_;
    testsupport::ScopedEnv platform_{"QT_QPA_PLATFORM", QtPlatform()};
    testsupport::ScopedEnv leaks_{"LSAN_OPTIONS", "suppressions=" STREVIO_LSAN_SUPPRESSIONS};
    testsupport::ScopedEnv audio_{"SDL_AUDIODRIVER", "dummy"};
    testsupport::ScopedEnv video_{"SDL_VIDEODRIVER", "dummy"};
};

TEST_F(ProgramTest, SigtermWhilePlayingSavesAndExitsCleanly) {
    Store(kPreferences, "Volume", 60);
    Store(kPreferences, "Mute", 1);
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();

    Program program({clip});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitUntil([&] { return program.HasThread("play"); })) << "the file never started playing";
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));

    EXPECT_EQ(Stored("Volume"), 60);
    EXPECT_EQ(Stored("Mute"), 1);
    const std::string data = ReadFile(DataFile());
    EXPECT_EQ(data.rfind(";\r\n; Strevio configuration file\r\n;\r\nshow_donate=0\r\ncode_x=", 0), 0u)
        << data;
    EXPECT_NE(data.find("show_info_00=0\r\nshow_info_01=1\r\n"), std::string::npos) << data;
    // The counter kept its value, plus the play when it was reported before the signal.
    EXPECT_TRUE(data.find("code_x=4\r\n") != std::string::npos ||
                data.find("code_x=5\r\n") != std::string::npos)
        << data;
}

// A first start that plays a file builds and stores its association list once the file plays (put off from
// the start), and the next save records that the first run is over.
TEST_F(ProgramTest, FirstStartPlayingAFileStoresTheAssociationListOnceItPlays) {
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();
    const auto listSize = [] {
        platform::TRegistry reg;
        return reg.OpenKeyReadOnly(std::string(kPreferences) + "\\AssociatedFileTypes") ? reg.GetValueNames().size()
                                                                                         : size_t{0};
    };
    Program program({clip});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitUntil([&] { return listSize() > 0; })) << "the first run's list was never stored";
    EXPECT_EQ(listSize(), 87u);
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
    EXPECT_EQ(Stored("FirstRun"), 0);
}

TEST_F(ProgramTest, SigtermWhileADialogIsOpenSavesAndExits) {
    if (QtPlatform() != "xcb") {
        GTEST_SKIP() << "needs an X server";
    }
    Store(kPreferences, "Volume", 60);
    // The play that this start counts is the fourth: at the end of the clip the donation dialog asks.
    WriteFile(DataFile(), "show_donate=1\r\ncode_x=3\r\nshow_info_00=0\r\n");
    const std::string clip = testsupport::MakeClip(testsupport::Clip::VideoAudio).string();

    Program program({clip});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitUntil([] { return WindowShown("Please read this"); })) << "the donation dialog never opened";
    EndWithSigtermAndExpectSaved(program, "show_donate=1\r\ncode_x=4\r\n");
}

TEST_F(ProgramTest, SigtermWhileAPlayIsDueForTheDonationQuestionAsksNothingAndExits) {
    Store(kPreferences, "Volume", 60);
    WriteFile(DataFile(), "show_donate=1\r\ncode_x=3\r\nshow_info_00=0\r\n");
    // Long enough to be still playing when the signal comes.
    const std::string clip = testsupport::MakeClip(testsupport::Clip::LongVideo).string();

    Program program({clip});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitUntil([&] { return program.HasThread("play"); })) << "the file never started playing";
    // The stop that the close makes must not open the dialog and wait for a user.
    EndWithSigtermAndExpectSaved(program, "show_donate=1\r\ncode_x=4\r\n");
}

// Clicks at a point of a window as a user does, through the X server's input.
void ClickAt(Display* display, Window window, int x, int y) {
    int rootX = 0;
    int rootY = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), x, y, &rootX, &rootY, &child);
    XTestFakeMotionEvent(display, DefaultScreen(display), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
}

// The middle of a button of the main window's bar, counted from the window's right edge: the bar ends
// with Setup (44 pixels), About (44), the sound button (34) and the volume (50), at scale factor 1.
struct BarButton {
    int centreFromRight;
};
constexpr BarButton kSetupButton{50 + 34 + 44 + 22};
constexpr BarButton kAboutButton{50 + 34 + 22};

// At a scale factor the bar's pixels grow by as much.
void ClickBarButton(Display* display, Window mainWindow, BarButton button, int scale = 1) {
    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(display, mainWindow, &attributes), 0);
    ClickAt(display, mainWindow, attributes.width - button.centreFromRight * scale, attributes.height - 18 * scale);
}

// How a session ends the player: its display goes away (a log-out, the X server ending), or a signal.
enum class SessionEndKind { LostDisplay, Sigterm, Sighup };
// What is open when it does.
enum class OpenDialog { DonationRequest, Settings, About, Notice };

struct SessionEndCase {
    OpenDialog dialog;
    SessionEndKind end;
};

std::string CaseName(const ::testing::TestParamInfo<SessionEndCase>& info) {
    static const char* const kDialogs[] = {"DonationRequest", "Settings", "About", "Notice"};
    static const char* const kEnds[] = {"LostDisplay", "Sigterm", "Sighup"};
    return std::string(kDialogs[static_cast<int>(info.param.dialog)]) + "_" +
           kEnds[static_cast<int>(info.param.end)];
}

// The player on an X server of the test's own, with one dialog up, when the session ends: it must end,
// whatever is open, and never hang a log-out. For the notice the server has two
// screens and no RandR, which the toolkit takes as two monitors.
class SessionEndTest : public ProgramTest, public ::testing::WithParamInterface<SessionEndCase> {};

// The caption of the dialog, opened as a user opens it: the donation request at the end of the fourth
// play, the notice before a file plays on more than one monitor, Settings and About from the bar.
std::string OpenTheDialog(OpenDialog dialog, Display* display, pid_t pid, int scale = 1) {
    switch (dialog) {
        case OpenDialog::DonationRequest:
            return "Please read this";
        case OpenDialog::Notice:
            return "Important information";
        case OpenDialog::Settings:
        case OpenDialog::About:
            break;
    }
    const Window main = WaitForWindowNamed(display, "Strevio", pid);
    if (main == None) {
        ADD_FAILURE() << "the window never showed";
        return "";
    }
    ClickBarButton(display, main, dialog == OpenDialog::Settings ? kSetupButton : kAboutButton, scale);
    return dialog == OpenDialog::Settings ? "Settings" : "About";
}

void EndTheSession(SessionEndKind end, testsupport::PrivateXServer& server, pid_t pid) {
    switch (end) {
        case SessionEndKind::LostDisplay:
            server.Kill();
            break;
        case SessionEndKind::Sigterm:
            ::kill(pid, SIGTERM);
            break;
        case SessionEndKind::Sighup:
            ::kill(pid, SIGHUP);
            break;
    }
}

TEST_P(SessionEndTest, ThePlayerEndsKeepingWhatWasSet) {
    const SessionEndCase c = GetParam();
    const bool donation = c.dialog == OpenDialog::DonationRequest;
    const bool notice = c.dialog == OpenDialog::Notice;
    testsupport::PrivateXServer server =
        notice ? testsupport::PrivateXServer({"1024x768x24", "1024x768x24"}, {"-extension", "RANDR"})
               : testsupport::PrivateXServer();
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    // More than the volume bar holds: the window lowers it to 127, which reaches the store only when the
    // program ends by saving, so a crash or an end without a save keeps 200.
    Store(kPreferences, "Volume", 200);
    Store(kPreferences, "UseDirectDraw", 1);
    WriteFile(DataFile(), std::string("show_donate=") + (donation ? "1" : "0") + "\r\ncode_x=3\r\nshow_info_00=" +
                              (notice ? "1" : "0") + "\r\n");
    std::vector<std::string> arguments;
    if (donation || notice) {
        arguments.push_back(testsupport::MakeClip(testsupport::Clip::VideoAudio).string());
    }
    const fs::path errors = home_.Root() / "errors.txt";
    Program program(arguments, STREVIO_PROGRAM, errors.string());
    ASSERT_TRUE(program.started());
    {
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        const std::string caption = OpenTheDialog(c.dialog, x.get(), program.pid());
        ASSERT_FALSE(caption.empty()) << ReadFile(errors);
        ASSERT_TRUE(WaitUntil([&] { return ShownWindowNamed(x.get(), caption, program.pid()) != None; }))
            << caption << " never opened: " << ReadFile(errors);
    }

    EndTheSession(c.end, server, program.pid());
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(status.has_value()) << "still running a minute after the session ended: " << ReadFile(errors);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFile(errors);
    // A signal ends it as a close of its window does; a lost display is a failure, which the toolkit says.
    EXPECT_EQ(WEXITSTATUS(*status), c.end == SessionEndKind::LostDisplay ? 1 : 0) << ReadFile(errors);
    EXPECT_EQ(ReadFile(errors).find("AddressSanitizer"), std::string::npos) << ReadFile(errors);
    // What the window set is kept either way.
    EXPECT_EQ(Stored("Volume"), 127);
}

std::vector<SessionEndCase> SessionEndCases() {
    std::vector<SessionEndCase> cases;
    for (const OpenDialog dialog :
         {OpenDialog::DonationRequest, OpenDialog::Settings, OpenDialog::About, OpenDialog::Notice}) {
        for (const SessionEndKind end : {SessionEndKind::LostDisplay, SessionEndKind::Sigterm, SessionEndKind::Sighup}) {
            cases.push_back({dialog, end});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachDialog, SessionEndTest, ::testing::ValuesIn(SessionEndCases()), CaseName);

// True once a window manager runs on the X server.
bool WindowManagerRuns(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &after, &data) == Success &&
                       data != nullptr && items == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

// The window that holds `window` on the screen: the window manager's frame around it, or the window.
Window OutermostWindow(Display* display, Window window) {
    for (;;) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) {
            return window;
        }
        if (children != nullptr) {
            XFree(children);
        }
        if (parent == root || parent == None) {
            return window;
        }
        window = parent;
    }
}

struct ScreenFitCase {
    OpenDialog dialog;
    bool windowManager;
};

std::string ScreenFitCaseName(const ::testing::TestParamInfo<ScreenFitCase>& info) {
    static const char* const kDialogs[] = {"DonationRequest", "Settings", "About", "Notice"};
    return std::string(kDialogs[static_cast<int>(info.param.dialog)]) +
           (info.param.windowManager ? "_WindowManager" : "_NoWindowManager");
}

// At scale factor 2 a 1024 by 768 screen holds 512 by 384 of the dialogs' pixels, less than some of them
// are designed to take: each dialog, its frame included, lies whole on the screen it opens on.
class DialogScreenFitTest : public ProgramTest, public ::testing::WithParamInterface<ScreenFitCase> {};

TEST_P(DialogScreenFitTest, TheDialogLiesWholeOnItsScreen) {
    const ScreenFitCase c = GetParam();
    const bool donation = c.dialog == OpenDialog::DonationRequest;
    const bool notice = c.dialog == OpenDialog::Notice;
    testsupport::PrivateXServer server =
        notice ? testsupport::PrivateXServer({"1024x768x24", "1024x768x24"}, {"-extension", "RANDR"})
               : testsupport::PrivateXServer({"1024x768x24"});
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    constexpr int kScale = 2;
    const testsupport::ScopedEnv scale{"QT_SCALE_FACTOR", std::to_string(kScale)};
    WriteFile(DataFile(), std::string("show_donate=") + (donation ? "1" : "0") + "\r\ncode_x=3\r\nshow_info_00=" +
                              (notice ? "1" : "0") + "\r\n");
    const XConnection x;
    ASSERT_NE(x.get(), nullptr);
    std::optional<Program> windowManager;
    if (c.windowManager) {
        windowManager.emplace(std::vector<std::string>{}, "openbox");
        ASSERT_TRUE(windowManager->started()) << "openbox is not installed (scripts/install-deps.sh --with-tests)";
        ASSERT_TRUE(WaitUntil([&] { return WindowManagerRuns(x.get()); })) << "openbox did not start";
    }
    std::vector<std::string> arguments;
    if (donation || notice) {
        arguments.push_back(testsupport::MakeClip(testsupport::Clip::VideoAudio).string());
    }
    const fs::path errors = home_.Root() / "errors.txt";
    Program program(arguments, STREVIO_PROGRAM, errors.string());
    ASSERT_TRUE(program.started());
    const std::string caption = OpenTheDialog(c.dialog, x.get(), program.pid(), kScale);
    ASSERT_FALSE(caption.empty()) << ReadFile(errors);
    const Window dialog = WaitForWindowNamed(x.get(), caption, program.pid());
    ASSERT_NE(dialog, None) << caption << " never opened: " << ReadFile(errors);
    // Where it lies once the window manager, if any, has framed and placed it.
    std::string seen;
    const bool whole = WaitUntil([&] {
        const Window outer = OutermostWindow(x.get(), dialog);
        XWindowAttributes attributes;
        XWindowAttributes screen;
        if (XGetWindowAttributes(x.get(), outer, &attributes) == 0 ||
            XGetWindowAttributes(x.get(), attributes.root, &screen) == 0) {
            return false;
        }
        const int width = attributes.width + 2 * attributes.border_width;
        const int height = attributes.height + 2 * attributes.border_width;
        seen = std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(attributes.x) + "+" +
               std::to_string(attributes.y) + " on " + std::to_string(screen.width) + "x" +
               std::to_string(screen.height);
        return (!c.windowManager || outer != dialog) && attributes.map_state == IsViewable && attributes.x >= 0 &&
               attributes.y >= 0 && attributes.x + width <= screen.width && attributes.y + height <= screen.height;
    });
    EXPECT_TRUE(whole) << caption << " lies " << seen;
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0)) << ReadFile(errors);
}

std::vector<ScreenFitCase> ScreenFitCases() {
    std::vector<ScreenFitCase> cases;
    for (const OpenDialog dialog :
         {OpenDialog::DonationRequest, OpenDialog::Settings, OpenDialog::About, OpenDialog::Notice}) {
        for (const bool windowManager : {false, true}) {
            cases.push_back({dialog, windowManager});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EachDialog, DialogScreenFitTest, ::testing::ValuesIn(ScreenFitCases()),
                         ScreenFitCaseName);

// True while the process holds the file open (the engine reads a file it plays through its own handle).
bool HoldsFile(pid_t pid, const fs::path& file) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code linkError;
        if (fs::read_symlink(fd.path(), linkError) == file) {
            return true;
        }
    }
    return false;
}

// A copy of the long clip under the given name, so that what plays is known by its name.
fs::path LongClipNamed(const fs::path& file) {
    fs::create_directories(file.parent_path());
    fs::copy_file(testsupport::MakeClip(testsupport::Clip::LongVideo), file, fs::copy_options::overwrite_existing);
    return file;
}

// A path of exactly `length` bytes below `root`, in folders of at most 200 bytes.
fs::path PathOfLength(const fs::path& root, std::size_t length, const std::string& name) {
    std::string path = root.string();
    while (path.size() + 1 + name.size() < length) {
        const std::size_t part = std::min<std::size_t>(200, length - path.size() - 1 - name.size() - 1);
        path += "/" + std::string(std::max<std::size_t>(part, 1), 'd');
    }
    path += "/" + name;
    return path;
}

// Two starts moments apart, as a file manager makes them for two files opened at once: the first start
// is still opening its own file when the second hands its file over. Whichever start became the first
// instance, the file of the later start plays, with no error.
class TwoStartsTest : public ProgramTest, public ::testing::WithParamInterface<int> {};

TEST_P(TwoStartsTest, TheHandedOverFilePlaysEveryTime) {
    const int delayMs = GetParam();
    // No donation question when the first file stops for the second.
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const fs::path first = LongClipNamed(home_.Root() / "first.mkv");
    const fs::path second = LongClipNamed(home_.Root() / "second.mkv");
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path errorsA = home_.Root() / ("a" + std::to_string(round) + ".txt");
        const fs::path errorsB = home_.Root() / ("b" + std::to_string(round) + ".txt");
        Program a({first.string()}, STREVIO_PROGRAM, errorsA.string());
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Program b({second.string()}, STREVIO_PROGRAM, errorsB.string());
        ASSERT_TRUE(a.started() && b.started());
        // One of the two hands over and ends; the other plays the later start's file.
        std::optional<int> endedA;
        std::optional<int> endedB;
        ASSERT_TRUE(WaitUntil([&] {
            endedA = a.Wait(std::chrono::seconds(0));
            endedB = b.Wait(std::chrono::seconds(0));
            return endedA.has_value() || endedB.has_value();
        })) << "neither start ended; A said: " << ReadFile(errorsA) << "B said: " << ReadFile(errorsB);
        ASSERT_NE(endedA.has_value(), endedB.has_value());
        Program& player = endedA ? b : a;
        EXPECT_TRUE(ExitedWith(endedA ? endedA : endedB, 0));
        const fs::path errors = endedA ? errorsB : errorsA;
        ASSERT_TRUE(WaitUntil([&] { return HoldsFile(player.pid(), second); }))
            << "the later start's file was never opened; the player said: " << ReadFile(errors);
        ASSERT_TRUE(WaitUntil([&] { return !HoldsFile(player.pid(), first); }))
            << "the earlier start's file stays open";
        ASSERT_TRUE(WaitUntil([&] { return player.HasThread("play"); })) << ReadFile(errors);
        EXPECT_EQ(ReadFile(errors).find("cannot play"), std::string::npos) << ReadFile(errors);
        ::kill(player.pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(player.Wait(), 0));
        EXPECT_EQ(ReadFile(errors).find("cannot play"), std::string::npos) << ReadFile(errors);
    }
}

INSTANTIATE_TEST_SUITE_P(Apart, TwoStartsTest, ::testing::Values(0, 20, 40, 60),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "ms";
                         });

// One window per user and display: a user logged on to two displays at once (a local seat and a remote
// desktop) gets a window on each, and a start on one display never hands its file to the other.
TEST_F(ProgramTest, EachDisplayOfTheUserHasAWindowOfItsOwn) {
    testsupport::PrivateXServer one;
    testsupport::PrivateXServer two;
    ASSERT_TRUE(one.Started() && two.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const fs::path clipOne = LongClipNamed(home_.Root() / "one.mkv");
    const fs::path clipTwo = LongClipNamed(home_.Root() / "two.mkv");
    struct Start {
        const testsupport::PrivateXServer& server;
        fs::path clip;
        std::unique_ptr<Program> program;
    };
    std::vector<Start> starts;
    starts.push_back({one, clipOne, nullptr});
    starts.push_back({two, clipTwo, nullptr});
    for (Start& start : starts) {
        const testsupport::ScopedEnv display{"DISPLAY", start.server.Display()};
        start.program = std::make_unique<Program>(std::vector<std::string>{start.clip.string()});
        ASSERT_TRUE(start.program->started());
        ASSERT_TRUE(WaitUntil([&] { return HoldsFile(start.program->pid(), start.clip); }))
            << "nothing played on " << start.server.Display();
    }
    for (Start& start : starts) {
        SCOPED_TRACE(start.server.Display());
        EXPECT_FALSE(start.program->Wait(std::chrono::seconds(0)).has_value()) << "the start handed over";
        const testsupport::ScopedEnv display{"DISPLAY", start.server.Display()};
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        EXPECT_TRUE(WaitUntil([&] { return ShownWindowNamed(x.get(), "Strevio", start.program->pid()) != None; }));
    }
    for (Start& start : starts) {
        ::kill(start.program->pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(start.program->Wait(), 0));
    }
}

// A first instance stopped (SIGSTOP) cannot answer: the later start waits out its bound and plays its
// file in a window of its own. When the first instance goes on, it must not play that file as well.
TEST_F(ProgramTest, AFirstInstanceThatResumesDoesNotPlayAHandOverItsSenderGaveUp) {
    if (QtPlatform() != "xcb") {
        GTEST_SKIP() << "needs an X server";
    }
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const fs::path clip = LongClipNamed(home_.Root() / "handed.mkv");
    Program first({});
    ASSERT_TRUE(first.started());
    {
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return ShownWindowNamed(x.get(), "Strevio", first.pid()) != None; }));
    }
    ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
    Program later({clip.string()});
    ASSERT_TRUE(later.started());
    ASSERT_TRUE(WaitUntil([&] { return HoldsFile(later.pid(), clip); }))
        << "the later start never played; its status: " << later.Wait(std::chrono::seconds(0)).value_or(-1);
    ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
    // The resumed instance reads the request within moments; for five seconds it must leave it alone.
    const bool playedTwice = WaitUntil([&] { return HoldsFile(first.pid(), clip); }, std::chrono::seconds(5));
    EXPECT_FALSE(playedTwice) << "the resumed first instance played the file too";
    EXPECT_TRUE(HoldsFile(later.pid(), clip));
    for (Program* program : {&first, &later}) {
        ::kill(program->pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(program->Wait(), 0));
    }
}

// The file is opened while the window is still being built: a signal then waits for the window, which
// closes and saves as if the user had closed it, instead of the signal's default ending the program.
TEST_F(ProgramTest, SigtermDuringTheStartSavesAndExits) {
    Store(kPreferences, "Volume", 60);
    WriteFile(DataFile(), "show_donate=1\r\ncode_x=3\r\nshow_info_00=0\r\n");
    const fs::path clip = LongClipNamed(home_.Root() / "start.mkv");
    Program program({clip.string()});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(WaitUntil([&] { return HoldsFile(program.pid(), clip); })) << "the file was never opened";
    EndWithSigtermAndExpectSaved(program, "show_donate=1\r\ncode_x=");
}

// A runtime folder that others may write to is refused: every start plays in a window of its own and
// says once why.
TEST_F(ProgramTest, AStartThatCannotUseTheSingleInstanceSaysWhyOnce) {
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    fs::create_directories(home_.RuntimeDir() / "strevio");
    fs::permissions(home_.RuntimeDir() / "strevio", fs::perms::all, fs::perm_options::replace);
    const fs::path clip = LongClipNamed(home_.Root() / "clip.mkv");
    std::vector<std::unique_ptr<Program>> programs;
    for (int i = 0; i < 2; ++i) {
        const fs::path errors = home_.Root() / ("errors" + std::to_string(i) + ".txt");
        programs.push_back(std::make_unique<Program>(std::vector<std::string>{clip.string()}, STREVIO_PROGRAM,
                                                     errors.string()));
        Program& program = *programs.back();
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(WaitUntil([&] { return HoldsFile(program.pid(), clip); })) << ReadFile(errors);
        const std::string said = ReadFile(errors);
        const std::string line = "Strevio: every start opens its own window: ";
        const std::size_t at = said.find(line);
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;
    }
    for (const auto& program : programs) {
        ::kill(program->pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(program->Wait(), 0));
    }
}

// Where a window's client area stands on the screen.
std::pair<int, int> ScreenPlace(Display* display, Window window) {
    int left = 0;
    int top = 0;
    Window child = None;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &left, &top, &child);
    return {left, top};
}

// At scale factor 2 an 800 by 600 screen holds 400 by 300 of the window's pixels, less than the window's
// own size: the window fits the screen, both ends of its bar on it.
TEST_F(ProgramTest, AtScaleFactorTwoASmallScreenHoldsTheWholeWindow) {
    testsupport::PrivateXServer server({"800x600x24"});
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    const testsupport::ScopedEnv scale{"QT_SCALE_FACTOR", "2"};
    Program program({});
    ASSERT_TRUE(program.started());
    const XConnection x;
    ASSERT_NE(x.get(), nullptr);
    const Window main = WaitForWindowNamed(x.get(), "Strevio", program.pid());
    ASSERT_NE(main, None);
    XWindowAttributes attributes;
    ASSERT_NE(XGetWindowAttributes(x.get(), main, &attributes), 0);
    const auto [left, top] = ScreenPlace(x.get(), main);
    EXPECT_GE(left, 0);
    EXPECT_GE(top, 0);
    EXPECT_LE(left + attributes.width, 800);
    EXPECT_LE(top + attributes.height, 600);
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
}

// Asks a window to close as its window manager's close button does.
void AskToClose(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

// Under a window manager that frames the dialogs, a dialog opened a second time opens where it was the
// first time, not a title bar lower.
TEST_F(ProgramTest, UnderAWindowManagerADialogOpensAgainWhereItWas) {
    testsupport::PrivateXServer server;
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    const XConnection x;
    ASSERT_NE(x.get(), nullptr);
    Program windowManager({}, "openbox");
    ASSERT_TRUE(windowManager.started()) << "openbox is not installed (scripts/install-deps.sh --with-tests)";
    ASSERT_TRUE(WaitUntil([&] { return WindowManagerRuns(x.get()); })) << "openbox did not start";
    Program program({});
    ASSERT_TRUE(program.started());
    const Window main = WaitForWindowNamed(x.get(), "Strevio", program.pid());
    ASSERT_NE(main, None);
    std::vector<std::pair<int, int>> places;
    for (int opening = 0; opening < 2; ++opening) {
        ClickBarButton(x.get(), main, kSetupButton);
        const Window dialog = WaitForWindowNamed(x.get(), "Settings", program.pid());
        ASSERT_NE(dialog, None) << "Settings did not open, opening " << opening;
        // Placed by the window manager once it has framed the dialog.
        ASSERT_TRUE(WaitUntil([&] {
            XWindowAttributes attributes;
            Window root = None;
            Window frame = None;
            Window* children = nullptr;
            unsigned count = 0;
            XQueryTree(x.get(), dialog, &root, &frame, &children, &count);
            if (children != nullptr) {
                XFree(children);
            }
            return frame != root && XGetWindowAttributes(x.get(), frame, &attributes) != 0 &&
                   attributes.map_state == IsViewable;
        }));
        places.push_back(ScreenPlace(x.get(), dialog));
        AskToClose(x.get(), dialog);
        ASSERT_TRUE(WaitUntil([&] { return ShownWindowNamed(x.get(), "Settings", program.pid()) == None; }));
    }
    EXPECT_EQ(places[1], places[0]);
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
}

// A burst of starts, as a file manager makes them for files opened at once: whichever start becomes the
// first instance and in whatever order the others reach it, the last start's file is the one that plays.
TEST_F(ProgramTest, OfABurstOfStartsTheLastStartsFilePlays) {
    constexpr int kStarts = 8;
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    std::vector<fs::path> files;
    for (int i = 0; i < kStarts; ++i) {
        files.push_back(LongClipNamed(home_.Root() / ("burst" + std::to_string(i) + ".mkv")));
    }
    std::vector<std::unique_ptr<Program>> starts;
    for (const fs::path& file : files) {
        starts.push_back(std::make_unique<Program>(std::vector<std::string>{file.string()}));
        ASSERT_TRUE(starts.back()->started());
    }
    // All but one hand over and end.
    Program* player = nullptr;
    ASSERT_TRUE(WaitUntil([&] {
        int running = 0;
        for (const auto& start : starts) {
            if (!start->Wait(std::chrono::seconds(0))) {
                ++running;
                player = start.get();
            }
        }
        return running == 1;
    })) << "the starts did not settle on one window";
    for (const auto& start : starts) {
        if (start.get() != player) {
            EXPECT_TRUE(ExitedWith(start->Wait(), 0));
        }
    }
    ASSERT_TRUE(WaitUntil([&] {
        return HoldsFile(player->pid(), files.back()) &&
               std::none_of(files.begin(), files.end() - 1, [&](const fs::path& f) { return HoldsFile(player->pid(), f); });
    })) << "the last start's file is not the one playing";
    ::kill(player->pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(player->Wait(), 0));
}

// A later start hands its file over as the bytes its name holds, whatever they are and however long the
// path, and the running player plays it.
TEST_F(ProgramTest, AHandedOverFilePlaysWhateverItsNameHolds) {
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const fs::path errors = home_.Root() / "stderr.txt";
    Program running({LongClipNamed(home_.Root() / "first.mkv").string()}, STREVIO_PROGRAM, errors.string());
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(WaitUntil([&] { return running.HasThread("play"); })) << ReadFile(errors);
    struct Case {
        const char* what;
        fs::path file;
    };
    const std::vector<Case> cases = {
        {"latin-1", home_.Root() / "caf\xE9.mkv"},
        {"a newline", home_.Root() / "two\nlines.mkv"},
        {"a path of 4,000 bytes", PathOfLength(home_.Root(), 4000, "long.mkv")},
    };
    for (const char* locale : {"C", "C.UTF-8"}) {
        const testsupport::ScopedEnv lang{"LANG", locale};
        const testsupport::ScopedEnv all{"LC_ALL", locale};
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " under " + locale);
            LongClipNamed(c.file);
            Program later({c.file.string()});
            EXPECT_TRUE(ExitedWith(later.Wait(), 0));
            EXPECT_TRUE(WaitUntil([&] { return HoldsFile(running.pid(), c.file); })) << ReadFile(errors);
            fs::remove(c.file);
        }
    }
    EXPECT_EQ(PathOfLength(home_.Root(), 4000, "long.mkv").string().size(), 4000u);
    EXPECT_EQ(ReadFile(errors).find("cannot play"), std::string::npos) << ReadFile(errors);
    ::kill(running.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(running.Wait(), 0));
}

// Whatever the command line names that cannot be played gets the error box and a line on standard error
// naming it; the window stays up and closable.
TEST_F(ProgramTest, AnArgumentThatCannotBePlayedIsNamedInTheBoxAndOnStandardError) {
    const fs::path empty = home_.Root() / "empty.mp4";
    WriteFile(empty, "");
    struct Case {
        std::string argument;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {(home_.Root() / "missing.mp4").string(), "No such file"},
        {home_.Root().string(), "is a folder"},
        {"--no-such-option", "Unknown option"},
        {empty.string(), "Invalid data found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        const fs::path errors = home_.Root() / "stderr.txt";
        Program program({c.argument}, STREVIO_PROGRAM, errors.string());
        ASSERT_TRUE(program.started());
        const std::string line = "Strevio: cannot play " + c.argument + ": ";
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(errors).find(line) != std::string::npos; })) << ReadFile(errors);
        const std::string text = ReadFile(errors);
        EXPECT_NE(text.find(c.reason, text.find(line)), std::string::npos) << text;
        if (QtPlatform() == "xcb") {
            EXPECT_TRUE(WaitUntil([&] {
                const XConnection x;
                return x.get() != nullptr && ShownWindowNamed(x.get(), "Strevio Error", program.pid()) != None;
            }));
        }
        ::kill(program.pid(), SIGTERM);
        EXPECT_TRUE(ExitedWith(program.Wait(), 0));
    }
}

// The run command, started from another folder with a file named relative to that folder, plays that
// file (its dry run stops before the build and says what it would play).
TEST(RunScriptTest, AFileNamedFromAnotherFolderIsFoundThere) {
    testsupport::TempDir caller;
    const fs::path output = caller / "out.txt";
    const testsupport::ScopedEnv dry{"RUN_SH_DRY_RUN", "1"};
    struct Case {
        std::string given;
        std::string played;
    };
    const std::string here = fs::canonical(caller.Path()).string();
    const std::vector<Case> cases = {
        {"my clip.mp4", here + "/my clip.mp4"},
        {"sub/../caf\xE9.mp4", here + "/sub/../caf\xE9.mp4"},
        {"/abs/clip.mp4", "/abs/clip.mp4"},
    };
    const fs::path before = fs::current_path();
    fs::current_path(here);
    for (const Case& c : cases) {
        const pid_t pid = testsupport::StartProgram({STREVIO_RUN_SCRIPT, c.given}, STDOUT_FILENO, output);
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(ReadFile(output), "run.sh would play: " + c.played + "\n") << c.given;
    }
    fs::current_path(before);
}

// The dependency installer, on a machine where another package manager run still holds the package
// lists' lock (as a fresh machine's boot-time upgrades do): it waits for the lock instead of failing, and
// asks apt to wait for the package lock. The package tools are stand-ins first on PATH that record their
// calls: the real ones would need the network and would change this machine.
TEST(RunScriptTest, InstallDepsWaitsForAnotherPackageManagerRun) {
    testsupport::TempDir bin;
    const fs::path calls = bin / "calls.txt";
    WriteFile(bin / "dpkg-query", "#!/bin/sh\necho 'deinstall ok config-files'\n");
    WriteFile(bin / "sudo", "#!/bin/sh\nexec \"$@\"\n");
    // The first update finds the lists locked, as apt says it.
    WriteFile(bin / "apt-get", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n"
                               "case \"$*\" in *update*) if [ ! -e '" + (bin / "unlocked").string() + "' ]; then\n"
                               "  : > '" + (bin / "unlocked").string() + "'\n"
                               "  echo 'E: Could not get lock /var/lib/apt/lists/lock. It is held by process 1 (apt-get)' >&2\n"
                               "  exit 100; fi ;; esac\nexit 0\n");
    for (const char* tool : {"dpkg-query", "sudo", "apt-get"}) {
        fs::permissions(bin / tool, fs::perms::owner_all);
    }
    const testsupport::ScopedEnv path{"PATH", bin.Path().string() + ":" + std::getenv("PATH")};
    const fs::path output = bin / "out.txt";
    const pid_t pid = testsupport::StartProgram({STREVIO_INSTALL_DEPS_SCRIPT}, STDOUT_FILENO, output);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(output);
    const std::string made = ReadFile(calls);
    const std::string wait = "-o DPkg::Lock::Timeout=";
    // Two updates (the locked one and the one after), then the install, each told to wait for the lock.
    EXPECT_EQ(std::count(made.begin(), made.end(), '\n'), 3) << made;
    std::size_t at = 0;
    for (const char* step : {"update", "update", "install"}) {
        const std::size_t line = made.find('\n', at);
        const std::string call = made.substr(at, line - at);
        EXPECT_EQ(call.rfind(wait, 0), 0u) << call;
        EXPECT_NE(call.find(step), std::string::npos) << call;
        at = line + 1;
    }
    EXPECT_NE(ReadFile(output).find("Waiting for another package manager run to end"), std::string::npos);
}

TEST_F(ProgramTest, CodecLibrariesThatFailToLoadLeaveTheWindowRunning) {
    // A copy of the program with a broken library in its codec folder.
    testsupport::TempDir install;
    const fs::path program = install / "strevio";
    fs::copy_file(STREVIO_PROGRAM, program);
    WriteFile(install / "3rdparty" / "ffmpeg" / "libavutil.so.57", "not a library");
    Store(kPreferences, "Volume", 77);
    const fs::path errors = install / "stderr.txt";

    Program run({testsupport::MakeClip(testsupport::Clip::AudioOnly).string()}, program.string(),
                errors.string());
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(WaitUntil([&] {
        return ReadFile(errors).find("cannot load the codec libraries") != std::string::npos;
    })) << ReadFile(errors);
    EXPECT_NE(ReadFile(errors).find("libavutil.so.57"), std::string::npos);
    EXPECT_FALSE(run.HasThread("play"));
    ::kill(run.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(run.Wait(), 0));
    EXPECT_EQ(Stored("Volume"), 77);
}

// The video panel of the program's main window: its native child at the top-left corner.
// A 60 s clip of one red picture of the given size, made once.
std::string RedClip(int width, int height) {
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    return testsupport::MakeFixture("red_" + size + ".mkv",
                                    {"-f", "lavfi", "-i", "color=c=red:s=" + size + ":r=25:d=60", "-c:v", "libx264",
                                     "-pix_fmt", "yuv420p", "{out}"})
        .string();
}

Window VideoPanelOf(Display* display, Window mainWindow) {
    Window root = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    Window panel = None;
    if (XQueryTree(display, mainWindow, &root, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display, children[i], &attributes) != 0 && attributes.x == 0 &&
                attributes.y == 0 && attributes.map_state == IsViewable) {
                panel = children[i];
            }
        }
        XFree(children);
    }
    return panel;
}

// What a window shows, read back from the X server: its size in the server's pixels and, of a grid of
// samples over all of it, those in the clip's red.
struct ShownPicture {
    int width = 0;
    int height = 0;
    int samples = 0;
    int red = 0;
    std::string firstOther;  // where the first sample of another colour lies

    bool AllRed() const { return samples > 0 && red == samples; }
};

std::ostream& operator<<(std::ostream& out, const ShownPicture& shown) {
    return out << shown.width << "x" << shown.height << ", " << shown.red << " of " << shown.samples
               << " samples red" << (shown.firstOther.empty() ? "" : ", first other at ") << shown.firstOther;
}

int MaskShift(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1) == 0) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

ShownPicture ReadShownPicture(Display* display, Window window) {
    ShownPicture shown;
    XWindowAttributes attributes;
    if (window == None || XGetWindowAttributes(display, window, &attributes) == 0) {
        return shown;
    }
    shown.width = attributes.width;
    shown.height = attributes.height;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return shown;
    }
    auto sample = [&](int x, int y) {
        const unsigned long pixel = XGetPixel(image, x, y);
        const auto channel = [pixel](unsigned long mask) { return (pixel & mask) >> MaskShift(mask); };
        const bool red = channel(image->red_mask) > 200 && channel(image->green_mask) < 60 &&
                         channel(image->blue_mask) < 60;
        ++shown.samples;
        if (red) {
            ++shown.red;
        } else if (shown.firstOther.empty()) {
            shown.firstOther = std::to_string(x) + "," + std::to_string(y);
        }
    };
    // Every fourth pixel both ways, and the last row and column, where a picture too small stops.
    for (int y = 0; y < attributes.height; y += 4) {
        for (int x = 0; x < attributes.width; x += 4) {
            sample(x, y);
        }
        sample(attributes.width - 1, y);
    }
    for (int x = 0; x < attributes.width; x += 4) {
        sample(x, attributes.height - 1);
    }
    XDestroyImage(image);
    return shown;
}

// On a screen scaled by the toolkit the video panel's native window has more pixels than its logical
// size: the picture must fill all of them, at the start and after the window changes size.
class ScaledScreenTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ScaledScreenTest, ThePictureFillsTheWholeVideoPanelAlsoAfterAResize) {
    if (QtPlatform() != "xcb") {
        GTEST_SKIP() << "needs an X server";
    }
    const double scale = std::stod(GetParam());
    const auto scaled = [scale](int logical) { return static_cast<int>(std::lround(logical * scale)); };
    const testsupport::ScopedEnv scaleFactor("QT_SCALE_FACTOR", GetParam());
    const testsupport::ScopedEnv x11("SDL_VIDEODRIVER", "x11");
    // A red picture of 4:3, the shape of every panel below, so the picture covers the panel.
    Program program({RedClip(320, 240)});
    ASSERT_TRUE(program.started());
    const XConnection x;
    ASSERT_NE(x.get(), nullptr);
    const Window mainWindow = WaitForWindowNamed(x.get(), "Strevio", program.pid());
    ASSERT_NE(mainWindow, None);

    // The window takes the picture's 320x240 logical pixels above the bar.
    ShownPicture shown;
    const auto panelShowsRed = [&](int width, int height) {
        shown = ReadShownPicture(x.get(), VideoPanelOf(x.get(), mainWindow));
        if (shown.width == width && shown.height == height && shown.AllRed()) {
            return true;
        }
        // Tests that run beside this one may cover the window: the server shows only what is on top.
        XRaiseWindow(x.get(), mainWindow);
        XFlush(x.get());
        return false;
    };
    EXPECT_TRUE(WaitUntil([&] { return panelShowsRed(scaled(320), scaled(240)); })) << shown;

    // Resized from outside, as a full screen or a user's drag does it.
    XResizeWindow(x.get(), mainWindow, static_cast<unsigned>(scaled(480)), static_cast<unsigned>(scaled(360 + 36)));
    XFlush(x.get());
    EXPECT_TRUE(WaitUntil([&] { return panelShowsRed(scaled(480), scaled(360)); })) << shown;
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
}

INSTANTIATE_TEST_SUITE_P(Factors, ScaledScreenTest, ::testing::Values("2", "1.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "2" ? "Two" : "OneAndAHalf";
                         });

// A picture taller than the screen: the window sized for it stays inside the screen with its bar whole,
// whatever the toolkit's scale, and the picture keeps its shape.
class TallPictureTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TallPictureTest, TheWindowFitsTheScreenWithItsBarWhole) {
    if (QtPlatform() != "xcb") {
        GTEST_SKIP() << "needs an X server";
    }
    const testsupport::ScopedEnv scaleFactor("QT_SCALE_FACTOR", GetParam());
    const testsupport::ScopedEnv x11("SDL_VIDEODRIVER", "x11");
    // A phone's upright picture, taller than the 1024 rows of the test screen.
    Program program({RedClip(720, 1280)});
    ASSERT_TRUE(program.started());
    const XConnection x;
    ASSERT_NE(x.get(), nullptr);
    const Window mainWindow = WaitForWindowNamed(x.get(), "Strevio", program.pid());
    ASSERT_NE(mainWindow, None);
    XWindowAttributes screen;
    ASSERT_NE(XGetWindowAttributes(x.get(), DefaultRootWindow(x.get()), &screen), 0);

    // Sized for the picture: taller than it starts, and the panel shows red.
    XWindowAttributes window{};
    ShownPicture shown;
    const auto sizedAndRed = [&] {
        Window child = None;
        int left = 0;
        int top = 0;
        if (XGetWindowAttributes(x.get(), mainWindow, &window) == 0 ||
            XTranslateCoordinates(x.get(), mainWindow, DefaultRootWindow(x.get()), 0, 0, &left, &top, &child) ==
                0) {
            return false;
        }
        window.x = left;
        window.y = top;
        shown = ReadShownPicture(x.get(), VideoPanelOf(x.get(), mainWindow));
        // The window's least width may leave narrow black sides beside the picture.
        if (window.height > window.width && shown.samples > 0 && shown.red * 10 > shown.samples * 9) {
            return true;
        }
        XRaiseWindow(x.get(), mainWindow);
        XFlush(x.get());
        return false;
    };
    EXPECT_TRUE(WaitUntil(sizedAndRed)) << shown;
    EXPECT_GE(window.x, 0);
    EXPECT_GE(window.y, 0);
    EXPECT_LE(window.x + window.width, screen.width);
    EXPECT_LE(window.y + window.height, screen.height);
    // The bar takes the rows below the panel, all inside the window.
    EXPECT_LT(shown.height, window.height);
    // Scaled down to fit, not shrunk to nothing.
    EXPECT_GT(shown.height, screen.height / 2);
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
}

INSTANTIATE_TEST_SUITE_P(Factors, TallPictureTest, ::testing::Values("1", "2"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "2" ? "Two" : "One";
                         });

// The video output draws through a connection of its own to the display, which breaks with the toolkit's
// when the display goes away: the program still ends once, from the GUI thread, keeping what the user set,
// and nothing is torn down under the threads that still run.
TEST_F(ProgramTest, ALostDisplayWhileAVideoShowsEndsTheProgramOnce) {
    testsupport::PrivateXServer server;
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    const testsupport::ScopedEnv x11("SDL_VIDEODRIVER", "x11");
    Store(kPreferences, "Volume", 60);
    WriteFile(DataFile(), "show_donate=0\r\ncode_x=4\r\nshow_info_00=0\r\n");
    const fs::path errors = home_.Root() / "errors.txt";
    Program program({RedClip(320, 240)}, STREVIO_PROGRAM, errors.string());
    ASSERT_TRUE(program.started());
    {
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        const Window mainWindow = WaitForWindowNamed(x.get(), "Strevio", program.pid());
        ASSERT_NE(mainWindow, None);
        // The picture on the panel: the video output's connection is open.
        ASSERT_TRUE(WaitUntil([&] { return ReadShownPicture(x.get(), VideoPanelOf(x.get(), mainWindow)).AllRed(); }))
            << ReadFile(errors);
    }
    server.Kill();
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(status.has_value()) << "still running after the display went away: " << ReadFile(errors);
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFile(errors);
    EXPECT_EQ(WEXITSTATUS(*status), 1) << ReadFile(errors);
    const std::string said = ReadFile(errors);
    EXPECT_EQ(said.find("from another thread"), std::string::npos) << said;
    EXPECT_EQ(said.find("AddressSanitizer"), std::string::npos) << said;
    EXPECT_EQ(Stored("Volume"), 60);
}

// The player copied into a folder that holds the recording association setter: the program looks for
// the setter beside itself.
class SetupModeTest : public ProgramTest {
protected:
    SetupModeTest() {
        std::error_code ec;
        fs::create_hard_link(STREVIO_PROGRAM, program_, ec);
        if (ec) {
            fs::copy_file(STREVIO_PROGRAM, program_);
        }
    }
    std::vector<std::string> AssociatedList() {
        platform::TRegistry reg;
        return reg.OpenKeyReadOnly(std::string(kPreferences) + "\\AssociatedFileTypes") ? reg.GetValueNames()
                                                                                       : std::vector<std::string>{};
    }

    playertest::SetterFolder setter_;
    std::string program_ = (setter_.path() / "strevio").string();
};

TEST_F(SetupModeTest, InstallStoresThePreferencesRunsTheSetterAndEnds) {
    Store(kPreferences, "Volume", 200);
    Program program({"-install"}, program_);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
    EXPECT_EQ(Stored("Volume"), 200);
    EXPECT_EQ(Stored("FirstRun"), 0);
    EXPECT_EQ(Stored("UseDirectDraw"), 1);
    const auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][0], "args=");
    // The first-run list of every known type reached the store before the setter ran.
    const std::string wishes = runs[0][2];
    EXPECT_EQ(std::count(wishes.begin(), wishes.end(), ','), 86) << wishes;
    EXPECT_EQ(AssociatedList().size(), 87u);
}

TEST_F(SetupModeTest, InstallFailsWhenTheSetterTakesNotEveryWish) {
    setter_.SetAction("drop:.MP4");
    Program program({"-install"}, program_);
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(AssociatedList().size(), 86u);
}

TEST_F(ProgramTest, InstallWithoutTheSetterFailsButKeepsThePreferences) {
    Store(kPreferences, "Volume", 200);
    // The build puts the setter beside the program: a copy in a folder of its own has none.
    testsupport::TempDir alone;
    fs::copy_file(STREVIO_PROGRAM, alone / "strevio");
    Program program({"-install"}, (alone / "strevio").string());
    ASSERT_TRUE(program.started());
    const std::optional<int> status = program.Wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_NE(WEXITSTATUS(*status), 0);
    EXPECT_EQ(Stored("Volume"), 200);
    EXPECT_EQ(Stored("FirstRun"), 0);
}

TEST_F(SetupModeTest, UninstallRunsTheSetterWithNoWishesAndRemovesTheProductsKeys) {
    Store(kPreferences, "Volume", 30);
    Store(kPreferences, "FirstRun", 0);
    Store(std::string(kPreferences) + "\\AssociatedFileTypes", ".MP4", 1);
    Store("Software\\Korvanta\\Other", "Kept", 1);
    Program program({"-uninstall"}, program_);
    ASSERT_TRUE(program.started());
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
    const auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][2], "wishes=");
    EXPECT_EQ(runs[0][3], "checkforupdates=00000000");
    platform::TRegistry reg;
    EXPECT_FALSE(reg.KeyExists("Software\\Korvanta\\Strevio"));
    EXPECT_TRUE(reg.KeyExists("Software\\Korvanta\\Other"));
}

// A set-up run beside a running player does its work itself, never hands it to the running window, and
// says nothing false.
TEST_F(SetupModeTest, SetupRunsBesideARunningPlayerActThemselves) {
    // Installed as an installer does, alone, then the user plays.
    const fs::path installErrors = home_.Root() / "install.txt";
    Program installed({"-install"}, program_, installErrors.string());
    ASSERT_TRUE(installed.started());
    ASSERT_TRUE(ExitedWith(installed.Wait(), 0));
    EXPECT_EQ(ReadFile(installErrors).find("Strevio:"), std::string::npos) << ReadFile(installErrors);
    const fs::path playerErrors = home_.Root() / "player.txt";
    Program running({}, program_, playerErrors.string());
    ASSERT_TRUE(running.started());
    {
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        ASSERT_TRUE(WaitUntil([&] { return ShownWindowNamed(x.get(), "Strevio", running.pid()) != None; }))
            << ReadFile(playerErrors);
    }
    const std::size_t runsBefore = setter_.Runs().size();
    for (const char* mode : {"-install", "-uninstall"}) {
        SCOPED_TRACE(mode);
        const fs::path errors = home_.Root() / (std::string(mode) + ".txt");
        Program setup({mode}, program_, errors.string());
        ASSERT_TRUE(setup.started());
        EXPECT_TRUE(ExitedWith(setup.Wait(), 0)) << ReadFile(errors);
        EXPECT_EQ(ReadFile(errors).find("Strevio:"), std::string::npos) << "a set-up run that worked says nothing";
    }
    const auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), runsBefore + 2);
    EXPECT_EQ(runs.back()[2], "wishes=");
    EXPECT_FALSE(platform::TRegistry().KeyExists("Software\\Korvanta\\Strevio"));
    // The running window was told nothing.
    EXPECT_FALSE(running.Wait(std::chrono::seconds(0)).has_value());
    EXPECT_EQ(ReadFile(playerErrors).find("cannot play"), std::string::npos) << ReadFile(playerErrors);
}

TEST_F(SetupModeTest, InstallWithAFileStartsThePlayerNormally) {
    const std::string file = (home_.Root() / "clip.mp4").string();
    WriteFile(file, "");
    Program program({"-install", file}, program_);
    ASSERT_TRUE(program.started());
    // The window's start-up has built the first-run list: the window is up.
    ASSERT_TRUE(WaitUntil([this] { return !AssociatedList().empty(); }));
    ::kill(program.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(program.Wait(), 0));
    EXPECT_TRUE(setter_.Runs().empty());
}

// The lines of the user's mimeapps.list that name the player's desktop entry.
std::size_t EntriesNamingThePlayer(const fs::path& list) {
    const std::string text = ReadFile(list);
    std::size_t count = 0;
    for (std::size_t at = text.find("strevio.desktop"); at != std::string::npos;
         at = text.find("strevio.desktop", at + 1)) {
        ++count;
    }
    return count;
}

// An uninstall beside a running player, with the build's setter: it succeeds, says nothing false, and
// the player, closed afterwards, writes none of the removed keys back.
TEST_F(SetupModeTest, UninstallBesideARunningPlayerStaysDoneAfterThePlayerCloses) {
    setter_.UseRealSetter();
    testsupport::PrivateXServer server;
    ASSERT_TRUE(server.Started()) << "Xvfb did not start";
    const testsupport::ScopedEnv display{"DISPLAY", server.Display()};
    const testsupport::ScopedEnv xcb{"QT_QPA_PLATFORM", "xcb"};
    const fs::path installErrors = home_.Root() / "install.txt";
    Program installed({"-install"}, program_, installErrors.string());
    ASSERT_TRUE(installed.started());
    ASSERT_TRUE(ExitedWith(installed.Wait(), 0)) << ReadFile(installErrors);
    ASSERT_GT(EntriesNamingThePlayer(home_.ConfigHome() / "mimeapps.list"), 0u);
    const fs::path playerErrors = home_.Root() / "player.txt";
    Program running({}, program_, playerErrors.string());
    ASSERT_TRUE(running.started());
    {
        const XConnection x;
        ASSERT_NE(x.get(), nullptr);
        ASSERT_NE(WaitForWindowNamed(x.get(), "Strevio", running.pid()), None) << ReadFile(playerErrors);
    }
    const fs::path errors = home_.Root() / "uninstall.txt";
    Program uninstall({"-uninstall"}, program_, errors.string());
    ASSERT_TRUE(uninstall.started());
    EXPECT_TRUE(ExitedWith(uninstall.Wait(), 0)) << ReadFile(errors);
    EXPECT_EQ(ReadFile(errors).find("failed"), std::string::npos) << ReadFile(errors);
    EXPECT_EQ(EntriesNamingThePlayer(home_.ConfigHome() / "mimeapps.list"), 0u);

    ::kill(running.pid(), SIGTERM);
    EXPECT_TRUE(ExitedWith(running.Wait(), 0)) << ReadFile(playerErrors);
    platform::TRegistry reg;
    EXPECT_FALSE(reg.KeyExists(kPreferences)) << "the closed player wrote its preferences back";
    EXPECT_FALSE(reg.KeyExists(std::string(kPreferences) + "\\AssociatedFileTypes"));
}

// A set-up run whose store cannot be reached fails and says so, whichever way the store is out of reach.
TEST_F(SetupModeTest, ASetupRunThatCannotReachTheStoreFailsAndSaysSo) {
    setter_.UseRealSetter();
    struct Case {
        const char* mode;
        bool configUnderAFile;  // the config folder lies under a regular file; else the store's folder is one
    };
    const std::vector<Case> cases = {
        {"-install", true}, {"-uninstall", true}, {"-install", false}, {"-uninstall", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.configUnderAFile ? " config under a file" : " store folder a file"));
        const testsupport::TempDir place;
        WriteFile(place / "file", "a plain file");
        const fs::path config = c.configUnderAFile ? place / "file" / "config" : place / "config";
        if (!c.configUnderAFile) {
            WriteFile(config / "registry", "not a folder");
        }
        const testsupport::ScopedEnv configHome{"XDG_CONFIG_HOME", config.string()};
        const fs::path errors = place / "errors.txt";
        Program program({c.mode}, program_, errors.string());
        ASSERT_TRUE(program.started());
        const std::optional<int> status = program.Wait();
        ASSERT_TRUE(status && WIFEXITED(*status));
        EXPECT_NE(WEXITSTATUS(*status), 0);
        EXPECT_NE(ReadFile(errors).find(std::string("Strevio: ") + c.mode + " failed"), std::string::npos)
            << ReadFile(errors);
    }
}

// Without any display (over ssh, from a package's removal script): set-up runs do their whole job, and
// a start of the player says why it cannot run and leaves nothing of the display's one instance behind.
TEST_F(SetupModeTest, WithoutADisplaySetupRunsDoTheirWholeJobAndAStartEndsCleanly) {
    setter_.UseRealSetter();
    const testsupport::ScopedEnv display{"DISPLAY", std::nullopt};
    const testsupport::ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    const testsupport::ScopedEnv platform{"QT_QPA_PLATFORM", std::nullopt};
    const fs::path list = home_.ConfigHome() / "mimeapps.list";
    const fs::path package = home_.DataHome() / "mime" / "packages" / "strevio.xml";
    struct Case {
        std::vector<std::string> arguments;
        int code;
        bool playerNamed;      // mimeapps.list names the player afterwards
        bool packageThere;     // the player's MIME package is installed afterwards
        const char* said;      // what standard error holds ("" when nothing is to be said)
    };
    const std::vector<Case> cases = {
        {{"-install"}, 0, true, true, ""},
        {{"-uninstall"}, 0, false, false, ""},
        {{"-install"}, 0, true, true, ""},
        {{}, 1, true, true, "Strevio: cannot open the display"},
        {{"-uninstall"}, 0, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "a start" : c.arguments[0]);
        const fs::path errors = home_.Root() / "errors.txt";
        Program program(c.arguments, program_, errors.string());
        ASSERT_TRUE(program.started());
        const std::optional<int> status = program.Wait();
        ASSERT_TRUE(status.has_value());
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ": " << ReadFile(errors);
        EXPECT_EQ(WEXITSTATUS(*status), c.code) << ReadFile(errors);
        if (*c.said == '\0') {
            EXPECT_EQ(ReadFile(errors).find("Strevio:"), std::string::npos) << ReadFile(errors);
        } else {
            EXPECT_NE(ReadFile(errors).find(c.said), std::string::npos) << ReadFile(errors);
        }
        EXPECT_EQ(EntriesNamingThePlayer(list) > 0, c.playerNamed) << ReadFile(list);
        EXPECT_EQ(fs::exists(package), c.packageThere);
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(home_.RuntimeDir(), ec)) {
            if (!entry.is_directory()) {
                left.push_back(entry.path().string());
            }
        }
        EXPECT_TRUE(left.empty()) << left.front();
    }
    EXPECT_FALSE(platform::TRegistry().KeyExists("Software\\Korvanta\\Strevio"));
}

}  // namespace
