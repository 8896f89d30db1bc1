/*
 * Helpers for URLs, files, the temporary folder and debug output. FixURLParameters puts a "/"
 * before a query that has no path in front of it, masking the scheme's slashes so they are not
 * taken for one. ShellMoveFile moves a regular file into a folder or onto a name, picking a
 * numbered free name on request and copying across file systems when rename cannot. GetTempFolder
 * caches the platform's temporary folder under a mutex. DebugHexDump formats bytes as 16-byte rows
 * of hex with a printable column, and copyStringBetween cuts text out between two markers.
 */
#include "pollwick/Winutils_pollwick.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/SpecialFolders.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace pollwick {
namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;

// Masks the scheme's slashes so that only a path's "/" is found; same lengths, so positions stay.
std::string MaskSchemes(const std::string& url) {
    return winutils::ReplaceAll(winutils::ReplaceAll(url, "http://", "HTTP___"), "https://", "HTTPS___");
}

std::string UnmaskSchemes(const std::string& url) {
    return winutils::ReplaceAll(winutils::ReplaceAll(url, "HTTP___", "http://"), "HTTPS___", "https://");
}

// symlink_status counts even a dangling link as a taken name; "a.txt" then becomes "a (2).txt", "a
// (3).txt" and so on until a name is free.
fs::path FreeNameFor(const fs::path& target) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        return target;
    }
    const fs::path folder = target.parent_path();
    const std::string stem = target.stem().string();
    const std::string extension = target.extension().string();
    for (int n = 2;; ++n) {
        fs::path candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            return candidate;
        }
    }
}

// Copies the file source into a new or emptied target; ec tells the system's reason when it fails (the
// library's copy reports a full disk as an I/O error).
bool CopyFileContents(const fs::path& source, const fs::path& target, std::error_code& ec) {
    const int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    // The target is opened only once the source is open; its mode 0666 is further reduced by the
    // process umask.
    const int to = from < 0 ? -1 : open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = from >= 0 && to >= 0;
    // A failed open gives an empty buffer and the loop never runs.
    std::vector<char> buffer(ok ? 1 << 16 : 0);
    while (ok) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got <= 0) {
            // A read interrupted by a signal is tried again; any other error ends the copy with ok
            // false.
            ok = got == 0 || errno == EINTR;
            if (got == 0) {
                break;
            }
            continue;
        }
        for (ssize_t done = 0; ok && done < got;) {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            // A short write goes on from where it stopped; a write of 0 bytes or a non-EINTR error
            // ends the copy.
            ok = put > 0 || (put < 0 && errno == EINTR);
            done += std::max<ssize_t>(put, 0);
        }
    }
    // errno is taken before close, which could overwrite it.
    ec = ok ? std::error_code() : std::error_code(errno, std::generic_category());
    // A close error is reported only when everything before succeeded, so an earlier reason is
    // kept.
    if (to >= 0 && close(to) != 0 && ok) {
        ok = false;
        ec = std::error_code(errno, std::generic_category());
    }
    if (from >= 0) {
        close(from);
    }
    return ok;
}

// rename(2), or copy and delete when source and target lie on different file systems; ec tells why it
// failed. A copy that failed half-way is removed.
bool MoveFileTo(const fs::path& source, const fs::path& target, std::error_code& ec) {
    fs::rename(source, target, ec);
    if (!ec) {
        return true;
    }
    // Only a cross-device rename falls back to copying; every other rename error is returned as it
    // is.
    if (ec != std::errc::cross_device_link) {
        return false;
    }
    if (!CopyFileContents(source, target, ec)) {
        std::error_code ignored;
        fs::remove(target, ignored);
        return false;
    }
    // The source is removed only after a complete copy; if that removal fails, false is returned
    // and the copied target stays.
    return fs::remove(source, ec) && !ec;
}

// Moves source to target (a folder or a file name), ec telling why it failed.
bool MoveInto(const std::string& source, const std::string& target, bool renameOnCollision,
              std::string* movedTo, std::error_code& ec) {
    fs::path destination = target;
    // When target is an existing folder, the source's file name is appended to it.
    if (fs::is_directory(destination, ec)) {
        destination /= fs::path(source).filename();
    }
    if (renameOnCollision) {
        // With renameOnCollision nothing existing, not even a folder, is replaced: a free numbered
        // name is picked instead.
        destination = FreeNameFor(destination);
    } else if (fs::is_directory(destination, ec)) {
        ec = std::make_error_code(std::errc::is_a_directory);
        return false;  // never replace a folder by a file
    }
    // Without renameOnCollision, an existing file at destination is replaced by the rename.
    if (!MoveFileTo(source, destination, ec)) {
        return false;
    }
    if (movedTo != nullptr) {
        *movedTo = destination.string();
    }
    return true;
}

// Only printable ASCII from 0x20 to 0x7E is shown as itself; every other byte shows as '.'.
char Printable(unsigned char byte) {
    return byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.';
}

std::string RowCharacters(const unsigned char* row, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += Printable(row[i]);
    }
    return text;
}

