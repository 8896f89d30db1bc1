// The installer's set-up and clean-up runs of the player ("-install", "-uninstall"): the preferences and
// the file associations are made or removed, and no window shows.
#pragma once

#include <string>
#include <vector>

namespace player {

class Configuration;

// True when the arguments ask for a set-up run: "-install" or "-uninstall" as the only argument, in
// exactly that case. A set-up run acts in the process that was given it and is never handed over.
bool IsSetupMode(const std::vector<std::string>& arguments);

// Loads the preferences (a store that cannot be read ends the run there); on uninstall empties the
// associated types and turns the update check off; saves them, has the association setter apply them, and
// on uninstall deletes the preference keys. Needs no display and no application object. Returns the
// program's exit code: 0, or 1 when a step failed (each failure is written to stderr).
int RunSetupMode(Configuration& config, bool uninstall);

}  // namespace player
