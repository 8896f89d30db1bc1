// The names of downloaded files: a name that a server (or the update answer) gives is reduced to a safe
// base name or refused, and a name already taken in the target folder gives way to a free one.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace pollwick {

// The longest file name taken from a server, in bytes: what file systems hold (255), less room for the
// number that a taken name gets ("_12", " (3)").
inline constexpr size_t kLongestFileName = 255 - 16;

// A file name reduced to its base name; nothing when the result is empty, "." or "..", hidden, longer than
// kLongestFileName, holds control characters or has an extension that is not 1 to 8 letters or digits.
std::optional<std::string> SafeServerFileName(const std::string& name);

// The extension (with its dot) of a server's file name, also of one that SafeServerFileName refuses for
// its length or its other characters; empty when the base name has none, is hidden or its extension is
// not 1 to 8 letters or digits.
std::string ServerFileExtension(const std::string& name);

// The extension (with its dot) of the file name that a lower-cased Content-Disposition header line
// announces; empty when it names none, or a name SafeServerFileName refuses.
std::string DispositionExtension(const std::string& lowerLine);

// A name split at its last dot into base and extension (with the dot); no dot: the whole name and "".
std::pair<std::string, std::string> SplitExtension(const std::string& name);

// Where a file named name goes in folder: a file of that name is removed first; one that cannot be
// removed is avoided by putting "_" before the name, as often as needed.
std::filesystem::path FreeTargetName(const std::filesystem::path& folder, std::string name);

// Where the result base + ext goes in folder: a file of that name is removed first; one that cannot be
// removed gives base_0 + ext, base_1 + ext, ... up to the first free or removable one.
std::filesystem::path FreeResultName(const std::filesystem::path& folder, const std::string& base,
                                     const std::string& ext);

}  // namespace pollwick
