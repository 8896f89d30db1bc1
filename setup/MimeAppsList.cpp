/*
 * Edits a mimeapps.list as a vector of its lines, and provides the whole-file read and the atomic
 * write used for it. The constructor splits the text and remembers whether it ended with a line
 * end, and Text joins the lines again the same way. DefaultSection and FindDefaultLine locate the
 * header and the type's line. Defaults, PutDefaultFirst and RemoveDefault build on them and look
 * the indices up again after each edit, because inserting or erasing lines shifts them.
 */
#include "setup/MimeAppsList.h"

#include <strings.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/FileReplacement.h"
#include "setup/TextSplit.h"
#include "winutils/Winutils_string.h"

namespace setup {

namespace {

namespace fs = std::filesystem;
using winutils::Trim;

// Any line whose trimmed text begins with "[" counts as a header and ends the scan of a section.
bool IsSection(const std::string& line) {
    const std::string trimmed = Trim(line);
    return !trimmed.empty() && trimmed.front() == '[';
}

// The key of a "key=value" line, trimmed; "" for other lines.
std::string KeyOf(const std::string& line) {
    // Headers, blank lines and "#" comments have no key, and neither has a line without "="; "
    // video/mp4 = a.desktop" gives "video/mp4".
    if (IsSection(line) || Trim(line).empty() || Trim(line)[0] == '#') {
        return "";
    }
    const size_t equals = line.find('=');
    return equals == std::string::npos ? "" : Trim(line.substr(0, equals));
}

}  // namespace

MimeAppsList::MimeAppsList(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines_.push_back(line);
    }
    // getline drops each "\n" and makes no empty last line, so "a\nb" gives two lines with
    // finalLineEnd_ false, and Text returns "a\nb"; empty text counts as ended.
    finalLineEnd_ = text.empty() || text.back() == '\n';
}

std::string MimeAppsList::Text() const {
    std::string text;
    for (size_t i = 0; i < lines_.size(); ++i) {
        text += lines_[i];
        if (i + 1 < lines_.size() || finalLineEnd_) {
            text += '\n';
        }
    }
    return text;
}

int MimeAppsList::DefaultSection() const {
    for (size_t i = 0; i < lines_.size(); ++i) {
        // The header must match exactly after trimming, so "[default applications]" is not found,
        // and only the first matching header is used.
        if (Trim(lines_[i]) == kDefaultApplications) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int MimeAppsList::FindDefaultLine(const std::string& type) const {
    const int section = DefaultSection();
    if (section < 0) {
        return -1;
    }
    for (size_t i = static_cast<size_t>(section) + 1; i < lines_.size() && !IsSection(lines_[i]); ++i) {
        if (::strcasecmp(KeyOf(lines_[i]).c_str(), type.c_str()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::vector<std::string> MimeAppsList::Defaults(const std::string& type) const {
    const int line = FindDefaultLine(type);
    std::vector<std::string> ids;
    if (line < 0) {
        return ids;
    }
    const std::string& text = lines_[static_cast<size_t>(line)];
    // The "=" is there because KeyOf matched; "video/mp4=a.desktop; b.desktop;" gives a.desktop
    // and b.desktop.
    for (const std::string& id : SplitAt(text.substr(text.find('=') + 1), ';')) {
        if (!Trim(id).empty()) {
            ids.push_back(Trim(id));
        }
    }
    return ids;
}

bool MimeAppsList::PutDefaultFirst(const std::string& type, const std::string& id) {
    const std::vector<std::string> ids = Defaults(type);
    if (!ids.empty() && ids.front() == id) {
        return false;
    }
    // Taking id out first keeps it listed once. When it was the line's only id, the line (and
    // possibly the section) goes, and the steps below add them back.
    RemoveDefault(type, id);
    const int line = FindDefaultLine(type);
    if (line >= 0) {
        // The earlier ids keep their spelling, so taking ours out again restores the line as it was.
        std::string& text = lines_[static_cast<size_t>(line)];
        const size_t valueStart = text.find_first_not_of(" \t", text.find('=') + 1);
        // The id goes in ahead of the first non-blank character after "=", so "video/mp4=
        // b.desktop;" becomes "video/mp4= a.desktop;b.desktop;".
        text.insert(valueStart == std::string::npos ? text.size() : valueStart, id + ";");
        return true;
    }
    int section = DefaultSection();
    if (section < 0) {
        // Without this, the appended header would follow the old last line with no line end
        // between them in Text.
        if (!finalLineEnd_ && !lines_.empty()) {
            finalLineEnd_ = true;
        }
        lines_.push_back(kDefaultApplications);
        section = static_cast<int>(lines_.size()) - 1;
    }
    // After the section's last entry, ahead of the blank lines that separate it from the next section.
    size_t at = static_cast<size_t>(section) + 1;
    // With the header at 0, an entry at 1, a blank line at 2 and a header at 3, at becomes 2, so
    // the new line goes in ahead of the blank line.
    for (size_t i = at; i < lines_.size() && !IsSection(lines_[i]); ++i) {
        if (!Trim(lines_[i]).empty()) {
            at = i + 1;
        }
    }
    lines_.insert(lines_.begin() + static_cast<long>(at), type + "=" + id + ";");
    return true;
}

bool MimeAppsList::RemoveDefault(const std::string& type, const std::string& id) {
    const int line = FindDefaultLine(type);
    if (line < 0) {
        return false;
    }
    std::string& text = lines_[static_cast<size_t>(line)];
    // The blanks after "=" stay where they were.
    const size_t equals = text.find('=') + 1;
    // A value of only blanks gives the line's end instead of npos.
    const size_t valueStart = std::min(text.find_first_not_of(" \t", equals), text.size());
    std::vector<std::string> ids = SplitAt(text.substr(valueStart), ';');
    std::vector<std::string> kept;
    bool anyLeft = false;
    for (const std::string& each : ids) {
        // Pieces compare after trimming. Empty pieces are kept but do not count as an id left on
        // the line.
        if (Trim(each) != id) {
            kept.push_back(each);
            anyLeft = anyLeft || !Trim(each).empty();
        }
    }
    if (kept.size() == ids.size()) {
        return false;
    }
    if (anyLeft) {
        std::string value;
        for (size_t i = 0; i < kept.size(); ++i) {
            value += (i > 0 ? ";" : "") + kept[i];
        }
        text = text.substr(0, valueStart) + value;
        return true;
    }
    // The section goes only when its header is followed directly by the end or by another header;
    // a blank or comment line keeps it.
    lines_.erase(lines_.begin() + line);
    const int section = DefaultSection();
    const size_t next = static_cast<size_t>(section) + 1;
    if (section >= 0 && (next == lines_.size() || IsSection(lines_[next]))) {
        lines_.erase(lines_.begin() + section);
    }
    return true;
}

bool ReadWholeFile(const fs::path& file, std::string& text) {
    text.clear();
    std::error_code ec;
    // A missing file gives "" and true; a failed existence check gives false.
    if (!fs::exists(file, ec)) {
        return !ec;
    }
    // Binary mode keeps "\r\n" and the other bytes exactly as they are in the file.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

bool ReplaceFileAtomically(const fs::path& file, const std::string& text, std::string& error) {
    std::error_code ec;
    // An error making the folder is ignored here, and a failure to write is then reported by
    // ReplaceFileContents.
    fs::create_directories(file.parent_path(), ec);
    platform::ReplaceOptions options;
    options.keepReadOnlyFile = true;
    const platform::ReplacedFile replaced = platform::ReplaceFileContents(file, text, options);
    if (!replaced) {
        error = replaced.error;
        return false;
    }
    return true;
}

}  // namespace setup