// Each byte is written as "xx ", with an extra space after every 8th byte. After every 16th come
// "| ", the row's characters and a newline. For 20 bytes, the second row holds 4 bytes, so rest is
// 4 and missing is 12: twelve pads of three spaces plus one space for the middle gap keep its "|"
// in the column of full rows.
std::string HexDumpText(const unsigned char* bytes, size_t count) {
    if (count == 0) {
        return "[0 length data]\n";
    }
    std::string dump;
    char hex[8];
    for (size_t i = 1; i <= count; ++i) {
        std::snprintf(hex, sizeof hex, "%02x ", bytes[i - 1]);
        dump += hex;
        if (i % 8 == 0) {
            dump += ' ';
        }
        if (i % 16 == 0) {
            dump += "| " + RowCharacters(bytes + i - 16, 16) + "\n";
        }
    }
    const size_t rest = count % 16;
    if (rest != 0) {
        const size_t missing = 16 - rest;
        for (size_t k = missing; k >= 1; --k) {
            dump += "   ";
            if (k % 8 == 0 && missing != 8) {
                dump += ' ';
            }
        }
        dump += " | " + RowCharacters(bytes + count - rest, rest);
    }
    dump += "\n";
    return dump;
}

// Guards gTempFolder, which GetTempFolder overwrites on each call.
std::mutex gTempFolderGuard;
std::string gTempFolder;

}  // namespace

void FixURLParameters(std::string& url) {
    DebugLog(winutils::kDebugGeneral, "FixURLParameters: BEGIN [%s]", url.c_str());
    const size_t query = url.find('?');
    // A '?' at position 0 has no host before it and is left alone.
    if (query != std::string::npos && query != 0) {
        std::string work = MaskSchemes(url);
        const size_t slash = work.find('/');
        if (slash == std::string::npos || slash > query) {
            DebugLog(winutils::kDebugGeneral,
                     "FixURLParameters: URL has parameters, but no / before ? - adding. Before [%s]",
                     url.c_str());
            work.insert(query, "/");
            url = UnmaskSchemes(work);
            DebugLog(winutils::kDebugGeneral, "FixURLParameters: Modified URL [%s]", url.c_str());
        }
    }
    DebugLog(winutils::kDebugGeneral, "FixURLParameters: END   [%s]", url.c_str());
}

bool ShellMoveFile(const std::string& source, const std::string& target, bool /*silent*/,
                   bool renameOnCollision, std::string* movedTo, std::error_code* failure) {
    std::error_code ec;
    bool moved = false;
    // With an empty name, is_regular_file is never called and ec stays clear, so invalid_argument
    // is reported; otherwise its own error, when it set one, is kept.
    if (target.empty() || source.empty() || !fs::is_regular_file(source, ec)) {
        ec = ec ? ec : std::make_error_code(std::errc::invalid_argument);
    } else {
        moved = MoveInto(source, target, renameOnCollision, movedTo, ec);
    }
    // failure is written only for a move that failed, and only when the caller passed one.
    if (!moved && failure != nullptr) {
        *failure = ec;
    }
    return moved;
}

void StripTrailingSlashes(std::string& text) {
    // Every trailing slash is removed, so "/" and "///" both become empty.
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
}

void AddTrailingSlash(std::string& text) {
    // Empty text becomes "/".
    if (text.empty() || text.back() != '/') {
        text += '/';
    }
}

std::string GetTempFolder() {
    std::string folder;
    // When the platform gives no folder, both the result and the cached copy are empty.
    if (const auto temp = platform::TemporaryFolder()) {
        folder = temp->string();
    }
    if (!folder.empty()) {
        winutils::AddTrailingBackslash(folder);
    }
    std::lock_guard guard(gTempFolderGuard);
    gTempFolder = folder;
    return gTempFolder;
}

void DebugHexDump(uint32_t mask, const void* data, size_t count) {
    const winutils::PreferencesHead* prefs = winutils::DebugLogPreferences();
    // Nothing is dumped when there are no preferences or the mask shares no bit with the debug
    // mask.
    if (prefs == nullptr || (mask & static_cast<uint32_t>(prefs->DebugMask.load())) == 0) {
        return;
    }
    // Null data is dumped as zero length, whatever count says.
    winutils::DebugLogRaw(mask, HexDumpText(static_cast<const unsigned char*>(data), data ? count : 0));
}

std::string copyStringBetween(const std::string& source, const std::string& startMarker,
                              const std::string& endMarker) {
    // The first start marker is taken, and the end marker is searched only after it: "a[b]c[d]"
    // with "[" and "]" gives "b". An empty start marker matches at position 0.
    const size_t start = source.find(startMarker);
    if (start == std::string::npos) {
        DebugLog(winutils::kDebugWorkers, "copyStringBetween: Start string not found [%s]",
                 startMarker.c_str());
        return "";
    }
    const size_t from = start + startMarker.size();
    const size_t end = source.find(endMarker, from);
    if (end == std::string::npos) {
        DebugLog(winutils::kDebugWorkers, "copyStringBetween: End string not found [%s]", endMarker.c_str());
        return "";
    }
    return source.substr(from, end - from);
}

}  // namespace pollwick
