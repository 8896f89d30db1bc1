/*
 * Reads and writes a registry hive kept as a text file. Names are compared by a folded form: UTF-8
 * with capitals mapped to small letters in a few alphabets. HiveParser turns the file's bytes
 * (UTF-8, UTF-8 with BOM, or UTF-16LE with BOM) into a RegHive tree of RegKeyNode keys, keeping
 * every line it cannot read as written. SerialiseHive writes that tree back in the same encoding
 * and line end. HiveFile caches the parsed hive against a stat snapshot of the file. Modify
 * follows links, takes the lock, reloads, applies a change to the cached tree and saves it through
 * ReplaceFileContents.
 */
#include "platform/RegistryFile.h"

#include "platform/FileReplacement.h"
#include "platform/RegistryLock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <unordered_map>

namespace platform {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------
// Names

namespace {

// Decodes one UTF-8 sequence at `pos`; a byte that starts no valid sequence stands for itself.
char32_t DecodeAt(std::string_view s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(pos);
    // The lead byte gives the count of continuation bytes; bytes 0x80–0xC1 and 0xF5 and above give
    // 0 and stand for themselves. Example: "\xC3\xA9" has lead 0xC3, so extra is 1 and cp starts
    // as 0xC3 & 0x1F = 0x03. Then (0x03 << 6) | 0x29 gives 0xE9, and pos moves on by 2.
    const int extra = lead >= 0xF0 && lead < 0xF5   ? 3
                      : lead >= 0xE0 && lead < 0xF0 ? 2
                      : lead >= 0xC2 && lead < 0xE0 ? 1
                                                    : 0;
    if (extra == 0) {
        ++pos;
        return lead;
    }
    // 0x3F >> extra keeps 5, 4 or 3 payload bits of the lead for 1, 2 or 3 continuation bytes.
    char32_t cp = lead & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        // On a short or broken sequence only the lead is taken, so the next byte is examined again
        // as a lead of its own.
        if (pos + i >= s.size() || (byte(pos + i) & 0xC0) != 0x80) {
            ++pos;
            return lead;
        }
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    }
    pos += extra + 1;
    return cp;
}

// Writes a code point as 1 to 4 UTF-8 bytes, undoing DecodeAt for the code points it returns.
void Encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Maps capital letters to small ones in the ranges below and returns every other code point
// unchanged, e.g. 'A' (0x41) becomes 0x61.
char32_t FoldCodePoint(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + 0x20;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return c + 0x20;
    }
    if (c >= 0x100 && c <= 0x17F) {
        // Latin Extended-A pairs capital and small letters: even-odd, except in the two odd-even runs.
        const bool oddRun = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x178) {
            return 0xFF;
        }
        // These code points fold to themselves, so none is paired with a neighbour by the even-odd
        // rule below.
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
            return c;
        }
        // Example: 0x100 is even and outside the odd runs, so it becomes 0x101, and 0x101 stays.
        // In an odd run, 0x139 becomes 0x13A and 0x13A stays.
        return oddRun ? ((c & 1) ? c + 1 : c) : ((c & 1) ? c : c + 1);
    }
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) {
        return c + 0x20;
    }
    if (c >= 0x410 && c <= 0x42F) {
        return c + 0x20;
    }
    // This range lies 0x50 below its small letters, e.g. 0x401 becomes 0x451.
    if (c >= 0x400 && c <= 0x40F) {
        return c + 0x50;
    }
    return c;
}

}  // namespace

// The folded form is the comparison key for every name lookup: FindValue, FindSubKey, the parser's
// value index and StartsWithNoCase.
std::string FoldName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    size_t pos = 0;
    while (pos < name.size()) {
        const size_t start = pos;
        const char32_t cp = DecodeAt(name, pos);
        // A one-byte step over a byte of 0x80 or more means DecodeAt fell back. Re-encoding that
        // byte would make two bytes of it (0xC3 would give C3 83), so it is copied unchanged
        // instead.
        if (pos == start + 1 && static_cast<unsigned char>(name[start]) >= 0x80) {
            out += name[start];  // not UTF-8: kept as the byte it is
        } else {
            Encode(FoldCodePoint(cp), out);
        }
    }
    return out;
}

// Both names are folded anew on each call, so a comparison costs time in proportion to their
// lengths.
bool SameName(std::string_view a, std::string_view b) {
    return FoldName(a) == FoldName(b);
}

// Rejects an empty name, the path separator '\' and control bytes (below 0x20, and 0x7F). Bytes of
// 0x80 and above are allowed.
bool IsValidKeyName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\' || c < 0x20 || c == 0x7F) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// The tree

