/*
 * Reduces names that come from a server to safe base names and finds a free place for a downloaded
 * file. SafeServerFileName refuses a name outright, while ServerFileExtension and
 * DispositionExtension only take its extension; FreeTargetName and FreeResultName first try to
 * remove a file already there and rename around one that cannot be removed.
 */
#include "pollwick/DownloadFileName.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pollwick/HttpAnswer.h"

namespace pollwick {

namespace fs = std::filesystem;

namespace {

std::string BaseName(const std::string& name) {
    // ":" cuts too, so "C:setup.exe" gives "setup.exe" and "a/b\\c.txt" gives "c.txt".
    const size_t cut = name.find_last_of("/\\:");
    return cut == std::string::npos ? name : name.substr(cut + 1);
}

// 1 to 8 letters or digits.
bool UsableExtension(const std::string& ext) {
    // "tar.gz" is checked only as "gz", since callers pass the text after the last dot.
    return !ext.empty() && ext.size() <= 8 &&
           std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c); });
}

}  // namespace

std::optional<std::string> SafeServerFileName(const std::string& name) {
    std::string base = BaseName(name);
    // A leading dot refuses hidden names and covers "." and ".." as well.
    if (base.empty() || base == "." || base == ".." || base[0] == '.' || base.size() > kLongestFileName) {
        return std::nullopt;
    }
    for (unsigned char c : base) {
        if (c < 0x20 || c == 0x7f) {
            return std::nullopt;
        }
    }
    size_t dot = base.rfind('.');
    // A name with no dot passes; "setup." has an empty extension and is refused.
    if (dot != std::string::npos && !UsableExtension(base.substr(dot + 1))) {
        return std::nullopt;
    }
    return base;
}

std::string ServerFileExtension(const std::string& name) {
    const std::string base = BaseName(name);
    const size_t dot = base.rfind('.');
    // Length and control characters are not checked here, unlike SafeServerFileName.
    if (dot == std::string::npos || dot == 0 || !UsableExtension(base.substr(dot + 1))) {
        return {};
    }
    return base.substr(dot);
}

std::string DispositionExtension(const std::string& lowerLine) {
    const size_t at = lowerLine.find("filename=");
    if (at == std::string::npos) {
        return {};
    }
    std::string name = lowerLine.substr(at + std::strlen("filename="));
    // Traced: the line 'attachment; filename="setup.exe"' leaves 'setup.exe' after the quotes go,
    // nothing is cut at ";", and the result is ".exe".
    name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
    name = TrimBlanks(name.substr(0, name.find(';')));
    auto safe = SafeServerFileName(name);
    size_t dot = safe ? safe->rfind('.') : std::string::npos;
    return dot != std::string::npos ? safe->substr(dot) : std::string();
}

std::pair<std::string, std::string> SplitExtension(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        return {name, std::string()};
    }
    return {name.substr(0, dot), name.substr(dot)};
}

fs::path FreeTargetName(const fs::path& folder, std::string name) {
    std::error_code ec;
    // An error from exists ends the loop as if the name were free.
    while (fs::exists(folder / name, ec)) {
        // A removed file is tested again on the next pass; a locked "a.exe" becomes "_a.exe", then
        // "__a.exe" if that is also taken and locked.
        if (!fs::remove(folder / name, ec) || ec) {
            name = "_" + name;
        }
    }
    return folder / name;
}

fs::path FreeResultName(const fs::path& folder, const std::string& base, const std::string& ext) {
    fs::path candidate = folder / (base + ext);
    std::error_code ec;
    // With "setup.exe" locked and "setup_0.exe" absent the result is "setup_0.exe"; a removable
    // file of the tried name is used at once.
    for (int n = 0; fs::exists(candidate, ec); ++n) {
        if (fs::remove(candidate, ec) && !ec) {
            break;
        }
        candidate = folder / (base + "_" + std::to_string(n) + ext);
    }
    return candidate;
}

}  // namespace pollwick
