/*
 * Guards preference updates with one lock and keeps a text naming its current holder for the debug
 * log. CreatePrefsLock must succeed for Prefs_Lock and Prefs_Unlock to have a lock; without one,
 * Prefs_Lock returns at once and Prefs_Unlock logs a failure. Prefs_Lock waits in 500 ms steps,
 * logging each wait's code and the holder, then records the caller as "file:line, thread: id".
 * Prefs_Unlock resets the holder first, then releases.
 */
#include "winutils/ConfigurationBase.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/Mutex.h"

namespace winutils {
namespace {

constexpr unsigned kLockWaitStepMs = 500;
// The codes the lock's log lines show for the outcome of one wait, as the system reports them.
constexpr long kWaitObject0 = 0;
constexpr long kWaitAbandoned = 0x80;
constexpr long kWaitTimeout = 0x102;
constexpr long kWaitFailed = 0xFFFFFFFFL;
constexpr long kErrorNotOwner = 288;

// Maps a platform wait result to the system code that the log lines show; wrError and any value
// outside the listed cases give kWaitFailed.
long WaitCode(platform::TWaitResult result) {
    switch (result) {
        case platform::wrSignaled:
            return kWaitObject0;
        case platform::wrTimeout:
            return kWaitTimeout;
        case platform::wrAbandoned:
            return kWaitAbandoned;
        case platform::wrError:
            break;
    }
    return kWaitFailed;
}

std::string OwnerText(const char* file, int line) {
    return std::string(file) + ":" + std::to_string(line) +
           ", thread: " + std::to_string(syscall(SYS_gettid));
}

}  // namespace

ConfigurationBase::ConfigurationBase(PreferencesHead& prefs) : head_(prefs) {
    SetDebugLogPreferences(&head_);
}

ConfigurationBase::~ConfigurationBase() {
    // Clears the registration only if it is still this object's, so it leaves in place one made by
    // another instance constructed later.
    if (DebugLogPreferences() == &head_) {
        SetDebugLogPreferences(nullptr);
    }
}

bool ConfigurationBase::CreatePrefsLock() {
    try {
        prefsUpdateLock_ = std::make_unique<platform::TMutex>(false);
    } catch (const std::exception&) {
        // A failed construction leaves no lock, and the result reports it.
        prefsUpdateLock_.reset();
    }
    return prefsUpdateLock_ != nullptr;
}

bool ConfigurationBase::Prefs_Lock(const char* file, int line) {
    platform::TMutex* lock = prefsUpdateLock_.get();
    DebugLog(kDebugPrefsLock, "Configuration::Prefs_Lock: BEGIN Lock [%p] (%s:%d) Locked by [%s]",
             static_cast<void*>(lock), file, line, prefsLockOwner().c_str());
    if (lock != nullptr) {
        long code;
        do {
            // Only a signalled wait ends the loop; timeouts, abandoned waits and failed waits all
            // go round again, each logged with the current holder.
            code = WaitCode(lock->WaitFor(kLockWaitStepMs));
            DebugLog(kDebugPrefsLock,
                     "Configuration::Prefs_Lock: Lock [%p] (%s:%d) WaitForSingleObject returned %ld. Locked "
                     "by [%s]",
                     static_cast<void*>(lock), file, line, code, prefsLockOwner().c_str());
        } while (code != kWaitObject0);
    }
    SetOwner(OwnerText(file, line));
    DebugLog(kDebugPrefsLock, "Configuration::Prefs_Lock: END Lock [%p] (%s:%d)", static_cast<void*>(lock),
             file, line);
    return true;
}

bool ConfigurationBase::Prefs_Unlock(const char* file, int line) {
    platform::TMutex* lock = prefsUpdateLock_.get();
    DebugLog(kDebugPrefsUnlock, "Configuration::Prefs_Unlock: BEGIN Lock [%p] (%s:%d)",
             static_cast<void*>(lock), file, line);
    // The owner text is cleared while the lock is still held, so it never overwrites the name of a thread
    // that takes the lock right after the release.
    SetOwner("No-one");
    if (lock == nullptr || !lock->Release()) {
        DebugLog(kDebugPrefsUnlock,
                 "Configuration::Prefs_Unlock: Lock [%p] (%s:%d) @@@ FAILED. Error code %ld",
                 static_cast<void*>(lock), file, line, kErrorNotOwner);
    }
    DebugLog(kDebugPrefsUnlock, "Configuration::Prefs_Unlock: END Lock [%p] (%s:%d)",
             static_cast<void*>(lock), file, line);
    return true;
}

std::string ConfigurationBase::prefsLockOwner() const {
    // Reads under ownerGuard_ because other threads read the owner for their log lines while one
    // thread sets it.
    std::lock_guard guard(ownerGuard_);
    return prefsLockOwner_;
}

void ConfigurationBase::SetOwner(std::string owner) {
    std::lock_guard guard(ownerGuard_);
    prefsLockOwner_ = std::move(owner);
}

std::string ConfigurationBase::GetText(const std::string& /*key*/, const std::string& defaultText) {
    return defaultText;
}

}  // namespace winutils
