/*
 * Runs the update offer: sets up the process-wide configuration, turns on debug logging when
 * asked, checks for updates and shows the offer window only when the check says so. Any exception
 * escaping the window is shown in an error box instead of ending the process.
 */
#include "pollwick/PollwickMain.h"

#include <QApplication>
#include <QCoreApplication>
#include <cstring>
#include <exception>
#include <filesystem>

#include "platform/SpecialFolders.h"
#include "platform/qt/MessageBox.h"
#include "platform/qt/QtDispatcher.h"
#include "pollwick/CheckForUpdates.h"
#include "pollwick/Configuration.h"
#include "pollwick/FormMainSrc.h"
#include "winutils/Winutils_debug.h"

namespace pollwick {

namespace {

// Points the process-wide configuration at one object for as long as it lives.
class ConfigurationGlobal {
public:
    // gConfig points here only while this object lives; the destructor clears it.
    ConfigurationGlobal() { gConfig = &configuration; }
    ~ConfigurationGlobal() { gConfig = nullptr; }
    ConfigurationGlobal(const ConfigurationGlobal&) = delete;
    ConfigurationGlobal& operator=(const ConfigurationGlobal&) = delete;

    Configuration configuration;
};

void ShowEscapedException(const std::string& message) {
    platform::ShowMessageBox(platform::TMessageKind::Error, "Pollwick", message);
}

// argc is taken by reference because QApplication keeps a reference to it for its whole life.
void RunOfferWindow(int& argc, char** argv, DisplayData& data) {
    QApplication app(argc, argv);
    platform::InstallQtDispatcher();
    try {
        TFormMain form(data);
        // The window is laid out from the answer before it is first shown.
        QCoreApplication::sendPostedEvents(&form);
        form.show();
        QApplication::exec();
    } catch (const std::exception& e) {
        ShowEscapedException(e.what());
    } catch (...) {
        // An exception of unknown type has no text, so the box shows an empty message.
        ShowEscapedException("");
    }
    platform::UninstallQtDispatcher();
}

}  // namespace

int WinMain(int argc, char** argv) {
    ConfigurationGlobal global;
    Configuration& cfg = global.configuration;
    // Without a loaded configuration the program exits quietly with status 0.
    if (!cfg.loaded) {
        return 0;
    }
    // Only an exact "--debug" as the first argument counts; the mask is set before the log starts.
    const bool debug = argc > 1 && std::strcmp(argv[1], "--debug") == 0;
    cfg.Preferences.DebugMask.store(debug ? winutils::kDebugAll : 0);
    winutils::StartDebugLog();

    DisplayData data;
    const std::filesystem::path programFolder = platform::ProgramFolder().value_or(std::filesystem::path());
    if (CheckForUpdates(programFolder, data, kDesignClientWidth, kDesignClientHeight)) {
        RunOfferWindow(argc, argv, data);
    }
    // Runs whether or not the window was shown.
    DestroyUniqueWindow();
    return 0;
}

}  // namespace pollwick
