#include "player/SetupMode.h"

#include <cstdio>

#include "player/Configuration.h"
#include "winutils/Winutils_debug.h"

namespace player {

using winutils::DebugLog;
using winutils::kDebugGeneral;

bool IsSetupMode(const std::vector<std::string>& arguments) {
    return arguments.size() == 1 && (arguments[0] == "-install" || arguments[0] == "-uninstall");
}

int RunSetupMode(Configuration& config, bool uninstall) {
    const char* mode = uninstall ? "-uninstall" : "-install";
    DebugLog(kDebugGeneral, "TFormMain::FormShow: %s", mode);
    // A store that cannot be read can neither take the wishes nor tell what the setter achieved.
    if (!config.LoadPreferences()) {
        std::fprintf(stderr, "Strevio: %s failed: the preferences could not be read\n", mode);
        return 1;
    }
    if (uninstall) {
        config.AssociatedFileTypes.Clear();
        config.Preferences.CheckForUpdates = false;
    }
    const bool saved = config.SavePreferences();
    // The setter finds the wishes just saved (none on uninstall) and leaves what it achieved.
    const bool associated = config.SetFileAssociations();
    const bool deleted = !uninstall || config.DeletePreferenceKeys();
    if (!saved) {
        std::fprintf(stderr, "Strevio: %s failed: the preferences could not be written\n", mode);
    }
    if (!associated) {
        std::fprintf(stderr, "Strevio: %s failed: the file associations were not all %s by %s\n", mode,
                     uninstall ? "removed" : "made", config.AssociationSetterPath().c_str());
    }
    if (!deleted) {
        std::fprintf(stderr, "Strevio: %s failed: the preferences could not be removed\n", mode);
    }
    return saved && associated && deleted ? 0 : 1;
}

}  // namespace player
