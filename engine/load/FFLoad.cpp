/*
 * Loads and unloads the FFmpeg libraries, the C run-time and SoundTouch at run time from a fixed
 * table of file names and bind and unbind functions. The loader keeps one status per table row:
 * handle, binding state, held dependency handles and a deferral flag. A load picks a folder,
 * preloads that folder's copies of the libraries the target links against, opens the file, binds
 * its entry points and runs per-library hooks. The file also implements FFmpeg's lock-manager
 * callback, where each mutex slot points at a record in a process-wide registry. A static unit
 * destroyed before the loader unloads everything at exit and empties that registry.
 */
#include "engine/load/FFLoad.h"

#include <cassert>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/Unicodeprotocol.h"
#include "engine/load/FFAPI.h"

namespace {

// Indexed by TLibrary ordinal through LibraryItem and the loader, so the rows must stay in enum
// order. SysLib is set only on the C run-time row, which keeps LoadFolder from applying the
// library path to it.
const TLibraryItem kLibraryTable[kLibraryCount] = {
    {avCodec, "avcodec", false, 59, "libavcodec.so.59", FixupAVCodec, UnfixAVCodec},
    {avDevice, "avdevice", false, 59, "libavdevice.so.59", FixupAVDevice, UnfixAVDevice},
    {avFilter, "avfilter", false, 8, "libavfilter.so.8", FixupAVFilter, UnfixAVFilter},
    {avFormat, "avformat", false, 59, "libavformat.so.59", FixupAVFormat, UnfixAVFormat},
    {avUtil, "avutil", false, 57, "libavutil.so.57", FixupAVUtil, UnfixAVUtil},
    {swResample, "swresample", false, 4, "libswresample.so.4", FixupSwResample, UnfixSwResample},
    {swScale, "swscale", false, 6, "libswscale.so.6", FixupSwScale, UnfixSwScale},
    {myUtil, "msvcrt", true, -1, "libc.so.6", FixupCRT, UnfixCRT},
    {libSoundTouch, "SoundTouch", false, -1, "libSoundTouchDll.so.1", FixupSoundTouch, UnfixSoundTouch},
};

// The codec libraries each library links against, in the order in which they have to be loaded.
const std::vector<TLibrary>& CodecDependencies(TLibrary ALibrary) {
    // The lists are in load order, each dependency before the libraries that need it. kNone also
    // serves avUtil, the C run-time and SoundTouch, which preload nothing.
    static const std::vector<TLibrary> kNone;
    static const std::vector<TLibrary> kUtil{avUtil};
    static const std::vector<TLibrary> kCodec{avUtil, swResample};
    static const std::vector<TLibrary> kFormat{avUtil, swResample, avCodec};
    static const std::vector<TLibrary> kFilter{avUtil, swResample, swScale, avCodec, avFormat};
    static const std::vector<TLibrary> kDevice{avUtil, swResample, swScale, avCodec, avFormat, avFilter};
    switch (ALibrary) {
        case avCodec:
            return kCodec;
        case avDevice:
            return kDevice;
        case avFilter:
            return kFilter;
        case avFormat:
            return kFormat;
        case swResample:
        case swScale:
            return kUtil;
        default:
            return kNone;
    }
}

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool FileExists(const std::string& APath) {
    std::error_code error;
    return std::filesystem::exists(APath, error);
}

// Libraries that nothing calls before it asks for them: a set's load only looks for their files. Loading
// libavdevice maps some thirty more shared objects (sound servers, cameras, disc readers, GL), all through
// the system loader's lock, which the window's own loads wait on before the first picture.
bool LoadedWhenAsked(TLibrary ALibrary) {
    return ALibrary == avDevice;
}

// The folders the system's loader searches besides its cache: LD_LIBRARY_PATH's, the one it took
// libavformat from (where the distribution installs the codec libraries together), and the usual ones.
std::vector<std::string> SearchFolders(void* formatHandle) {
    std::vector<std::string> folders;
    // Each colon-separated entry is kept, empty ones included: "a::b" gives "a", "" and "b".
    // Findable skips the empty ones.
    if (const char* path = std::getenv("LD_LIBRARY_PATH")) {
        std::string rest = path;
        for (size_t colon; (colon = rest.find(':')) != std::string::npos; rest.erase(0, colon + 1)) {
            folders.push_back(rest.substr(0, colon));
        }
        folders.push_back(rest);
    }
    char origin[PATH_MAX] = {};
    // RTLD_DI_ORIGIN yields the directory the loaded object came from. This entry exists only once
    // libavformat has a handle.
    if (formatHandle && dlinfo(formatHandle, RTLD_DI_ORIGIN, origin) == 0) {
        folders.emplace_back(origin);
    }
    for (const char* folder : {"/usr/local/lib", "/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                               "/usr/lib"}) {
        folders.emplace_back(folder);
    }
    return folders;
}

// A mutex that knows its owner, so that a release by another thread is refused instead of undefined.
class TLockManagerMutex {
public:
    void Obtain() {
        mutex_.lock();
        FOwner = std::this_thread::get_id();
    }
    bool Release() {
        // Only the thread that last obtained the mutex may release it; any other caller gets false
        // and the mutex stays held.
        if (FOwner != std::this_thread::get_id()) {
            return false;
        }
        FOwner = std::thread::id();
        mutex_.unlock();
        return true;
    }

private:
    std::mutex mutex_;
    // Atomic because Release reads it from any thread without holding the mutex.
    std::atomic<std::thread::id> FOwner{};
};

// One record per FFmpeg mutex slot; the slot holds the record's address.
struct TLockRecord {
    // Back-pointer to the slot, checked by FindOrAddRecord and matched by RemoveRecord.
    void** slot = nullptr;
    std::unique_ptr<TLockManagerMutex> mutex;
    int id = 0;
};

struct TLockRegistry {
    std::mutex lock;
    // A list keeps every record's address stable while others are added or removed, which matters
    // because each slot stores that address.
    std::list<TLockRecord> records;
    int nextId = 1;
    // When set, the lock-manager callback returns 0 without touching the records.
    std::atomic<bool> finalising{false};
};

TLockRegistry& LockRegistry() {
    static TLockRegistry registry;
    return registry;
}

// Any operation on an empty slot creates a record. An obtain on a slot never created therefore
// gets a record with no mutex, and LockObtain reports the error.
TLockRecord& FindOrAddRecord(TLockRegistry& registry, void** mutex) {
    std::lock_guard lock(registry.lock);
    if (*mutex) {
        auto* record = static_cast<TLockRecord*>(*mutex);
        assert(record->slot == mutex && "lock record of another slot");
        return *record;
    }
    TLockRecord& record = registry.records.emplace_front();
    record.slot = mutex;
    record.id = registry.nextId++;
    *mutex = &record;
    return record;
}

// Destroys the record, so a caller's reference to it dangles afterwards.
void RemoveRecord(TLockRegistry& registry, void** mutex) {
    std::lock_guard lock(registry.lock);
    registry.records.remove_if([mutex](const TLockRecord& r) { return r.slot == mutex; });
    *mutex = nullptr;
}

void LockLog(TLogLevel ALevel, const std::string& text) {
    FFLogger().Log(nullptr, ALevel, text);
}

int LockCreate(TLockRecord& record) {
    if (record.mutex) {
        LockLog(llError, Format("[lock manager] error, mutex [%d] already exist.", record.id));
        return -1;
    }
    record.mutex = std::make_unique<TLockManagerMutex>();
    LockLog(llDebug, Format("[lock manager] mutex [%d] created.", record.id));
    return 0;
}

int LockObtain(TLockRecord& record) {
    if (!record.mutex) {
        LockLog(llError, "[lock manager] error, mutex not available.");
        return -1;
    }
    record.mutex->Obtain();
    LockLog(llDebug, Format("[lock manager] mutex [%d] obtained.", record.id));
    return 0;
}

int LockRelease(TLockRecord& record) {
    if (!record.mutex) {
        LockLog(llError, "[lock manager] error, mutex not available.");
        return -1;
    }
    if (!record.mutex->Release()) {
        LockLog(llError, Format("[lock manager] error, could not release mutex [%d]: %s.", record.id,
                                "the calling thread does not own it"));
        return -1;
    }
    LockLog(llDebug, Format("[lock manager] mutex [%d] release.", record.id));
    return 0;
}

// Returns -1 when the slot never had a mutex created, yet still removes the record and clears the
// slot.
int LockDestroy(TLockRegistry& registry, TLockRecord& record, void** mutex) {
    int result = -1;
    if (record.mutex) {
        LockLog(llDebug, Format("[lock manager] mutex [%d] destroyed.", record.id));
        result = 0;
    } else {
        LockLog(llError, "[lock manager] error, mutex not available.");
    }
    // Must come last: it frees the record this function was given.
    RemoveRecord(registry, mutex);
    return result;
}

// The loader unit's end: unload everything, then drop the lock records left behind.
struct TLoaderUnit {
    // Finalising is set first so that lock-manager calls made while libavcodec unloads return 0
    // instead of touching records that are about to go.
    ~TLoaderUnit() {
        SetLoaderFinalising(true);
        FFLoader().Unload(CAllLibraries);
        std::lock_guard lock(LockRegistry().lock);
        LockRegistry().records.clear();
    }
};

}  // namespace

const TLibraryItem& LibraryItem(TLibrary lib) {
    return kLibraryTable[lib];
}

TFFLoader& FFLoader() {
    static TFFLoader loader;
    // Constructed after the loader, so destroyed before it.
    static TLoaderUnit unit;  // destroyed first: unloads while the loader still exists
    return loader;
}

TFFLoader::~TFFLoader() {
    for (int i = 0; i < kLibraryCount; ++i) {
        Unload(static_cast<TLibrary>(i));
    }
}

TPathFileName TFFLoader::LibraryNames(TLibrary ALibrary) const {
    const TLibraryStatus& status = status_[ALibrary];
    return status.Name.empty() ? std::string(kLibraryTable[ALibrary].FileName) : status.Name;
}

void TFFLoader::SetLibraryNames(TLibrary ALibrary, const TPathFileName& AName) {
    // Unloads first so that a handle opened under the old name is not kept once the name changes.
    Unload(ALibrary);
    status_[ALibrary].Name = AName;
}

// Three cases. A name with a directory uses that directory: "/opt/ff/libavcodec.so.59" gives
// "/opt/ff/". A bare name of a non-system library takes the library path, with "/" added when it
// is missing. Otherwise the result is empty and the system search applies.
std::string TFFLoader::LoadFolder(TLibrary ALibrary) const {
    const std::filesystem::path name(LibraryNames(ALibrary));
    std::string folder;
    if (name.has_parent_path()) {
        folder = name.parent_path().string() + "/";
    } else if (!libraryPath_.empty() && !kLibraryTable[ALibrary].SysLib) {
        folder = libraryPath_;
        if (folder.back() != '/') {
            folder += '/';
        }
    }
    return folder;
}

bool TFFLoader::Findable(TLibrary ALibrary) const {
    const std::string file = std::filesystem::path(LibraryNames(ALibrary)).filename().string();
    const std::string folder = LoadFolder(ALibrary);
    if (!folder.empty() && FileExists(folder + file)) {
        return true;
    }
    // A name with its own directory is never looked for elsewhere.
    if (std::filesystem::path(LibraryNames(ALibrary)).has_parent_path()) {
        return false;
    }
    // libavformat's handle, when loaded, adds its origin folder to the search.
    for (const std::string& searched : SearchFolders(status_[avFormat].Handle)) {
        if (!searched.empty() && FileExists(searched + "/" + file)) {
            return true;
        }
    }
    return false;
}

bool TFFLoader::LoadOrDefer(TLibrary ALibrary) {
    TLibraryStatus& status = status_[ALibrary];
    // Only libavdevice is deferred, and only while it is not loaded and its file is found. A
    // missing file goes straight to Load so its error is recorded like any other.
    if (!LoadedWhenAsked(ALibrary) || Loaded(ALibrary) || !Findable(ALibrary)) {
        return Load(ALibrary);
    }
    status.deferred = true;
    return true;
}

bool TFFLoader::Load(TLibrary ALibrary) {
    const TLibraryItem& item = kLibraryTable[ALibrary];
    TLibraryStatus& status = status_[ALibrary];
    const std::filesystem::path name(LibraryNames(ALibrary));
    // Cleared first, so a deferred library counts as loaded only once a real load succeeds.
    status.deferred = false;
    if (!status.Handle) {
        const std::string folder = LoadFolder(ALibrary);
        // Dependencies are preloaded only when the library's own file sits in the folder;
        // otherwise the open below fails or uses the system search.
        if (!folder.empty() && FileExists(folder + name.filename().string()) &&
            !LoadDependencies(ALibrary, folder)) {
            return false;
        }
        std::string error;
        status.Handle = MyLoadLibrary(folder, name.filename().string(), error);
        if (!status.Handle) {
            FLastErrMsg = Format("Load library %s error: %s", (folder + name.filename().string()).c_str(),
                                 error.c_str());
            FreeDependencies(status);
            return false;
        }
    }
    // A handle already open but not bound is reused and only the binding is retried.
    if (!status.Fixuped) {
        try {
            item.Fixup(name.string(), status.Handle);
            status.Fixuped = true;
        } catch (const ELoadError& e) {
            FLastErrMsg = e.what();
            // Clears whatever the failed Fixup bound before it threw.
            item.Unfix();
        }
    }
    if (!status.Fixuped) {
        // Frees the handle and the preloaded dependencies.
        Unload(ALibrary);
        return false;
    }
    // Runs on every successful Load, including one that found the library already loaded, so hooks
    // such as lock-manager registration repeat.
    RunPostLoadHooks(ALibrary);
    return true;
}

// For avFormat loaded from "/opt/ff/", this opens the copies of avutil, swresample and avcodec
// found there, in that order, and keeps their handles. On a failure it releases those already
// opened.
bool TFFLoader::LoadDependencies(TLibrary ALibrary, const std::string& folder) {
    TLibraryStatus& status = status_[ALibrary];
    for (const TLibrary dependency : CodecDependencies(ALibrary)) {
        const std::string file = kLibraryTable[dependency].FileName;
        if (!FileExists(folder + file)) {
            continue;
        }
        std::string error;
        void* handle = MyLoadLibrary(folder, file, error);
        if (!handle) {
            FLastErrMsg = Format("Load library %s error: %s", (folder + file).c_str(), error.c_str());
            FreeDependencies(status);
            return false;
        }
        status.dependencies.push_back(handle);
    }
    return true;
}

void TFFLoader::FreeDependencies(TLibraryStatus& status) {
    for (void* handle : status.dependencies) {
        MyFreeLibrary(handle);
    }
    status.dependencies.clear();
}

void TFFLoader::RunPostLoadHooks(TLibrary ALibrary) {
    switch (ALibrary) {
        case avCodec:
            RegisterLockManager(true);
            break;
        case avUtil:
            // The log callback is installed only while the install-logger setting is on.
            if (FInstallLogger) {
                FFLogger().InstallAVLogCallback();
            }
            break;
        case avFormat:
            register_unicode_protocol();
            break;
        default:
            break;
    }
}

bool TFFLoader::Load(TLibraries ALibraries) {
    assert(!ALibraries.Empty() && "empty library set");
    // Members load in enum order, not dependency order, so avCodec comes before avUtil.
    for (int i = 0; i < kLibraryCount; ++i) {
        const auto lib = static_cast<TLibrary>(i);
        if (ALibraries.Contains(lib) && !LoadOrDefer(lib)) {
            // Unloads every member of the set, including ones that were already loaded before this
            // call.
            Unload(ALibraries);
            return false;
        }
    }
    return true;
}

bool TFFLoader::Loaded(TLibrary ALibrary) const {
    return status_[ALibrary].Handle && status_[ALibrary].Fixuped;
}

bool TFFLoader::Loaded(TLibraries ALibraries) const {
    assert(!ALibraries.Empty() && "empty library set");
    for (int i = 0; i < kLibraryCount; ++i) {
        const auto lib = static_cast<TLibrary>(i);
        // A deferred member counts as loaded.
        if (ALibraries.Contains(lib) && !Loaded(lib) && !status_[lib].deferred) {
            return false;
        }
    }
    return true;
}

void TFFLoader::CheckLibAV(TLibraries ALibraries) const {
    assert(!ALibraries.Empty() && "empty library set");
    for (int i = 0; i < kLibraryCount; ++i) {
        const auto lib = static_cast<TLibrary>(i);
        // Uses the same test as Loaded(set), so a deferred member passes.
        if (ALibraries.Contains(lib) && !Loaded(lib) && !status_[lib].deferred) {
            throw std::runtime_error(Format("Library %s not loaded.", kLibraryTable[i].Name));
        }
    }
}

void TFFLoader::Unload(TLibrary ALibrary) {
    TLibraryStatus& status = status_[ALibrary];
    // The hooks are undone while the library's functions are still bound. Then the entries are
    // cleared, the handle is freed, and the dependencies are freed last because the library was
    // linked against them.
    status.deferred = false;
    if (status.Fixuped) {
        if (ALibrary == avCodec) {
            RegisterLockManager(false);
        }
        if (ALibrary == avUtil) {
            // The callback and levels live in avutil; the logger must not call into it once it is gone.
            FFLogger().UninstallAVLogCallback();
        }
        kLibraryTable[ALibrary].Unfix();
        status.Fixuped = false;
    }
    if (status.Handle) {
        MyFreeLibrary(status.Handle);
        status.Handle = nullptr;
    }
    FreeDependencies(status);
}

void TFFLoader::Unload(TLibraries ALibraries) {
    assert(!ALibraries.Empty() && "empty library set");
    for (int i = 0; i < kLibraryCount; ++i) {
        const auto lib = static_cast<TLibrary>(i);
        if (ALibraries.Contains(lib)) {
            Unload(lib);
        }
    }
}

void SetLoaderFinalising(bool AValue) {
    LockRegistry().finalising = AValue;
}

bool RegisterLockManager(bool enable) {
    // Null when libavcodec is not bound or offers no lock manager; the result is then false.
    if (!ff::av_lockmgr_register) {
        return false;
    }
    return ff::av_lockmgr_register(enable ? ffmpeg_lock_manager : nullptr) >= 0;
}

int ffmpeg_lock_manager(void** mutex, int op) {
    TLockRegistry& registry = LockRegistry();
    // Checked before the null test, so during shutdown even a null slot answers 0.
    if (registry.finalising) {
        return 0;
    }
    if (!mutex) {
        LockLog(llError, "[lock manager] error, mutex not available.");
        return -1;
    }
    // Runs before the operation check, so an unknown operation on an empty slot still leaves a
    // record behind.
    TLockRecord& record = FindOrAddRecord(registry, mutex);
    switch (op) {
        case lockCreate:
            return LockCreate(record);
        case lockObtain:
            return LockObtain(record);
        case lockRelease:
            return LockRelease(record);
        case lockDestroy:
            return LockDestroy(registry, record, mutex);
        default:
            LockLog(llError, Format("[lock manager] error, invalid mutex operation %d.", op));
            return -1;
    }
}
