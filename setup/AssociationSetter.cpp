#include "setup/AssociationSetter.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "platform/Processes.h"
#include "setup/DesktopDefaults.h"
#include "setup/DesktopEntry.h"
#include "setup/MimeAppsList.h"
#include "setup/MimeDatabase.h"
#include "setup/XdgDirs.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_string.h"

namespace setup {

namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::LowerCase;

constexpr const char* kOwnTypePrefix = "application/x-strevio-";
// The same types as the MIME database files them: one "x-strevio-*.xml" each in its "application" folder.
constexpr const char* kOwnTypeMedia = "application";
constexpr const char* kOwnSubtypePrefix = "x-strevio-";
constexpr const char* kMimePackageName = "strevio.xml";
// What update-mime-database makes in a "mime" folder from its packages, beside one file per type.
constexpr const char* kMimeCacheFiles[] = {"aliases",    "generic-icons", "globs",     "globs2",
                                           "icons",      "magic",         "mime.cache", "subclasses",
                                           "treemagic",  "types",         "version",    "XMLnamespaces"};
// What update-desktop-database makes in an "applications" folder.
constexpr const char* kDesktopCacheFile = "mimeinfo.cache";

std::string Bare(const std::string& ext) {
    return !ext.empty() && ext[0] == '.' ? ext.substr(1) : ext;
}

bool IsOwnType(const std::string& type) {
    return type.rfind(kOwnTypePrefix, 0) == 0;
}

// Runs a desktop tool on a folder when it is installed; a missing tool is not an error.
void RunToolWhenPresent(const char* tool, const fs::path& folder) {
    int exitCode = 0;
    if (!platform::RunAndWait({tool, folder.string()}, exitCode)) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: %s is not there", tool);
    } else if (exitCode != 0) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: %s [%s] ended with %d", tool, folder.c_str(),
                 exitCode);
    }
}

// Whether folder (or a folder below it) holds a file with the extension.
bool HoldsFileEndingIn(const fs::path& folder, const std::string& extension) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->path().extension() == extension) {
            return true;
        }
    }
    return false;
}

// Removes folder when nothing is left in it.
void RemoveWhenEmpty(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder, ec);
    }
}

// The user's MIME database without any package: what the tool made from ours alone goes, with the
// folders it leaves empty, so nothing of the player's stays behind.
void RemoveMimeCache(const fs::path& mimeFolder) {
    std::error_code ec;
    for (const char* name : kMimeCacheFiles) {
        fs::remove(mimeFolder / name, ec);
    }
    for (auto it = fs::directory_iterator(mimeFolder / kOwnTypeMedia, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->path().filename().string().rfind(kOwnSubtypePrefix, 0) == 0) {
            fs::remove(it->path(), ec);
        }
    }
    for (const fs::path& folder : {mimeFolder / kOwnTypeMedia, mimeFolder / "packages", mimeFolder}) {
        RemoveWhenEmpty(folder);
    }
    DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: removed the MIME cache of [%s]",
             mimeFolder.c_str());
}

// The wished extensions that only an own type can give the desktop a type for.
std::vector<std::string> ExtensionsWithoutType(const MimeDatabase& database,
                                               const std::vector<std::string>& wishes) {
    std::vector<std::string> missing;
    for (const std::string& ext : wishes) {
        const std::vector<std::string> types = database.TypesOfExtension(ext);
        if (std::all_of(types.begin(), types.end(), IsOwnType)) {
            missing.push_back(ext);
        }
    }
    return missing;
}

std::string MimePackageText(const std::vector<std::string>& extensions) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    for (const std::string& ext : extensions) {
        text += "  <mime-type type=\"" + OwnTypeOf(ext) + "\">\n";
        text += "    <comment>" + LowerCase(Bare(ext)) + " media file</comment>\n";
        text += "    <glob pattern=\"*." + LowerCase(Bare(ext)) + "\"/>\n";
        text += "  </mime-type>\n";
    }
    return text + "</mime-info>\n";
}

// Declares own types for the wished extensions the database has none for, and withdraws those no longer
// wished; the user's MIME database is rebuilt when the declarations changed.
void UpdateOwnTypes(const MimeDatabase& database, const std::vector<std::string>& wishes) {
    const fs::path mimeFolder = UserDataFolder() / "mime";
    const fs::path package = mimeFolder / "packages" / kMimePackageName;
    const std::vector<std::string> missing = ExtensionsWithoutType(database, wishes);
    std::string old;
    ReadWholeFile(package, old);
    std::error_code ec;
    if (missing.empty()) {
        if (old.empty() && !fs::exists(package, ec)) {
            return;
        }
        fs::remove(package, ec);
    } else {
        const std::string text = MimePackageText(missing);
        if (text == old) {
            return;
        }
        std::string error;
        if (!ReplaceFileAtomically(package, text, error)) {
            DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: cannot write [%s]: %s", package.c_str(),
                     error.c_str());
            return;
        }
    }
    RunToolWhenPresent("update-mime-database", mimeFolder);
    if (missing.empty() && !HoldsFileEndingIn(mimeFolder / "packages", ".xml")) {
        RemoveMimeCache(mimeFolder);
    }
}

