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

bool Holds(const void* address) {
    for (std::size_t i = 0; i < gHeld.count; ++i) {
        if (gHeld.locks[i].address == address) {
            return true;
        }
    }
    return false;
}

[[noreturn]] void Fail(const char* line) {
    std::fputs(line, stderr);
    std::fflush(stderr);
    std::abort();
}

[[noreturn]] void ReportInversion(const THeldLock& held, TLockRank rank, const char* AName) {
    char line[256];
    std::snprintf(line, sizeof line, "Lock order: taking %s (rank %d) while holding %s (rank %d)\n", AName,
                  static_cast<int>(rank), held.name, static_cast<int>(held.rank));
    Fail(line);
}

}  // namespace

void NoteTaking(TLockRank rank, const char* AName, const void* address) {
    if (!Holds(address)) {
        for (std::size_t i = 0; i < gHeld.count; ++i) {
            if (gHeld.locks[i].rank >= rank) {
                ReportInversion(gHeld.locks[i], rank, AName);
            }
        }
    }
    NoteTaken(rank, AName, address);
}

void NoteTaken(TLockRank rank, const char* AName, const void* address) {
    if (gHeld.count == kMaxHeld) {
        Fail("Lock order: a thread holds too many locks to keep track of\n");
    }
    gHeld.locks[gHeld.count++] = {rank, AName, address};
}

void NoteReleased(const void* address) {
    for (std::size_t i = gHeld.count; i-- > 0;) {
        if (gHeld.locks[i].address == address) {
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