void RegKeyNode::CopyOwnContent(const RegKeyNode& other) {
    // Copies everything except subKeys, so the copy assignment below can fill the sub-keys level
    // by level.
    name = other.name;
    entries = other.entries;
    header = other.header;
    trailer = other.trailer;
}

// Members start empty, and the copy assignment then fills them.
RegKeyNode::RegKeyNode(const RegKeyNode& other) {
    *this = other;
}

RegKeyNode& RegKeyNode::operator=(const RegKeyNode& other) {
    if (this == &other) {
        return *this;
    }
    // The tree is built in a separate node and only then moved in. If an allocation throws, *this
    // is left unchanged, and a descendant of *this passed as `other` is read whole before *this
    // changes.
    RegKeyNode copy;
    // Level by level: each pair is a source key and its copy, whose sub-keys are still to be made.
    std::vector<std::pair<const RegKeyNode*, RegKeyNode*>> pending{{&other, &copy}};
    while (!pending.empty()) {
        const auto [from, to] = pending.back();
        pending.pop_back();
        to->CopyOwnContent(*from);
        // Each sub-key vector is sized once, before addresses of its elements go onto `pending`,
        // so those pointers stay valid as no later growth reallocates it.
        to->subKeys.resize(from->subKeys.size());
        for (size_t i = 0; i < from->subKeys.size(); ++i) {
            pending.emplace_back(&from->subKeys[i], &to->subKeys[i]);
        }
    }
    return *this = std::move(copy);
}

RegKeyNode& RegKeyNode::operator=(RegKeyNode&& other) noexcept {
    if (this != &other) {
        // The old sub-keys go through the destructor below, which does not recurse.
        RegKeyNode old(std::move(*this));
        name = std::move(other.name);
        entries = std::move(other.entries);
        subKeys = std::move(other.subKeys);
        header = std::move(other.header);
        trailer = std::move(other.trailer);
    }
    return *this;
}

RegKeyNode::~RegKeyNode() {
    // Sub-keys are taken out before they are destroyed, so each destructor meets no nested keys.
    std::vector<RegKeyNode> pending = std::move(subKeys);
    while (!pending.empty()) {
        // Each node's sub-keys are moved onto `pending` and cleared, so the node's own destructor
        // finds nothing nested. The tree is freed with a heap stack of any depth.
        RegKeyNode node = std::move(pending.back());
        pending.pop_back();
        for (RegKeyNode& sub : node.subKeys) {
            pending.push_back(std::move(sub));
        }
        node.subKeys.clear();
    }
}

// A linear scan that returns the first non-comment entry whose folded name matches. "" finds the
// default value.
RegEntry* RegKeyNode::FindValue(std::string_view valueName) {
    const std::string folded = FoldName(valueName);
    for (RegEntry& e : entries) {
        if (e.kind != RegEntry::Kind::Comment && FoldName(e.name) == folded) {
            return &e;
        }
    }
    return nullptr;
}

// Shares the non-const lookup; nothing is modified through it.
const RegEntry* RegKeyNode::FindValue(std::string_view valueName) const {
    return const_cast<RegKeyNode*>(this)->FindValue(valueName);
}

RegKeyNode* RegKeyNode::FindSubKey(std::string_view keyName) {
    const std::string folded = FoldName(keyName);
    for (RegKeyNode& k : subKeys) {
        if (FoldName(k.name) == folded) {
            return &k;
        }
    }
    return nullptr;
}

const RegKeyNode* RegKeyNode::FindSubKey(std::string_view keyName) const {
    return const_cast<RegKeyNode*>(this)->FindSubKey(keyName);
}

// An empty path gives this node itself.
RegKeyNode* RegKeyNode::Find(const std::vector<std::string>& path) {
    RegKeyNode* node = this;
    for (const std::string& part : path) {
        node = node->FindSubKey(part);
        if (!node) {
            return nullptr;
        }
    }
    return node;
}

const RegKeyNode* RegKeyNode::Find(const std::vector<std::string>& path) const {
    return const_cast<RegKeyNode*>(this)->Find(path);
}

// Missing parts are created in the spelling given. `created` is only ever set to true, so the
// caller starts it false. emplace_back may move a node's existing sub-keys, so pointers to them
// taken earlier must be taken again.
RegKeyNode& RegKeyNode::FindOrCreate(const std::vector<std::string>& path, bool& created) {
    RegKeyNode* node = this;
    for (const std::string& part : path) {
        RegKeyNode* next = node->FindSubKey(part);
        if (!next) {
            node->subKeys.emplace_back(part);
            next = &node->subKeys.back();
            created = true;
        }
        node = next;
    }
    return *node;
}

