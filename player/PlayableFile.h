// Whether an argument names a file the player can try to open, and if not, why, in words for the user.
#pragma once

#include <optional>
#include <string>

namespace player {

// Nothing when `argument` names a regular file (whether its content plays is the engine's to find);
// otherwise the reason: no such file, a folder, an option the player does not know, or something
// else that is no file. The name is quoted as given.
std::optional<std::string> WhyNotAPlayableFile(const std::string& argument);

}  // namespace player
