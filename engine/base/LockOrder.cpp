#include "engine/base/LockOrder.h"

#ifndef NDEBUG

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace lockorder {

namespace {

struct THeldLock {
    TLockRank rank;
    const char* name;
    const void* address;
};

// Far more than the engine ever nests; a recursive lock counts once per take.
constexpr std::size_t kMaxHeld = 64;

// The locks this thread holds, oldest first. Plain data, so that a lock taken while the process exits
// (the logger's, in a static destructor) finds it still there.
struct THeldLocks {
    THeldLock locks[kMaxHeld];
    std::size_t count;
};

thread_local THeldLocks gHeld{};

bool Holds(const void* AAddress) {
    for (std::size_t i = 0; i < gHeld.count; ++i) {
        if (gHeld.locks[i].address == AAddress) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void Fail(const char* ALine) {
    std::fputs(ALine, stderr);
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void ReportInversion(const THeldLock& AHeld, TLockRank ARank, const char* AName) {
    char line[256];
    std::snprintf(line, sizeof line, "Lock order: taking %s (rank %d) while holding %s (rank %d)\n", AName,
                  static_cast<int>(ARank), AHeld.name, static_cast<int>(AHeld.rank));
    Fail(line);
}

}  // namespace

void NoteTaking(TLockRank ARank, const char* AName, const void* AAddress) {
    if (!Holds(AAddress)) {
        for (std::size_t i = 0; i < gHeld.count; ++i) {
            if (gHeld.locks[i].rank >= ARank) {
                ReportInversion(gHeld.locks[i], ARank, AName);
            }
        }
    }
    NoteTaken(ARank, AName, AAddress);
}

void NoteTaken(TLockRank ARank, const char* AName, const void* AAddress) {
    if (gHeld.count == kMaxHeld) {
        Fail("Lock order: a thread holds too many locks to keep track of\n");
    }
    gHeld.locks[gHeld.count++] = {ARank, AName, AAddress};
}

void NoteReleased(const void* AAddress) {
    for (std::size_t i = gHeld.count; i-- > 0;) {
        if (gHeld.locks[i].address == AAddress) {
            for (std::size_t j = i + 1; j < gHeld.count; ++j) {
                gHeld.locks[j - 1] = gHeld.locks[j];
            }
            --gHeld.count;
            return;
        }
    }
}

}  // namespace lockorder

#endif