// ---------------------------------------------------------------------------------------------------------
// Parsing

namespace {

// Also strips '\r', so a CR left from a line end never reaches the parser. TrimLeft strips only
// blanks and tabs.
std::string_view TrimRight(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    return s;
}

// -1 marks a character that is no hexadecimal digit; callers treat it as unreadable.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Case-insensitive prefix test, e.g. "DWORD:0000002a" matches "dword:".
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && FoldName(s.substr(0, prefix.size())) == FoldName(prefix);
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

// Only trailing blanks are trimmed; the header must start at the beginning of the line.
bool IsHeaderLine(std::string_view line) {
    line = TrimRight(line);
    return line == "REGEDIT4" || line == "Windows Registry Editor Version 5.00";
}

// UTF-16LE to UTF-8. A lone surrogate is carried as its own three-byte form, so that it comes back.
std::string Utf16LeToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto unitAt = [&](size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t unit = unitAt(i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = unitAt(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        Encode(unit, out);
    }
    return out;
}

// Splits code points above 0xFFFF into a surrogate pair: 0x1F600 gives 0xD800 + 0x3D and 0xDC00 +
// 0x200. A lone surrogate carried in three bytes decodes back to its own value and is written as
// one unit.
std::string Utf8ToUtf16Le(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    const auto unit = [&](char32_t u) {
        out += static_cast<char>(u & 0xFF);
        out += static_cast<char>((u >> 8) & 0xFF);
    };
    for (size_t pos = 0; pos < text.size();) {
        const char32_t cp = DecodeAt(text, pos);
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// Raised inside the parser for a line that cannot be read; the line is then kept as written.
struct UnreadableLine {
    std::string reason;
};

// lines_ holds views into decoded_ or into the bytes handed in, so those bytes must outlive the
// parser. ParseHive keeps them alive for the whole parse.
class HiveParser {
public:
    HiveParser(std::string_view bytes, const std::string& rootName) : hive_(rootName) {
        SplitLines(Decode(bytes));
    }

    // A header counts only on the first line; any other header line is read as an ordinary line.
    RegHive Parse() {
        size_t first = 0;
        if (!lines_.empty() && IsHeaderLine(lines_[0])) {
            hive_.header = std::string(lines_[0]);
            first = 1;
        }
        for (index_ = first; index_ < lines_.size(); ++index_) {
            ParseLine(lines_[index_]);
        }
        const bool blank = std::all_of(lines_.begin(), lines_.end(),
                                       [](std::string_view line) { return TrimLeft(TrimRight(line)).empty(); });
        // A file with a header, a section, or nothing but blanks is a hive. Any other file (only
        // stray text, say) is flagged, and HiveFile refuses to read or overwrite it.
        hive_.recognised = first == 1 || sawSection_ || blank;
        return std::move(hive_);
    }

private:
    // UTF-16LE is recognised only by its BOM. A UTF-8 BOM is stripped and remembered so that
    // SerialiseHive writes it back.
    std::string_view Decode(std::string_view bytes) {
        if (bytes.substr(0, kUtf16LeBom.size()) == kUtf16LeBom) {
            hive_.encoding = RegHive::Encoding::Utf16Le;
            decoded_ = Utf16LeToUtf8(bytes.substr(kUtf16LeBom.size()));
            return decoded_;
        }
        if (bytes.substr(0, kUtf8Bom.size()) == kUtf8Bom) {
            hive_.encoding = RegHive::Encoding::Utf8WithBom;
            bytes.remove_prefix(kUtf8Bom.size());
        }
        return bytes;
    }

    // Lines end with CR LF, LF or CR; the first line end found is the one the file is written back with.
    void SplitLines(std::string_view text) {
        bool endSeen = false;
        size_t pos = 0;
        while (pos < text.size()) {
            const size_t end = text.find_first_of("\r\n", pos);
            if (end == std::string_view::npos) {
                lines_.push_back(text.substr(pos));
                break;
            }
            lines_.push_back(text.substr(pos, end - pos));
            // CR directly followed by LF is one line end; a CR at the very end is one of length 1.
            // Example: "a\r\nb\n" gives lines "a" and "b" with lineEnd "\r\n", and no empty last
            // line.
            const size_t length = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1;
            if (!endSeen) {
                hive_.lineEnd = std::string(text.substr(end, length));
                endSeen = true;
            }
            pos = end + length;
        }
    }

    void Note(const std::string& reason) {
        // Line numbers start at 1 and count from the first line after the BOM.
        hive_.unreadable.push_back({static_cast<int>(index_ + 1), reason});
    }

    void ParseLine(std::string_view raw) {
        const std::string_view line = TrimLeft(TrimRight(raw));
        // Blank lines are not kept; AppendSection writes one before each section instead.
        if (line.empty()) {
            return;
        }
        // Sections are checked before keptAsWritten_, so a readable section ends an unreadable
        // run. Comments and values inside such a run are kept with it.
        if (line.front() == '[') {
            try {
                OpenSection(line, raw);
            } catch (const UnreadableLine& e) {
                KeepUnreadableSection(raw, e.reason);
            }
            return;
        }
        if (keptAsWritten_) {
            keptAsWritten_->emplace_back(raw);
            return;
        }
        if (line.front() == ';') {
            KeepLine(raw);
            return;
        }
        const size_t firstLine = index_;
        try {
            ParseValue(line, firstLine);
        } catch (const UnreadableLine& e) {
            // index_ goes back to the value's first line, so the note names that line and the line
            // kept is that one.
            index_ = firstLine;
            Note(e.reason);
            KeepLine(raw);
        }
    }

    // A comment or an unreadable line: in its key when there is one, else before the first key.
    void KeepLine(std::string_view raw) {
        if (key_) {
            // A Comment entry is written back as its text alone and is skipped by FindValue.
            key_->entries.push_back({RegEntry::Kind::Comment, {}, std::string(raw), 0, {}});
        } else {
            hive_.preamble.emplace_back(raw);
        }
    }

    // The section and every line up to the next readable section stay together, after the key read last
    // (so that values added to that key never land inside them).
    void KeepUnreadableSection(std::string_view raw, const std::string& reason) {
        Note(reason);
        // The trailer is written after the key's entries, so a value written later goes among the
        // entries, never inside the kept run.
        keptAsWritten_ = key_ ? &key_->trailer : &hive_.preamble;
        // AppendKeptLines writes an empty text as a single line end.
        keptAsWritten_->emplace_back();  // the blank line that opens a section
        keptAsWritten_->emplace_back(raw);
    }

    // The key path inside "[...]", allowing a comment after the closing bracket.
    static std::string_view SectionPath(std::string_view line) {
        // Example: "[HKEY_CURRENT_USER\A] ; note" gives "HKEY_CURRENT_USER\A". "[A" and "[A]x" are
        // unreadable.
        size_t close = line.size() - 1;
        if (line.back() != ']') {
            close = line.rfind(']');
            if (close == std::string_view::npos || TrimLeft(line.substr(close + 1)).front() != ';') {
                throw UnreadableLine{"the key line does not end with ']'"};
            }
        }
        return line.substr(1, close - 1);
    }

    void OpenSection(std::string_view line, std::string_view raw) {
        const std::string_view inner = SectionPath(line);
        if (!inner.empty() && inner.front() == '-') {
            throw UnreadableLine{"a key deletion is not a key"};
        }
        std::vector<std::string> parts;
        size_t start = 0;
        while (true) {
            const size_t end = inner.find('\\', start);
            // Splits on every '\'. "[HKEY_CURRENT_USER\A\\B]" gives "A", "" and "B", and the empty
            // part is rejected below; "[]" gives one empty part, which fails the root check.
            parts.emplace_back(inner.substr(start, end == std::string_view::npos ? end : end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
        if (!SameName(parts.front(), hive_.rootName)) {
            throw UnreadableLine{"the key is not in " + hive_.rootName};
        }
        parts.erase(parts.begin());
        for (const std::string& part : parts) {
            if (!IsValidKeyName(part)) {
                throw UnreadableLine{"the key path holds an empty or invalid name"};
            }
        }
        bool created = false;
        key_ = &hive_.root.FindOrCreate(parts, created);
        // A key named in several sections keeps the header of its first one and gathers the values
        // of all of them.
        if (key_->header.empty()) {
            key_->header = std::string(raw);
        }
        std::string folded;
        for (const std::string& part : parts) {
            // The index key is the folded path, so "[…\Soft]" and "[…\SOFT]" share one value index
            // ("soft\"). The root's own values use "".
            folded += FoldName(part) + '\\';
        }
        keyValues_ = &valueIndex_[folded];
        keptAsWritten_ = nullptr;
        sawSection_ = true;
    }

    void ParseValue(std::string_view line, size_t firstLine) {
        if (!key_) {
            throw UnreadableLine{"a value comes before any key"};
        }
        size_t pos = 0;
        std::string name;
        if (line.front() == '@') {
            pos = 1;
        } else if (line.front() == '"') {
            name = ParseQuoted(line, pos);
        } else {
            throw UnreadableLine{"the line is neither a key, a value nor a comment"};
        }
        // Blanks between the name and '=' are skipped.
        pos = line.size() - TrimLeft(line.substr(pos)).size();
        if (pos >= line.size() || line[pos] != '=') {
            throw UnreadableLine{"'=' is missing after the value name"};
        }
        RegEntry entry = ParseData(TrimLeft(line.substr(pos + 1)));
        entry.name = std::move(name);
        // raw keeps the value's lines as written, joined by '\n'. While it is non-empty,
        // AppendEntry writes them back instead of re-encoding the value.
        for (size_t i = firstLine; i <= index_; ++i) {
            entry.raw += lines_[i];
            entry.raw += i < index_ ? "\n" : "";
        }
        // The position stays valid because entries only grow while parsing.
        const auto [slot, added] = keyValues_->try_emplace(FoldName(entry.name), key_->entries.size());
        if (added) {
            key_->entries.push_back(std::move(entry));
        } else {
            // A repeated value replaces the earlier one, as an import does.
            RegEntry& existing = key_->entries[slot->second];
            // The entry keeps the first spelling in `name`, while its data and raw lines come from
            // the later line; the earlier lines are not written again.
            entry.name = existing.name;
            existing = std::move(entry);
        }
    }

    // After a value only blanks and a comment may follow.
    static void RequireOnlyComment(std::string_view rest) {
        rest = TrimLeft(rest);
        if (!rest.empty() && rest.front() != ';') {
            throw UnreadableLine{"text follows the value"};
        }
    }

    RegEntry ParseData(std::string_view data) {
        RegEntry entry;
        if (!data.empty() && data.front() == '"') {
            size_t pos = 0;
            entry.kind = RegEntry::Kind::String;
            entry.text = ParseQuoted(data, pos);
            RequireOnlyComment(data.substr(pos));
        } else if (StartsWithNoCase(data, "dword:")) {
            const std::string_view rest = data.substr(6);
            const size_t end = std::min(rest.find_first_of(" \t;"), rest.size());
            entry.kind = RegEntry::Kind::Dword;
            entry.dword = ParseDword(rest.substr(0, end));
            RequireOnlyComment(rest.substr(end));
        } else if (IsTypedData(data)) {
            entry.kind = RegEntry::Kind::Other;
            entry.text = std::string(data);
            // Binary data goes on over lines that end with a backslash; they are kept as written.
            while (!TrimRight(lines_[index_]).empty() && TrimRight(lines_[index_]).back() == '\\' &&
                   index_ + 1 < lines_.size()) {
                ++index_;
                entry.text += '\n';
                entry.text += lines_[index_];
            }
        } else {
            throw UnreadableLine{"the value's data is neither a text, a dword nor typed data"};
        }
        return entry;
    }

    static std::uint32_t ParseDword(std::string_view digits) {
        // At most 8 digits, so the shifts cannot overflow 32 bits.
        if (digits.empty() || digits.size() > 8) {
            throw UnreadableLine{"a dword needs 1 to 8 hexadecimal digits"};
        }
        std::uint32_t value = 0;
        for (char c : digits) {
            const int d = HexDigit(c);
            if (d < 0) {
                throw UnreadableLine{"a dword needs 1 to 8 hexadecimal digits"};
            }
            value = (value << 4) | static_cast<std::uint32_t>(d);
        }
        return value;
    }

    // "hex:", "hex(2):" and the like: a type word of letters, digits and parentheses, then ':'.
    static bool IsTypedData(std::string_view data) {
        // Example: "hex(2):41,00" is typed data, while ":41" and "hex 2:41" are not. "dword:"
        // never gets here, as it is tried first.
        const size_t colon = data.find(':');
        if (colon == 0 || colon == std::string_view::npos) {
            return false;
        }
        for (char c : data.substr(0, colon)) {
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '(' || c == ')')) {
                return false;
            }
        }
        return true;
    }

    // Reads a quoted text starting at `pos` (on the opening quote); leaves `pos` after the closing one.
    static std::string ParseQuoted(std::string_view line, size_t& pos) {
        std::string out;
        ++pos;
        while (pos < line.size()) {
            const char c = line[pos++];
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash at the very end falls through to the error for a missing closing quote.
            if (pos >= line.size()) {
                break;
            }
            const char e = line[pos++];
            switch (e) {
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'x': {
                    const int hi = pos < line.size() ? HexDigit(line[pos]) : -1;
                    const int lo = pos + 1 < line.size() ? HexDigit(line[pos + 1]) : -1;
                    if (hi < 0 || lo < 0) {
                        throw UnreadableLine{"\\x needs two hexadecimal digits"};
                    }
                    // Example: "\x41" gives the byte 0x41.
                    out += static_cast<char>(hi * 16 + lo);
                    pos += 2;
                    break;
                }
                default:
                    throw UnreadableLine{std::string("unknown escape \\") + e};
            }
        }
        throw UnreadableLine{"a quoted text has no closing quote"};
    }

    std::string decoded_;  // the text, when the file was not UTF-8
    std::vector<std::string_view> lines_;
    size_t index_ = 0;
    RegHive hive_;
    RegKeyNode* key_ = nullptr;
    bool sawSection_ = false;
    // While inside a section that cannot be read: where its lines are kept.
    std::vector<std::string>* keptAsWritten_ = nullptr;
    // Per key (by folded path), the position of each value by folded name, so that a large key parses
    // in linear time.
    std::unordered_map<std::string, std::unordered_map<std::string, size_t>> valueIndex_;
    std::unordered_map<std::string, size_t>* keyValues_ = nullptr;
};

// Undoes ParseQuoted: '\', '"', '\n', '\r' and '\t' get their named escapes, other control bytes
// become "\x" and two small hex digits (0x01 gives "\x01"). Bytes of 0x80 and above are written as
// they are.
void AppendQuoted(std::string_view text, std::string& out) {
    static const char* const kHex = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

// Appends text kept as written (continuation lines joined by '\n') with the hive's line end.
void AppendKeptLines(std::string_view text, const std::string& eol, std::string& out) {
    // Each piece between '\n' characters ends with the hive's line end: "a\nb" gives "a", eol,
    // "b", eol.
    for (size_t pos = 0;;) {
        const size_t end = text.find('\n', pos);
        out += text.substr(pos, end == std::string_view::npos ? end : end - pos);
        out += eol;
        if (end == std::string_view::npos) {
            return;
        }
        pos = end + 1;
    }
}

void AppendEntry(const RegEntry& e, const std::string& eol, std::string& out) {
    if (e.kind == RegEntry::Kind::Comment) {
        AppendKeptLines(e.text, eol, out);
        return;
    }
    // Raw lines take priority, so a value read from the file is written back exactly as it was.
    if (!e.raw.empty()) {
        AppendKeptLines(e.raw, eol, out);
        return;
    }
    if (e.name.empty()) {
        out += '@';
    } else {
        AppendQuoted(e.name, out);
    }
    out += '=';
    switch (e.kind) {
        case RegEntry::Kind::String:
            AppendQuoted(e.text, out);
            out += eol;
            break;
        case RegEntry::Kind::Dword: {
            char buf[16];
            // Example: 42 is written as "dword:0000002a".
            std::snprintf(buf, sizeof buf, "dword:%08x", e.dword);
            out += buf;
            out += eol;
            break;
        }
        default:
            AppendKeptLines(e.text, eol, out);
            break;
    }
}

// A key gets a section of its own when it had one, holds values, or is empty (so that it exists).
void AppendSection(const RegKeyNode& key, const std::string& path, bool isRoot, const std::string& eol,
                   std::string& out) {
    // An empty key below the root with no sub-keys needs a section to exist after a reload. One
    // with sub-keys is rebuilt from their sections by FindOrCreate. The trailer is written even
    // when the section itself is not.
    if (!key.header.empty() || !key.entries.empty() || (!isRoot && key.subKeys.empty())) {
        out += eol;
        if (key.header.empty()) {
            out += '[';
            out += path;
            out += ']';
            out += eol;
        } else {
            AppendKeptLines(key.header, eol, out);
        }
        for (const RegEntry& e : key.entries) {
            AppendEntry(e, eol, out);
        }
    }
    for (const std::string& line : key.trailer) {
        AppendKeptLines(line, eol, out);
    }
}

}  // namespace

// Visits keys in the same depth-first order SerialiseHive writes them, pushing sub-keys in reverse
// so the first is taken first. Every trailer is left empty.
std::vector<std::string> RegKeyNode::TakeTrailers() {
    std::vector<std::string> lines;
    std::vector<RegKeyNode*> pending{this};
    while (!pending.empty()) {
        RegKeyNode* node = pending.back();
        pending.pop_back();
        lines.insert(lines.end(), std::make_move_iterator(node->trailer.begin()),
                     std::make_move_iterator(node->trailer.end()));
        node->trailer.clear();
        for (auto it = node->subKeys.rbegin(); it != node->subKeys.rend(); ++it) {
            pending.push_back(&*it);
        }
    }
    return lines;
}

RegHive ParseHive(std::string_view text, const std::string& rootName) {
    return HiveParser(text, rootName).Parse();
}

std::string SerialiseHive(const RegHive& hive) {
    // With an empty header this writes a single line end first.
    const std::string& eol = hive.lineEnd;
    std::string out;
    AppendKeptLines(hive.header, eol, out);
    for (const std::string& line : hive.preamble) {
        AppendKeptLines(line, eol, out);
    }
    // Depth first without recursion; `path` holds the path of the key on top of the stack.
    struct Frame {
        const RegKeyNode* node;
        size_t next;
        size_t pathLength;
    };
    std::string path = hive.rootName;
    AppendSection(hive.root, path, true, eol, out);
    std::vector<Frame> stack{{&hive.root, 0, path.size()}};
    while (!stack.empty()) {
        // `top` is used only before the push_back below, which may reallocate the stack and leave
        // it dangling.
        Frame& top = stack.back();
        if (top.next == top.node->subKeys.size()) {
            stack.pop_back();
            continue;
        }
        const RegKeyNode& sub = top.node->subKeys[top.next++];
        // The path is cut back to the parent's before this sub-key is added: "HKEY_CURRENT_USER\A"
        // goes back to "HKEY_CURRENT_USER" and becomes "HKEY_CURRENT_USER\B".
        path.resize(top.pathLength);
        path += '\\';
        path += sub.name;
        AppendSection(sub, path, false, eol, out);
        stack.push_back({&sub, 0, path.size()});
    }
    out += eol;
    switch (hive.encoding) {
        case RegHive::Encoding::Utf16Le:
            // The whole text is built as UTF-8 and converted once at the end.
            return std::string(kUtf16LeBom) + Utf8ToUtf16Le(out);
        case RegHive::Encoding::Utf8WithBom:
            return std::string(kUtf8Bom) + out;
        case RegHive::Encoding::Utf8:
            break;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The file

namespace {

// How long a holder of the lock that is not at work (stopped, or in another process namespace) may keep a
// change waiting; one at work is waited for however long it takes (LockInTurn).
constexpr auto kLockTimeout = std::chrono::seconds(20);

std::string ErrnoText(const std::string& what, const fs::path& path, int err) {
    return what + " " + path.string() + ": " + std::strerror(err);
}

// Creates missing parent folders first, each with mode 0700. EEXIST is accepted, for a folder
// another process made in between.
void MakeFolder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        return;
    }
    if (folder.has_parent_path() && folder.parent_path() != folder) {
        MakeFolder(folder.parent_path());
    }
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw ERegistryException(ErrnoText("cannot create the folder", folder, errno));
    }
}

}  // namespace

// Nothing is read until Current or Modify is called.
HiveFile::HiveFile(fs::path file, std::string rootName)
    : file_(std::move(file)), rootName_(std::move(rootName)), hive_(rootName_) {}

const RegHive& HiveFile::Current() {
    // Re-parses only when the file's snapshot changed, so repeated reads of an unchanged file cost
    // a single stat.
    Reload(file_);
    if (error_) {
        std::rethrow_exception(error_);
    }
    return hive_;
}

void HiveFile::Forget() {
    // Dropping the cache and the error makes the next Reload read the file again.
    cachedFd_.Reset();
    loaded_ = false;
    hive_ = RegHive(rootName_);
    error_ = nullptr;
}

void HiveFile::Reload(const fs::path& from) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        const int err = errno;
        Forget();
        // A missing file is an empty hive, not an error.
        if (err != ENOENT) {
            error_ = std::make_exception_ptr(ERegistryException(ErrnoText("cannot read", file_, err)));
        }
        return;
    }
    // Device, inode, size and nanosecond mtime must all match. A file replaced by rename has a new
    // inode, and a change in place moves size or mtime.
    if (loaded_ && st.st_dev == cached_.dev && st.st_ino == cached_.ino && st.st_size == cached_.size &&
        st.st_mtim.tv_sec == cached_.mtime.tv_sec && st.st_mtim.tv_nsec == cached_.mtime.tv_nsec) {
        return;
    }
    FileDescriptor fd(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // fstat on the open descriptor makes the snapshot describe the file actually read, even if the
    // path was replaced after the stat above.
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        const int err = errno;
        Forget();
        error_ = std::make_exception_ptr(ERegistryException(ErrnoText("cannot read", file_, err)));
        return;
    }
    LoadFrom(std::move(fd), Snapshot{st.st_dev, st.st_ino, st.st_size, st.st_mtim});
}

void HiveFile::LoadFrom(FileDescriptor fd, const Snapshot& snap) {
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            const int err = errno;
            Forget();
            error_ = std::make_exception_ptr(ERegistryException(ErrnoText("cannot read", file_, err)));
            return;
        }
        if (n == 0) {
            break;
        }
        bytes.append(buf, static_cast<size_t>(n));
    }
    cachedFd_ = std::move(fd);
    cached_ = snap;
    loaded_ = true;
    hive_ = ParseHive(bytes, rootName_);
    // An unrecognised file stays loaded with its error until its snapshot changes. Current and
    // Modify rethrow it, so Modify never saves over it.
    error_ = hive_.recognised ? nullptr
                              : std::make_exception_ptr(ERegistryException(
                                    file_.string() + " is no registry hive; it is left as it is"));
}

