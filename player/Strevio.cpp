// The player program: builds the configuration, the application and the main window, and runs the
// window until it closes.
#include <QApplication>
#include <QCoreApplication>
#include <QCheckBox>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Dispatcher.h"
#include "platform/qt/QtDispatcher.h"
#include "player/ApplicationSetup.h"
#include "player/CodecPreload.h"
#include "player/Configuration.h"
#include "player/FormAboutSrc.h"
#include "player/FormDonateSrc.h"
#include "player/FormInfoSrc.h"
#include "player/FormMainSrc.h"
#include "player/FormSettingsSrc.h"
#include "player/Myoneinstance.h"
#include "player/SessionEnd.h"
#include "player/SetupMode.h"
#include "winutils/Winutils.h"

// Last: Xlib's macros would break the Qt headers.
#include <X11/Xlib.h>

namespace {

// The toolkit's handler of a broken Xlib connection, which ends the program with exit().
XIOErrorHandler gToolkitConnectionLost = nullptr;

// Xlib ends the program on the thread whose connection broke. An exit() would run the static destructors
// (unloading the codecs, destroying the toolkit's objects) while the engine's threads still use them, and
// the engine's drawing thread has a connection of its own, which breaks at the same moment as the
// toolkit's. So the GUI thread saves what the user set and ends the process at once; any other thread
// leaves the end to it (ExitGuard).
int OnXConnectionLost(Display* display) {
    if (!player::ExitGuard::EndForLostDisplay() && !platform::IsMainThread()) {
        // No window to save for: the GUI thread's own end is given a moment, then this one ends.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        std::_Exit(1);
    }
    return gToolkitConnectionLost != nullptr ? gToolkitConnectionLost(display) : 0;
}

// Set after the toolkit has set its own handler; the engine keeps it the process's handler when SDL's
// video output starts.
void HandleLostXConnections() {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        gToolkitConnectionLost = XSetIOErrorHandler(OnXConnectionLost);
    }
}

// The engine's threads draw through SDL into the video panel, so Xlib must be thread-safe before any
// connection is opened. Qt's X11 platform is the one the video output embeds into.
void PrepareDisplay() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || *platform == '\0') {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        platform = "xcb";
    }
    if (std::string_view(platform).starts_with("xcb")) {
        XInitThreads();
    }
}

// The dialog held in holder, built by the first call.
template <class TDialog, class... TArgs>
TDialog& Built(std::optional<TDialog>& holder, TArgs&&... args) {
    if (!holder) {
        holder.emplace(std::forward<TArgs>(args)...);
    }
    return *holder;
}

// A set-up run, in the process that was given it: installers and package scripts have no display, so
// no window system is touched.
int RunSetup(int argc, char** argv, bool uninstall) {
    player::Configuration configuration;
    player::gConfig = &configuration;
    const QCoreApplication app(argc, argv);
    const int code = winutils::ApplicationTerminated() ? 1 : player::RunSetupMode(configuration, uninstall);
    player::gConfig = nullptr;
    return code;
}

// A start that cannot reach its display ends before it makes anything that would outlive it (the shared
// objects of the display's one instance), and says why; the toolkit would abort instead.
bool DisplayReachable() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform == nullptr || !std::string_view(platform).starts_with("xcb")) {
        return true;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        const char* name = std::getenv("DISPLAY");
        std::fprintf(stderr, "Strevio: cannot open the display \"%s\"\n", name != nullptr ? name : "");
        return false;
    }
    XCloseDisplay(display);
    return true;
}

int RunPlayer(int argc, char** argv) {
    PrepareDisplay();
    // Loaded while the display answers and the application and its window start; joined before this
    // returns. None of it needs the display, whose server may take a while to answer its first client (one
    // that has just started, a remote one). The file to play is opened meanwhile too, once this start is
    // known to play it; the player takes it if it opens that same file.
    player::CodecPreload codecPreload(player::TFormMain::CodecFolder(), argc > 1 ? argv[1] : "",
                                      player::TFormMain::StartPosition());
    if (!DisplayReachable()) {
        codecPreload.Abandon();
        return 1;
    }
    // As given, byte for byte: a file name need not be valid UTF-8.
    const std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
    // A later start hands its arguments over and ends here.
    auto oneInstance = std::make_unique<player::MyOneInstance>(given);
    if (oneInstance->TerminateRequested()) {
        codecPreload.Abandon();
        return 0;
    }
    codecPreload.FileMayOpen();
    player::CatchEndSignals();
    player::Configuration configuration;
    player::gConfig = &configuration;
    QApplication app(argc, argv);
    codecPreload.ToolkitStarted();
    HandleLostXConnections();
    player::SetUpApplication(app);
    platform::InstallQtDispatcher();
    if (winutils::ApplicationTerminated()) {
        platform::UninstallQtDispatcher();
        player::gConfig = nullptr;
        return 1;
    }

    // The application has taken its own options out by now.
    const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
    int code = 0;
    try {
        // Made before the window so that it outlives it: a signal while the window closes and saves is
        // not the signal's default end. One that comes while the window is being built waits for it.
        player::TFormMain* window = nullptr;
        bool endAskedEarly = false;
        player::SessionEnd sessionEnd([&window, &endAskedEarly] {
            if (window != nullptr) {
                window->EndSessionHandler();
            } else {
                endAskedEarly = true;
            }
        });
        player::TFormMain form(configuration, arguments, std::move(oneInstance));
        window = &form;
        if (endAskedEarly) {
            QMetaObject::invokeMethod(&form, [&form] { form.EndSessionHandler(); }, Qt::QueuedConnection);
        }
        // Losing the display ends the program from inside the toolkit: what the user set is kept.
        const player::ExitGuard exitGuard([&configuration] {
            configuration.SavePreferences();
            configuration.SavePersonalConfigFile();
        });
        // The dialogs are built when first shown, none before the first picture. Destroyed before the main
        // window, whose children they are (the About box before the donation request it opens).
        std::optional<player::TFormDonate> donate;
        std::optional<player::TFormAbout> about;
        std::optional<player::TFormInfo> info;
        std::optional<player::TFormSettings> settings;
        form.SetCodecLibraryWait([&codecPreload] { codecPreload.Wait(); });
        form.SetEarlyOpenSource([&codecPreload] { return codecPreload.TakeEarlyOpen(); });
        form.SetAboutDialog([&] { Built(about, Built(donate, &form), &form).exec(); });
        form.SetMultiMonitorNotice([&] {
            Built(info, &form).ShowInfo(0, "", "");
            return info->CheckDoNotDisplay->isChecked();
        });
        form.SetDonationCheck([&] {
            if (player::DonateDue(configuration)) {
                player::ShowDonateIfDue(configuration, Built(donate, &form));
            }
        });
        form.SetSettingsDialog([&] { Built(settings, configuration, &form).exec(); });
        if (const std::optional<int> setupCode = form.ShowMainForm()) {
            code = *setupCode;
        } else {
            code = app.exec();
        }
    } catch (const std::exception& e) {
        // Shown while the application can still show it; the program then ends with a failure.
        player::ShowUncaughtException(e.what());
        code = 1;
    } catch (...) {
        player::ShowUncaughtException("");
        code = 1;
    }
    platform::UninstallQtDispatcher();
    player::gConfig = nullptr;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> given(argv + std::min(argc, 1), argv + argc);
        if (player::IsSetupMode(given)) {
            return RunSetup(argc, argv, given[0] == "-uninstall");
        }
        return RunPlayer(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Strevio: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "Strevio: unexpected failure\n");
    }
    return 1;
}