std::set<std::string> TypesOf(const MimeDatabase& database, const std::vector<std::string>& extensions) {
    std::set<std::string> types;
    for (const std::string& ext : extensions) {
        for (const std::string& type : database.TypesOfExtension(ext)) {
            types.insert(type);
        }
    }
    return types;
}

// A defaults file that the player's removal leaves without any text is removed rather than kept empty,
// so that uninstalling leaves none where there was none. A link or a read-only file is left to the usual
// write. True when the file was removed.
bool RemovedWhenEmpty(const fs::path& file, const std::string& text) {
    std::error_code ec;
    if (text.find_first_not_of(" \t\r\n") != std::string::npos ||
        !fs::is_regular_file(fs::symlink_status(file, ec)) || ::access(file.c_str(), W_OK) != 0 ||
        !fs::remove(file, ec)) {
        return false;
    }
    DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: removed [%s], left empty", file.c_str());
    return true;
}

// Sets the player first for the wished types and takes it out of the types it was set for before (those
// its entry declared, and those of the associable extensions) that are no longer wished.
bool UpdateDefaults(const std::set<std::string>& wished, const std::set<std::string>& formerlyOurs) {
    const fs::path file = UserMimeAppsList();
    std::string text;
    if (!ReadWholeFile(file, text)) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: cannot read [%s]", file.c_str());
        return false;
    }
    MimeAppsList list(text);
    bool changed = false;
    for (const std::string& type : wished) {
        changed = list.PutDefaultFirst(type, kPlayerDesktopId) || changed;
    }
    for (const std::string& type : formerlyOurs) {
        if (wished.count(type) == 0) {
            changed = list.RemoveDefault(type, kPlayerDesktopId) || changed;
        }
    }
    if (!changed) {
        return true;
    }
    if (RemovedWhenEmpty(file, list.Text())) {
        return true;
    }
    std::string error;
    if (!ReplaceFileAtomically(file, list.Text(), error)) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: cannot write [%s]: %s", file.c_str(),
                 error.c_str());
        return false;
    }
    DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: wrote [%s]", file.c_str());
    return true;
}

// Rebuilds the desktop's type cache of the user's applications; a folder left without any entry loses
// the cache too, and goes when nothing else is in it.
void UpdateDesktopCache(const fs::path& applications) {
    std::error_code ec;
    if (!fs::is_directory(applications, ec)) {
        return;
    }
    if (HoldsFileEndingIn(applications, ".desktop")) {
        RunToolWhenPresent("update-desktop-database", applications);
        return;
    }
    fs::remove(applications / kDesktopCacheFile, ec);
    RemoveWhenEmpty(applications);
}

void UpdateDesktopEntry(const SetterInput& input, const std::set<std::string>& wished) {
    const fs::path entry = UserDesktopEntry(kPlayerDesktopId);
    std::error_code ec;
    if (wished.empty()) {
        if (fs::remove(entry, ec)) {
            DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: removed [%s]", entry.c_str());
        }
        return;
    }
    const std::string text =
        DesktopEntryText(input.program, input.icon, std::vector<std::string>(wished.begin(), wished.end()));
    std::string error;
    if (!ReplaceFileAtomically(entry, text, error)) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: cannot write [%s]: %s", entry.c_str(),
                 error.c_str());
    }
}

}  // namespace

std::string OwnTypeOf(const std::string& ext) {
    return kOwnTypePrefix + LowerCase(Bare(ext));
}

void ApplyWishes(const SetterInput& input) {
    UpdateOwnTypes(MimeDatabase::Load(), input.wishes);
    const MimeDatabase database = MimeDatabase::Load();
    const std::set<std::string> wished = TypesOf(database, input.wishes);
    std::set<std::string> formerlyOurs = TypesOf(database, input.associable);
    std::string oldEntry;
    ReadWholeFile(UserDesktopEntry(kPlayerDesktopId), oldEntry);
    for (const std::string& type : DeclaredTypes(oldEntry)) {
        formerlyOurs.insert(type);
    }
    for (const std::string& type : wished) {
        DebugLog(kDebugGeneral, "StrevioSetupFileAssociations: wished type %s", type.c_str());
    }
    UpdateDesktopEntry(input, wished);
    UpdateDefaults(wished, formerlyOurs);
    UpdateDesktopCache(UserDataFolder() / "applications");
}

std::vector<std::string> AssociatedNow(const SetterInput& input) {
    const MimeDatabase database = MimeDatabase::Load();
    std::vector<std::string> candidates = input.associable;
    for (const std::string& wish : input.wishes) {
        if (std::none_of(candidates.begin(), candidates.end(),
                         [&](const std::string& c) { return LowerCase(c) == LowerCase(wish); })) {
            candidates.push_back(wish);
        }
    }
    std::vector<std::string> associated;
    for (const std::string& ext : candidates) {
        if (OwnerOfExtension(database, ext, kPlayerDesktopId) == ExtensionOwner::Application) {
            associated.push_back(ext);
        }
    }
    return associated;
}

}  // namespace setup