FileDescriptor HiveFile::LockFile(const fs::path& target) {
    MakeFolder(file_.parent_path());
    // Through a link the lock lies beside the file the link names, whose folder is the user's to make: a
    // missing one may be a repository or a disk that is not there now.
    std::error_code ec;
    // Without a link, target is file_, whose folder was just made. Through a link, the target's
    // folder is only checked.
    if (target != file_ && !fs::is_directory(target.parent_path().empty() ? "." : target.parent_path(), ec)) {
        throw ERegistryException("cannot save " + file_.string() + ": it links to " + target.string() +
                                 ", whose folder does not exist");
    }
    const fs::path lockPath = target.string() + ".lock";
    const fs::path queuePath = target.string() + ".queue";
    FileDescriptor fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        throw ERegistryException(ErrnoText("cannot open the lock file", lockPath, errno));
    }
    const FileDescriptor queue(::open(queuePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!queue.Valid()) {
        throw ERegistryException(ErrnoText("cannot open the lock file", queuePath, errno));
    }
    // The lock is held through the descriptor returned here, which Modify keeps open for the whole
    // change.
    const int err = LockInTurn(queue.Get(), fd.Get(), kLockTimeout);
    if (err == ETIMEDOUT) {
        throw ERegistryException("timed out waiting for the lock " + lockPath.string() +
                                 ", whose holder is stopped or out of sight");
    }
    if (err != 0) {
        throw ERegistryException(ErrnoText("cannot lock", lockPath, err));
    }
    return fd;
}

