/*
 * Loads an SDL shared library, binds its entry points through the STREVIO_SDL_* macro lists, and
 * keeps a process-wide list of loaded file names so that no two loaders hold the same file.
 * SDLLock, a recursive mutex, guards that list, the environment calls and Load/Unload, so Load can
 * call Unload while it holds the lock.
 */
#include "engine/load/libsdl.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

// The SDL library files that loaders hold, compared without regard to case; under SDLLock.
std::vector<std::string>& HeldFiles() {
    static std::vector<std::string> files;
    return files;
}

std::vector<std::string>::iterator FindHeld(const std::string& AFile) {
    auto& files = HeldFiles();
    // The comparison ignores case, so "/lib/libSDL.so" and "/lib/libsdl.so" count as one file.
    return std::find_if(files.begin(), files.end(),
                        [&](const std::string& f) { return strcasecmp(f.c_str(), AFile.c_str()) == 0; });
}

}  // namespace

TOrderedRecursiveMutex& SDLLock() {
    static TOrderedRecursiveMutex lock{TLockRank::SdlLibrary, "SDLLock"};
    return lock;
}

char* SDLGetEnv(const char* AName) {
    std::lock_guard lock(SDLLock());
    return AName ? std::getenv(AName) : nullptr;
}

// A "NAME=value" text sets NAME, overwriting any value; a text without '=' unsets it. An empty
// text or an empty name returns -1.
int SDLPutEnv(const char* variable) {
    if (!variable || !*variable) {
        return -1;
    }
    const std::string text(variable);
    const size_t equals = text.find('=');
    std::lock_guard lock(SDLLock());
    if (equals == std::string::npos) {
        return unsetenv(text.c_str()) == 0 ? 0 : -1;
    }
    if (equals == 0) {
        return -1;
    }
    return setenv(text.substr(0, equals).c_str(), text.c_str() + equals + 1, 1) == 0 ? 0 : -1;
}

TSDLLoader::~TSDLLoader() {
    Unload();
}

bool TSDLLoader::Loaded() const {
    return FHandle && FFixuped;
}

bool TSDLLoader::Load(const TPathFileName& APath, const TPathFileName& AFile) {
    std::string fullName = AFile;
    // Joins with exactly one slash: "/opt/lib" and "x.so" give "/opt/lib/x.so".
    if (!APath.empty()) {
        fullName = APath.back() == '/' ? APath + AFile : APath + "/" + AFile;
    }
    // Checked before the lock is taken; asking again for the file already loaded returns true at
    // once.
    if (Loaded() && FLibFile == fullName) {
        return true;
    }
    std::lock_guard lock(SDLLock());
    if (FindHeld(fullName) != HeldFiles().end()) {
        FLastErrMsg = Format("%s alreay loaded in another instance.", fullName.c_str());
        return false;
    }
    // Drops this loader's previous library, which the held-list check above does not catch.
    Unload();
    std::string error;
    FHandle = MyLoadLibrary(APath, AFile, error);
    if (!FHandle) {
        FLastErrMsg = Format("Load library %s error: %s", fullName.c_str(), error.c_str());
        return false;
    }
    try {
        Fixup(fullName);
        FFixuped = true;
        FSDLVersion = *SDL_Linked_Version();
    } catch (const ELoadError& e) {
        FLastErrMsg = e.what();
        // On a failed binding, Unfix clears the pointers bound so far and the library is freed
        // below, so Loaded stays false.
        Unfix();
    }
    if (FFixuped) {
        FLibFile = fullName;
        HeldFiles().push_back(fullName);
    } else {
        MyFreeLibrary(FHandle);
        FHandle = nullptr;
    }
    return FFixuped;
}

void TSDLLoader::Fixup(const std::string& AFileName) {
    FixupStub(AFileName, FHandle, "SDL_Linked_Version", false, SDL_Linked_Version);
    // SDL_getenv and SDL_putenv are exported only where SDL does not use the C library's environment.
    const auto optional = [](std::string_view AName) {
        return AName == "SDL_getenv" || AName == "SDL_putenv";
    };
#define STREVIO_SDL_BIND(name, exported, type) \
    FixupStub(AFileName, FHandle, exported, optional(exported), name);
    STREVIO_SDL_PLAYER_API(STREVIO_SDL_BIND)
    STREVIO_SDL_SURFACE_API(STREVIO_SDL_BIND)
#undef STREVIO_SDL_BIND
    if (!SDL_getenv || !SDL_putenv) {
        SDL_getenv = SDLGetEnv;
        SDL_putenv = SDLPutEnv;
    }
}

void TSDLLoader::Unfix() {
    SDL_Linked_Version = nullptr;
#define STREVIO_SDL_CLEAR(name, exported, type) name = nullptr;
    STREVIO_SDL_PLAYER_API(STREVIO_SDL_CLEAR)
    STREVIO_SDL_SURFACE_API(STREVIO_SDL_CLEAR)
#undef STREVIO_SDL_CLEAR
    FFixuped = false;
}

// Each step checks its own state, so calling this again, or on a loader that never loaded, only
// resets the version.
void TSDLLoader::Unload() {
    std::lock_guard lock(SDLLock());
    FSDLVersion = SDL_version{0, 0, 0};
    if (FFixuped) {
        Unfix();
    }
    if (FHandle) {
        MyFreeLibrary(FHandle);
        FHandle = nullptr;
    }
    if (!FLibFile.empty()) {
        auto held = FindHeld(FLibFile);
        if (held != HeldFiles().end()) {
            HeldFiles().erase(held);
        }
        FLibFile.clear();
    }
}

// Copies only the player list, not the surface list.
TSDLEntries TSDLLoader::Entries() const {
    TSDLEntries entries;
#define STREVIO_SDL_COPY(name, exported, type) entries.name = name;
    STREVIO_SDL_PLAYER_API(STREVIO_SDL_COPY)
#undef STREVIO_SDL_COPY
    return entries;
}
