/*
 * Holds the player's preferences and the per-user data file, and keeps the file-type association
 * lists in the registry store. Each preference is an index into kPreferenceLines, which gives its
 * key and accessors. For each index, stored_ and valueAtLoad_ record whether the store held the
 * value and what the value was, so a save writes only what it may and never overwrites values it
 * could not read. The data file is a small CRLF text of key=value lines found by getDataFile; an
 * existing file that could not be read is not rewritten. Association lists are SortedStringLists,
 * ordered ignoring case, and each is written as a whole key through setup::RewriteListKey.
 */
#include "player/Configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <system_error>

#include "platform/FileReplacement.h"
#include "platform/Registry.h"
#include "platform/RegistryFile.h"
#include "platform/SpecialFolders.h"
#include "player/Regext.h"
#include "setup/MimeDatabase.h"
#include "setup/ExtensionLists.h"
#include "winutils/Winutils.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_filesfolders.h"
#include "winutils/Winutils_screen.h"
#include "winutils/Winutils_string.h"

namespace player {

Configuration* gConfig = nullptr;

namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::UpperCase;

// Folder code passed to GetSpecialFolderPath by both InitPaths and getDataFile, so the logs and
// the data file share one base folder.
constexpr unsigned kLocalApplicationDataCode = 7;
constexpr const char* kProductWord = "Strevio";
constexpr const char* kDataFileName = "Strevio.dat";
// Each fgets call reads at most 2047 characters of a data-file line, plus the terminator.
constexpr size_t kLineBufferSize = 2048;

// The keys that are removed on uninstall, each with everything below it, in this order.
constexpr std::array<const char*, 5> kKeysToDelete = {
    "Software\\Korvanta\\Strevio\\Preferences\\CanAssociateToFileTypes",
    "Software\\Korvanta\\Strevio\\Preferences\\NotAssociatedFileTypes",
    "Software\\Korvanta\\Strevio\\Preferences\\AssociatedFileTypes",
    "Software\\Korvanta\\Strevio\\Preferences",
    "Software\\Korvanta\\Strevio",
};

struct ExtensionRow {
    const char* extension;
    const char* description;
};

// The file types the player can be associated with, in the order the Settings dialog lists them.
constexpr ExtensionRow kKnownExtensionRows[] = {
    {".3G2", "Video file for 3G CDMA2000 multimedia services"},
    {".3GP", "Video file for 3G mobile phones"},
    {".4XM", "4X Technologies Video File"},
    {".AAC", "Audio file in Advanced Audio Coding format"},
    {".AC3", "Audio file in Audio Codec 3 format"},
    {".ACT", "ACT Voice Audio File"},
    {".AEA", "MD Studio Audio File"},
    {".AIFF", "Audio Interchange File Format Audio File"},
    {".AMR", "Audio speech file in Adaptive Multi-Rate format"},
    {".ANM", "Deluxe Paint Animation Video File"},
    {".APC", "Cryo Interactive Entertainment Audio File"},
    {".APE", "Audio file in Monkey's Audio format"},
    {".ASF", "Advanced/Active Streaming Format Video File"},
    {".AU", "Sun Microsystems Audio File"},
    {".AVI", "Video file in Audio Video Interleave format"},
    {".BIK", "RAD Game Tools Bink Video File"},
    {".CAF", "Apple Core Audio Format Audio File"},
    {".CAFF", "Apple Core Audio Format Audio File"},
    {".CDG", "CD Graphics Video File"},
    {".CDXL", "Commodore Amiga Video File"},
    {".CPK", "Sega Film Format Video File"},
    {".DIVX", "Video file in DivX format"},
    {".DTS", "Audio file in Digital Theater Systems format"},
    {".EAC3", "Raw E-AC-3 Audio File"},
    {".FLAC", "Audio file in Free Lossless Audio Codec format"},
    {".FLV", "Video file in Flash format for use on the Internet"},
    {".GSM", "Raw GSM (cell phone) Audio File"},
    {".GXF", "General eXchange Format Video File"},
    {".H261", "Raw H.261 Video File"},
    {".H263", "Raw H.263 Video File"},
    {".H264", "Raw H.264 Video File"},
    {".IRCAM", "Berkeley/IRCAM/CARL Audio File"},
    {".LVF", "Lossless Video Format Video File"},
    {".LXF", "VR Native Stream Video File"},
    {".M4A", "Audio file in MPEG-4 Audio Layer format"},
    {".M4V", "Video file in iTunes format"},
    {".MKA", "Audio file in Matroska Audio Stream format"},
    {".MKV", "Video file in Matroska format"},
    {".MLP", "Meridian Lossless Packing Audio File"},
    {".MOV", "Video file in QuickTime Movie format"},
    {".MP2", "Audio file in MPEG-1 Audio Layer II format"},
    {".MP3", "Audio file in MPEG-1 or MPEG-2 Audio Layer III format"},
    {".MP4", "Video file that uses MPEG-4 compression"},
    {".MPA", "Audio file in MPEG Audio File format"},
    {".MPC", "Audio file in Musepack Compressed Audio format"},
    {".MPEG", "Video file in MPEG format"},
    {".MPG", "Video file in MPEG format"},
    {".MV", "Silicon Graphics Movie Video File"},
    {".MVI", "Motion Pixels MVI Video File"},
    {".MXF", "Material eXchange Format Video File"},
    {".NSV", "Nullsoft Streaming Video File"},
    {".NUT", "Experimental new open format Video File"},
    {".NUV", "NuppelVideo Video File"},
    {".OFR", "Audio file in OptimFrog Audio format"},
    {".OGG", "Ogg Vorbis Audio File"},
    {".OGM", "Ogg Media Video File"},
    {".OGV", "Ogg Video File"},
    {".OPUS", "Opus Audio File"},
    {".PAF", "Amazing Studio Packed Audio File"},
    {".PMP", "Playstation Portable PMP Video File"},
    {".PVF", "Portable Voice Format Audio File"},
    {".QCP", "Qualcomm QCP Audio File"},
    {".RA", "Audio file in Real Audio format"},
    {".RM", "Video file in Real Media format"},
    {".RMVB", "Video file in Real Media Variable Bit Rate format"},
    {".ROQ", "Id Software ROQ Video File"},
    {".RPL", "RPL / ARMovie Video File"},
    {".SHN", "Shorten Audio File"},
    {".SMK", "Smacker Video File"},
    {".SPX", "Audio speech file in Speex format"},
    {".SWF", "ShockWave Flash Video File"},
    {".TTA", "Audio file in The True Audio Codec format"},
    {".TXD", "Renderware TeXture Dictionary Video File"},
    {".VMD", "Sierra VMD Video File"},
    {".VOB", "Video file in DVD format"},
    {".VOC", "Creative Voice Audio File"},
    {".VQF", "Nippon Telegraph & Telephone Co. TwinVQ Audio File"},
    {".W64", "Sony Wave64 Audio File"},
    {".WAV", "Audio file in Waveform Audio format"},
    {".WMA", "Audio file in Windows Media Audio format"},
    {".WMV", "Video file in Windows Media Video format"},
    {".WV", "Raw WavPack Audio File"},
    {".XA", "Maxis Audio File"},
    {".XMV", "Microsoft XBOX Audio/Video File"},
    {".XVID", "Video file in the free XVID format"},
    {".XWMA", "Microsoft XWMA Audio File"},
    {".YOP", "Psygnosis Game Video File"},
};

// Case-insensitive order for SortedStringList: under it ".mp3" and ".MP3" compare equal, so the
// list keeps only one of them.
bool LessIgnoringCase(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// Rewrites a list key in one replacement of the hive file; false when it could not be written.
struct FileCloser {
    // Closes the file when the FilePtr goes out of scope, on every return path of
    // LoadPersonalConfigFile.
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Blanks, an optional sign and the digits after it; anything else ends the number; no digits give 0.
int32_t ReadDecimal(const char* text) {
    while (*text == ' ' || *text == '\t') {
        ++text;
    }
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    long long value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10 + (*text - '0');
        // Clamped to one past INT32_MAX inside the loop, so a long digit run cannot overflow long
        // long and the negative case can still reach INT32_MIN: "-2147483649" stops at 2147483648
        // and becomes -2147483648.
        if (value > static_cast<long long>(INT32_MAX) + 1) {
            value = static_cast<long long>(INT32_MAX) + 1;
        }
        ++text;
    }
    value = negative ? -value : value;
    // Only the positive side needs clamping here: "99999999999" leaves the loop at 2147483648 and
    // returns 2147483647.
    if (value > INT32_MAX) {
        value = INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

// The text after a key's "=", cut at its first ";".
std::string ValueText(const std::string& rest) {
    // For the line "show_donate=1 ; note" the caller passes "1 ; note" and gets "1 ", whose
    // trailing blank then ends ReadDecimal's number.
    const size_t semicolon = rest.find(';');
    return semicolon == std::string::npos ? rest : rest.substr(0, semicolon);
}

// Renders the data file with CRLF line ends, in the layout LoadPersonalConfigFile reads: comment
// lines start with ";", and each notice flag is written as show_info_NN with a two-digit index,
// such as show_info_03=1, because the loader takes the index from exactly the two characters after
// the prefix.
std::string RenderDataFile(int32_t showDonate, int32_t codeX, const std::array<int32_t, kNoticeCount>& info) {
    std::string out;
    char line[64];
    out += ";\r\n";
    std::snprintf(line, sizeof line, "; %s configuration file\r\n", kProductWord);
    out += line;
    out += ";\r\n";
    std::snprintf(line, sizeof line, "show_donate=%d\r\n", showDonate);
    out += line;
    std::snprintf(line, sizeof line, "code_x=%i\r\n", codeX);
    out += line;
    out += ";\r\n";
    for (int i = 0; i < kNoticeCount; ++i) {
        std::snprintf(line, sizeof line, "show_info_%02d=%d\r\n", i, info[static_cast<size_t>(i)]);
        out += line;
    }
    out += ";\r\n";
    return out;
}

// Writes the file next to its final place, flushes it to disk and moves it over the old one, so a crash
// leaves either the old or the new file; a link to the file stays a link.
bool ReplaceFileAtomically(const fs::path& target, const std::string& bytes) {
    return static_cast<bool>(platform::ReplaceFileContents(target, bytes));
}

}  // namespace

// The registry's can-associate list is rewritten on every construction. A failure there is only
// noted through NoteSaveFailure, because RewriteListKey catches it.
Configuration::Configuration(std::optional<std::filesystem::path> programFolder)
    : winutils::ConfigurationBase(Preferences), programFolder_(std::move(programFolder)) {
    BuildKnownExtensions();
    DebugLog(kDebugGeneral, "Configuration::Configuration: Save 'can associate to' file types");
    SaveCanAssociateToFileTypes();
    // The built-in defaults become the baseline: with stored_ all Unknown, a save before any load
    // writes only the preferences the program has changed since.
    for (int i = 0; i < kPreferenceCount; ++i) {
        valueAtLoad_[static_cast<size_t>(i)] = PreferenceValue(i);
    }
    stored_.fill(Stored::Unknown);
    InitPaths();
    DebugLog(kDebugGeneral, "Configuration::Configuration: Create prefsUpdateLock mutex");
    // On failure the user is warned and termination is requested, but the constructor still
    // returns a complete object.
    if (!CreatePrefsLock()) {
        const std::string text =
            GetText("CFG_5", "Could not create Preferences lock. Please free some resources and try again.");
        winutils::ShowWarningMessage("%s", text.c_str());
        winutils::RequestApplicationTerminate();
    }
}

Configuration::~Configuration() = default;

void Configuration::InitPaths() {
    std::string folder;
    // The product word is appended directly below, so the folder must end with a separator; the
    // current-directory fallback has one added.
    if (!winutils::GetSpecialFolderPath(kLocalApplicationDataCode, folder)) {
        std::error_code ec;
        folder = fs::current_path(ec).string();
        winutils::AddTrailingBackslash(folder);
    }
    const std::string base = folder + kProductWord;
    Preferences.LogFile = base + "/log.txt";
    Preferences.LogFile1 = base + "/log.1.txt";
    Preferences.LogFile2 = base + "/log.2.txt";
    Preferences.PersonalFolder = base + "/";
    DebugLog(kDebugGeneral, "Configuration::Configuration: LogFile [%s]", Preferences.LogFile.c_str());
    DebugLog(kDebugGeneral, "Configuration::Configuration: PersonalFolder [%s]",
             Preferences.PersonalFolder.c_str());
}

int32_t Configuration::PreferenceValue(int index) const {
    // index must lie in 0..kPreferenceCount-1; it is not checked here or in SetPreference.
    return kPreferenceLines[static_cast<size_t>(index)].stored(Preferences);
}

void Configuration::SetPreference(int index, int32_t value) {
    // setFromStore decides how a stored integer becomes the preference; code that needs the
    // resulting value reads it back through PreferenceValue.
    kPreferenceLines[static_cast<size_t>(index)].setFromStore(Preferences, value);
}

bool Configuration::LoadPreferences(bool firstRunAssociationsLater) {
    DebugLog(kDebugGeneral, "Configuration::LoadPreferences: BEGIN");
    // Reset before reading, so a load that throws leaves every preference not yet read as Unknown,
    // which MayWritePreference then protects.
    stored_.fill(Stored::Unknown);
    for (int i = 0; i < kPreferenceCount; ++i) {
        valueAtLoad_[static_cast<size_t>(i)] = PreferenceValue(i);
    }
    bool read = true;
    keyInStore_ = false;
    try {
        platform::TRegistry reg(platform::HKEY_CURRENT_USER);
        if (!reg.OpenKeyReadOnly(kPreferencesKey)) {
            // Tells a missing key from a hive that cannot be read, which raises here.
            (void)reg.KeyExists(kPreferencesKey);
            // Reached only when the probe did not raise: the key is really missing, so every
            // preference may be written on save.
            stored_.fill(Stored::Absent);
        } else {
            keyInStore_ = true;
            for (int i = 0; i < kPreferenceCount; ++i) {
                const char* name = kPreferenceLines[static_cast<size_t>(i)].key;
                if (!reg.ValueExists(name)) {
                    stored_[static_cast<size_t>(i)] = Stored::Absent;
                    continue;
                }
                SetPreference(i, reg.ReadInteger(name));
                stored_[static_cast<size_t>(i)] = Stored::Read;
                // Read back after setFromStore, so the baseline is the value the preference now
                // holds rather than the raw stored integer.
                valueAtLoad_[static_cast<size_t>(i)] = PreferenceValue(i);
            }
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration::LoadPreferences: EXCEPTION");
        DebugLog(kDebugGeneral, "Configuration::LoadPreferences: %s", e.what());
        // The associations are still loaded below, and the return value reports this failure.
        read = false;
    }
    LoadAssociatedFileTypes(firstRunAssociationsLater);
    DebugLog(kDebugGeneral, "Configuration::LoadPreferences: END");
    // True only when both the preferences and the association list were read.
    return read && associationsKnown_;
}

// Absent and Read always allow a write. For example, after a load that threw, a preference stays
// Unknown with a valueAtLoad_ of 5; it is written only once the program sets it to something other
// than 5.
bool Configuration::MayWritePreference(int index) const {
    const auto i = static_cast<size_t>(index);
    // Unknown: the store may hold a value that was never read; keep it unless the program changed ours.
    return stored_[i] != Stored::Unknown || PreferenceValue(index) != valueAtLoad_[i];
}

bool Configuration::SavePreferences() {
    DebugLog(kDebugGeneral, "Configuration::SavePreferences: BEGIN");
    // Worked out first, so that a save with nothing it may write never opens, let alone creates,
    // the preferences key.
    bool anyToWrite = false;
    for (int i = 0; i < kPreferenceCount; ++i) {
        anyToWrite = anyToWrite || MayWritePreference(i);
    }
    try {
        platform::TRegistry reg(platform::HKEY_CURRENT_USER);
        // keyInStore_ means the key existed at load or was written since. If the key has vanished
        // in the meantime, as after DeletePreferenceKeys, the removal is respected: neither the
        // preferences nor the association list are written back.
        if (keyInStore_ && !reg.KeyExists(kPreferencesKey)) {
            DebugLog(kDebugGeneral, "Configuration::SavePreferences: the keys were removed meanwhile, kept so");
            return true;
        }
        // With nothing to write the store is not touched at all, so a hive that could not be read is left
        // exactly as it is.
        if (anyToWrite && reg.OpenKey(kPreferencesKey, true)) {
            keyInStore_ = true;
            for (int i = 0; i < kPreferenceCount; ++i) {
                if (!MayWritePreference(i)) {
                    DebugLog(kDebugGeneral, "Configuration::SavePreferences: keeping stored %s",
                             kPreferenceLines[static_cast<size_t>(i)].key);
                    continue;
                }
                reg.WriteInteger(kPreferenceLines[static_cast<size_t>(i)].key, PreferenceValue(i));
                // Once written, a value counts as stored, so later saves may overwrite it freely.
                stored_[static_cast<size_t>(i)] = Stored::Read;
                valueAtLoad_[static_cast<size_t>(i)] = PreferenceValue(i);
            }
            reg.CloseKey();
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration::SavePreferences: EXCEPTION %s", e.what());
        // The association list is still saved after a preferences failure, but the result stays
        // false.
        NoteSaveFailure(e.what());
        SaveAssociatedFileTypes();
        return false;
    }
    // When the preferences were written, the result is whether the association list was saved too.
    const bool listSaved = SaveAssociatedFileTypes();
    DebugLog(kDebugGeneral, "Configuration::SavePreferences: END");
    return listSaved;
}

// Any exception from the setup rewrite is caught: the first failure is kept for the user's report
// and false is returned. Success marks the store as holding this program's keys.
bool Configuration::RewriteListKey(const char* key, const std::vector<std::string>& extensions) {
    try {
        setup::RewriteListKey(key, extensions);
        keyInStore_ = true;
        return true;
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration: cannot write [%s]: %s", key, e.what());
        NoteSaveFailure(e.what());
        return false;
    }
}

void Configuration::NoteSaveFailure(const std::string& what) {
    // Only the first failure is kept, so the report names what went wrong first; an empty reason
    // gets a generic text.
    if (saveFailure_.empty()) {
        saveFailure_ = what.empty() ? std::string("the registry store failed") : what;
    }
}

std::optional<std::string> Configuration::TakeSaveFailureToReport() {
    // Hands out the report once per run: a second call returns nothing, even if later saves
    // failed.
    if (saveFailure_.empty() || saveFailureReported_) {
        return std::nullopt;
    }
    saveFailureReported_ = true;
    return "Your preferences cannot be saved: " + saveFailure_ +
           ".\n\nStrevio plays as usual, but settings changed now are lost when it ends.";
}

bool Configuration::DeletePreferenceKeys() {
    try {
        platform::TRegistry reg(platform::HKEY_CURRENT_USER);
        // Walks the child keys first, then their parents, in the order the array lists them. An
        // exception stops the walk, and the keys deleted before it stay deleted.
        for (const char* key : kKeysToDelete) {
            if (reg.KeyExists(key)) {
                reg.DeleteKey(key);
            }
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration::DeletePreferenceKeys: EXCEPTION %s", e.what());
        return false;
    }
    return true;
}

// Picks the data-file path in this order: an existing file under the per-user folder, then an
// existing file in the program folder, then a new file in the per-user product folder (created if
// needed), and last the program folder's path even though no file is there. For example, with no
// per-user folder and a program folder of /opt/p, the result is /opt/p followed by the data file
// name. Returns empty when there is no candidate at all or a filesystem call throws.
std::string Configuration::getDataFile() {
    try {
        std::string local;
        const bool haveLocal = winutils::GetSpecialFolderPath(kLocalApplicationDataCode, local);
        std::error_code ec;
        if (haveLocal) {
            const fs::path candidate = fs::path(local) / kProductWord / kDataFileName;
            if (fs::exists(candidate, ec)) {
                return candidate.string();
            }
        }
        fs::path programFolder;
        if (programFolder_) {
            programFolder = *programFolder_;
        } else if (auto folder = platform::ProgramFolder()) {
            programFolder = *folder;
        }
        const fs::path programCandidate = programFolder / kDataFileName;
        if (!programFolder.empty() && fs::exists(programCandidate, ec)) {
            return programCandidate.string();
        }
        if (haveLocal) {
            const fs::path folder = fs::path(local) / kProductWord;
            // Errors are left to is_directory: a folder that already existed and one just made
            // both pass.
            fs::create_directory(folder, ec);
            if (fs::is_directory(folder, ec)) {
                return (folder / kDataFileName).string();
            }
        }
        return programFolder.empty() ? std::string() : programCandidate.string();
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration::getDataFile: EXCEPTION %s", e.what());
        return "";
    }
}

void Configuration::LoadPersonalConfigFile() {
    DebugLog(kDebugGeneral, "Configuration::LoadPersonalConfigFile: BEGIN");
    // Reset first, so a run that finds no path leaves it false.
    dataFileRead_ = false;
    const std::string path = getDataFile();
    if (path.empty()) {
        return;
    }
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        // A file that is there but cannot be read must not be replaced by defaults later.
        std::error_code ec;
        // True when the file is known to be missing, so a first save may create it; an existence
        // check that fails counts as an unreadable file.
        dataFileRead_ = !fs::exists(path, ec) && !ec;
        DebugLog(kDebugGeneral, "Configuration::LoadPersonalConfigFile: END - cannot open file");
        return;
    }
    char buffer[kLineBufferSize];
    while (std::fgets(buffer, sizeof buffer, file.get()) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
            line.pop_back();
        }
        // Skips lines shorter than two characters and comment lines that start with ";", "#" or a
        // blank.
        if (line.size() < 2 || line[0] == ';' || line[0] == '#' || line[0] == ' ') {
            continue;
        }
        // Unknown keys are ignored, and a later line for the same key overwrites an earlier one.
        if (line.starts_with("show_donate=")) {
            show_donate = ReadDecimal(ValueText(line.substr(12)).c_str());
        } else if (line.starts_with("show_info_")) {
            const std::string rest = ValueText(line.substr(10));
            // A rest shorter than three characters cannot hold a two-character index and its
            // separator. "03=" passes and sets notice 3 to 0, because ReadDecimal of nothing is 0.
            if (rest.size() < 3) {
                continue;
            }
            // The number is the first two characters; the value starts after the character that follows.
            const int32_t index = ReadDecimal(rest.substr(0, 2).c_str());
            const int32_t value = ReadDecimal(rest.c_str() + 3);
            if (index >= 0 && index < kNoticeCount) {
                show_info[static_cast<size_t>(index)] = value;
            }
        } else if (line.starts_with("code_x=")) {
            code_x = ReadDecimal(ValueText(line.substr(7)).c_str());
        }
    }
    // A read error part way through marks the file as not read, so it is not replaced by values
    // that were only partly read.
    dataFileRead_ = std::ferror(file.get()) == 0;
    DebugLog(kDebugGeneral, "Configuration::LoadPersonalConfigFile: END");
}

void Configuration::SavePersonalConfigFile() {
    DebugLog(kDebugGeneral, "Configuration::SavePersonalConfigFile: BEGIN");
    const std::string path = getDataFile();
    if (path.empty()) {
        return;
    }
    std::error_code ec;
    // An existing file that was not read, or one whose existence cannot be checked, is kept:
    // writing would overwrite its values with defaults.
    if (!dataFileRead_ && (fs::exists(path, ec) || ec)) {
        DebugLog(kDebugGeneral,
                 "Configuration::SavePersonalConfigFile: END - keeping the file that was not read");
        return;
    }
    if (!ReplaceFileAtomically(path, RenderDataFile(show_donate, code_x, show_info))) {
        DebugLog(kDebugGeneral, "Configuration::SavePersonalConfigFile: END - cannot create file");
        return;
    }
    // The file on disk now matches memory, so later saves may replace it.
    dataFileRead_ = true;
    DebugLog(kDebugGeneral, "Configuration::SavePersonalConfigFile: END");
}

bool SortedStringList::Add(const std::string& text) {
    // Binary search over the items, sorted ignoring case, finds where text belongs; inserting
    // there keeps the order.
    const auto at = std::lower_bound(items_.begin(), items_.end(), text, LessIgnoringCase);
    // A duplicate that differs only in case is refused: with ".MP3" present, Add(".mp3") returns
    // false and the list is unchanged.
    if (at != items_.end() && ::strcasecmp(at->c_str(), text.c_str()) == 0) {
        return false;
    }
    items_.insert(at, text);
    return true;
}

int SortedStringList::IndexOf(const std::string& text) const {
    const auto at = std::lower_bound(items_.begin(), items_.end(), text, LessIgnoringCase);
    if (at != items_.end() && ::strcasecmp(at->c_str(), text.c_str()) == 0) {
        return static_cast<int>(at - items_.begin());
    }
    // -1 when absent. Delete ignores that index, so Delete(IndexOf(x)) does nothing for a missing
    // x.
    return -1;
}

void SortedStringList::Delete(int index) {
    // Out-of-range indices, -1 among them, are ignored.
    if (index >= 0 && index < Count()) {
        items_.erase(items_.begin() + index);
    }
}

void Configuration::BuildKnownExtensions() {
    // Every built-in row is added with canAssociate set.
    for (const ExtensionRow& row : kKnownExtensionRows) {
        AddKnownExtension(row.extension, true, row.description);
    }
}

void Configuration::AddKnownExtension(const std::string& extension, bool canAssociate,
                                      const std::string& description) {
    knownExtensions_.push_back(KnownExtension{extension, canAssociate, description});
}

bool Configuration::SaveCanAssociateToFileTypes() {
    std::vector<std::string> extensions;
    for (const KnownExtension& known : knownExtensions_) {
        if (known.canAssociate) {
            extensions.push_back(known.Extension);
        }
    }
    return RewriteListKey(kCanAssociateKey, extensions);
}

bool Configuration::SaveAssociatedFileTypes() {
    // The stored list was never read, so writing the in-memory list could wipe the user's
    // associations; the store is left alone, and that counts as success.
    if (!associationsKnown_) {
        DebugLog(kDebugGeneral, "Configuration::SaveAssociatedFileTypes: keeping the stored list");
        return true;
    }
    return RewriteListKey(kAssociatedKey, AssociatedFileTypes.Items());
}

bool Configuration::SaveNotAssociatedFileTypes() {
    // An empty list leaves any stored key as it is.
    if (NotAssociatedFileTypes.Count() == 0) {
        return true;
    }
    return RewriteListKey(kNotAssociatedKey, NotAssociatedFileTypes.Items());
}

void Configuration::ReadAssociatedFileTypes() {
    AssociatedFileTypes.Clear();
    // Stays false if reading throws, which stops SaveAssociatedFileTypes from overwriting the
    // stored list.
    associationsKnown_ = false;
    platform::TRegistry reg(platform::HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(kAssociatedKey)) {
        for (const std::string& name : reg.GetValueNames()) {
            if (!name.empty()) {
                AssociatedFileTypes.Add(name);
            }
        }
    } else {
        // Tells a missing key from a hive that cannot be read, which raises here.
        (void)reg.KeyExists(kPreferencesKey);
    }
    // A missing key counts as known and empty.
    associationsKnown_ = true;
}

void Configuration::LoadAssociatedFileTypes(bool firstRunLater) {
    try {
        firstRunAssociationsDue_ = false;
        ReadAssociatedFileTypes();
        // The first-run defaults apply only when the stored list is empty and the FirstRun
        // preference is still set. firstRunLater leaves them for a later
        // FinishFirstRunAssociations call.
        if (AssociatedFileTypes.Count() == 0 && Preferences.FirstRun) {
            firstRunAssociationsDue_ = true;
            if (!firstRunLater) {
                FinishFirstRunAssociations();
            }
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral,
                 "Configuration::LoadAssociatedFileTypes: EXCEPTION loading and checking extensions");
        DebugLog(kDebugGeneral, "Configuration::LoadAssociatedFileTypes: %s", e.what());
    }
}

void Configuration::FinishFirstRunAssociations() {
    if (!firstRunAssociationsDue_) {
        return;
    }
    // Cleared before the work, so a second call does not repeat a run that failed.
    firstRunAssociationsDue_ = false;
    try {
        associationsPending = true;
        Preferences.FirstRun = false;
        for (const KnownExtension& known : knownExtensions_) {
            if (known.canAssociate) {
                AssociatedFileTypes.Add(known.Extension);
            }
        }
        // Loaded once for every extension; a desktop that cannot be asked owns none of them.
        setup::MimeDatabase database;
        try {
            database = setup::MimeDatabase::Load();
        } catch (const std::exception& e) {
            DebugLog(kDebugGeneral, "Configuration::FinishFirstRunAssociations: MIME database: %s",
                     e.what());
        }
        // Two passes are needed, because deleting inside this loop would change the list being
        // walked.
        for (const std::string& ext : AssociatedFileTypes.Items()) {
            if (CheckAssociationUsedByOther(ext, database)) {
                NotAssociatedFileTypes.Add(ext);
            }
        }
        for (const std::string& ext : NotAssociatedFileTypes.Items()) {
            // An entry of NotAssociatedFileTypes that is missing from this list gives IndexOf -1,
            // which Delete ignores.
            AssociatedFileTypes.Delete(AssociatedFileTypes.IndexOf(ext));
        }
        SaveAssociatedFileTypes();
        SaveNotAssociatedFileTypes();
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "Configuration::FinishFirstRunAssociations: EXCEPTION %s", e.what());
    }
}

bool Configuration::RemoveAssociated(const std::string& extension) {
    // Returns false when the extension is not listed. The lookup ignores case, so ".mkv" finds
    // ".MKV".
    const int index = AssociatedFileTypes.IndexOf(UpperCase(extension));
    if (index < 0) {
        return false;
    }
    AssociatedFileTypes.Delete(index);
    return true;
}

bool Configuration::CheckAssociationUsedByOther(const std::string& extension) {
    // The same test as the overload below, without a MIME database loaded by the caller.
    TRegExt regExt(extension, std::string(kProductWord) + extension);
    return regExt.CheckExtension() == 2;
}

bool Configuration::CheckAssociationUsedByOther(const std::string& extension,
                                                const setup::MimeDatabase& database) {
    TRegExt regExt(extension, std::string(kProductWord) + extension);
    return regExt.CheckExtension(database) == 2;
}

fs::path Configuration::ProgramFolder() const {
    if (programFolder_) {
        return *programFolder_;
    }
    const auto folder = platform::ProgramFolder();
    // Empty when neither the constructor nor the platform gives a folder.
    return folder ? fs::path(*folder) : fs::path();
}

std::string Configuration::AssociationSetterPath() const {
    std::string folder = ProgramFolder().string();
    winutils::AddTrailingBackslash(folder);
    // The setter's path is the program folder with a trailing separator added, then the setter's
    // file name.
    return folder + kAssociationSetterName;
}

bool Configuration::SetFileAssociations() {
    const std::string path = AssociationSetterPath();
    DebugLog(kDebugGeneral, "Configuration::SetFileAssociations: Call [%s]", path.c_str());
    // The setter gets -debug whenever any debug flag is set.
    const std::string parameters = Preferences.DebugMask.load() != 0 ? "-debug" : "";
    constexpr int kHidden = 0;
    if (!winutils::ShellExecuteAndWait(0, path, parameters, "", kHidden, 0)) {
        DebugLog(kDebugGeneral, "Configuration::SetFileAssociations: cannot start the setter");
        AssociatedFileTypes.Clear();
        return false;
    }
    try {
        // Taken as a copy, because ReadAssociatedFileTypes below clears and refills the list.
        const std::vector<std::string> before = AssociatedFileTypes.Items();
        // What the setter left, as it left it: an empty list after an uninstall is no first run.
        ReadAssociatedFileTypes();
        const std::vector<std::string>& after = AssociatedFileTypes.Items();
        // Both lists are sorted ignoring case, so equal contents line up position by position, and
        // the case-folded comparison below accepts ".mkv" against ".MKV".
        if (before.size() != after.size()) {
            DebugLog(kDebugGeneral,
                     "Configuration::SetFileAssociations: Mismatch in count. Before: %d After: %d",
                     static_cast<int>(before.size()), static_cast<int>(after.size()));
            return false;
        }
        for (size_t i = 0; i < before.size(); ++i) {
            if (UpperCase(before[i]) != UpperCase(after[i])) {
                DebugLog(kDebugGeneral,
                         "Configuration::SetFileAssociations: Mismatch. Something didn't work.");
                return false;
            }
        }
    } catch (const std::exception& e) {
        // A store that cannot be read makes the check fail rather than pass.
        DebugLog(kDebugGeneral, "Configuration::SetFileAssociations: EXCEPTION %s", e.what());
        return false;
    }
    return true;
}

}  // namespace player
