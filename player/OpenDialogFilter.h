// The file types that the Open command offers: the player's groups of media file patterns.
#pragma once

#include <QStringList>

namespace player {

// The Open dialog's filter as the player's file-type groups give it: groups separated by "|", each a
// name followed by its ";"-separated patterns.
extern const char* const kOpenDialogFilter;
// The same groups as name filters for a file dialog, each pattern in upper and lower case.
QStringList OpenDialogNameFilters();

}  // namespace player