void HiveFile::RemoveStaleTemporaries(const fs::path& target) {
    // Temporary files are only written under the lock, so any found while holding it were left by a
    // process that died while saving.
    const std::string prefix = TemporaryPrefix(target);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::error_code ec;
    // Errors are ignored: a folder that cannot be listed gives no entries, and a file that cannot
    // be removed stays.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
}

void HiveFile::Save(const fs::path& target) {
    ReplaceOptions options;
    options.newFileMode = 0600;
    ReplacedFile saved = ReplaceFileContents(target, SerialiseHive(hive_), options);
    struct stat st {};
    // Any failure, of the replacement or of the fstat after it, raises, and Modify then drops the
    // cache.
    if (!saved || ::fstat(saved.file.Get(), &st) != 0) {
        throw ERegistryException("cannot save " + file_.string() + ": " +
                                 (saved ? std::string(std::strerror(errno)) : saved.error));
    }
    cachedFd_ = std::move(saved.file);
    // The snapshot of the new file is cached, so the next Reload sees no change and does not parse
    // its own output again.
    cached_ = Snapshot{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    loaded_ = true;
}

void HiveFile::Modify(const std::function<bool(RegHive&)>& change) {
    // The links are followed once, so the lock, the read and the save all concern the same file.
    std::error_code linkError;
    const fs::path target = FileBehindLinks(file_, linkError);
    if (linkError) {
        throw ERegistryException("cannot follow the link " + file_.string() + ": " + linkError.message());
    }
    // Everything below, from reading to saving, happens while the lock is held.
    const FileDescriptor lock = LockFile(target);
    RemoveStaleTemporaries(target);
    // stat follows links, so the snapshot taken through target matches the one Current later takes
    // through file_.
    Reload(target);
    if (error_) {
        std::rethrow_exception(error_);
    }
    // The change works on the cached hive itself (no copy of a large or deep tree); when it fails, or
    // its save does, the cache is dropped so that the next read sees the file as it is.
    try {
        // A change that returns false writes nothing.
        if (change(hive_)) {
            Save(target);
        }
    } catch (...) {
        // hive_ may hold a half-made change, so it is dropped for any exception, including a
        // failed save.
        Forget();
        throw;
    }
}

}  // namespace platform
