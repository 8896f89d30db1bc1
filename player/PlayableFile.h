// Whether an argument names a file the player can try to open, and if not, why, in words for the user.
#pragma once

#include <optional>
#include <string>

namespace player {

// Nothing when `argument` names a regular file (whether its content plays is the engine's to find);
// otherwise the reason: no such file, a folder, an option the player does not know, or something
// else that is no file. The name is quoted as given.
std::optional<std::string> WhyNotAPlayableFile(const std::string& argument);

// The text as UTF-8 for the screen: a byte that is not part of valid UTF-8 (a name from an old disk or
// archive) is read as Latin-1, so "caf\xE9" shows as "café" rather than as a replacement mark.
std::string ReadableText(const std::string& bytes);

}  // namespace player
