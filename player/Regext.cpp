/*
 * Tells whether a file extension's MIME type belongs to the player's desktop entry, to another
 * program or to nobody, as the codes 0, 2 and 1; any failure to ask the desktop counts as
 * nobody's.
 */
#include "player/Regext.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "setup/DesktopDefaults.h"
#include "setup/MimeDatabase.h"
#include "winutils/Winutils_debug.h"

namespace player {

namespace {

// "Strevio.MP4" -> "strevio.desktop": the application part of a file group, as a desktop entry id.
std::string ApplicationOfGroup(const std::string& group) {
    std::string id = group.substr(0, group.find('.'));
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id + ".desktop";
}

}  // namespace

TRegExt::TRegExt(std::string ext, std::string fileGroup) : FExt(std::move(ext)), FFileGroup(std::move(fileGroup)) {}

// Loads the MIME database on every call; an empty extension returns 1 without loading it.
int TRegExt::CheckExtension() {
    if (FExt.empty()) {
        return 1;
    }
    try {
        return CheckExtension(setup::MimeDatabase::Load());
    } catch (const std::exception& e) {
        // A desktop that cannot be asked: not another program's.
        winutils::DebugLog(winutils::kDebugGeneral, "TRegExt::CheckExtension: EXCEPTION %s", e.what());
    }
    return 1;
}

int TRegExt::CheckExtension(const setup::MimeDatabase& database) {
    if (FExt.empty()) {
        return 1;
    }
    // The dot is added to the stored extension itself, so later calls see ".mp4" too.
    if (FExt.front() != '.') {
        FExt.insert(FExt.begin(), '.');
    }
    const std::string bare = FExt.substr(1);
    // With no group, extension "mp4" expects "mp4file", whose id is "mp4file.desktop" since no dot
    // cuts it short.
    const std::string expected = FFileGroup.empty() ? bare + "file" : FFileGroup;
    try {
        switch (setup::OwnerOfExtension(database, FExt, ApplicationOfGroup(expected))) {
            case setup::ExtensionOwner::Application:
                return 0;
            case setup::ExtensionOwner::Other:
                return 2;
            case setup::ExtensionOwner::Nobody:
                return 1;
        }
    } catch (const std::exception& e) {
        // A desktop that cannot be asked: not another program's.
        winutils::DebugLog(winutils::kDebugGeneral, "TRegExt::CheckExtension: EXCEPTION %s", e.what());
    }
    // Reached after a caught exception: a desktop that cannot be asked counts as nobody's.
    return 1;
}

}  // namespace player
