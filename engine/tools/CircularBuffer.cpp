/*
 * A byte ring shared between threads, where FLock guards the indices and counters. One slot always
 * stays empty, so head equal to tail means empty and the usable space is capacity minus one.
 * Readers wait on FDataEvent and writers on FSpaceEvent, in 100 ms slices, until data or space
 * appears or Terminate sets FTerminated. TCallGuard counts the callers inside Read, Write and
 * Discard, so that Terminate can wait for them before storage is freed. TCircularBufferStream
 * keeps a position and a size over a buffer and forwards its writes.
 */
#include "engine/tools/CircularBuffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "engine/load/FFLog.h"

namespace {

// Waits are made in slices, so that a terminate that races with the reset of an event is still seen.
constexpr unsigned kWaitSliceMs = 100;
// How long Terminate gives blocked callers to leave before it logs and goes on.
constexpr auto kLeaveTimeout = std::chrono::seconds(5);

}  // namespace

class TCircularBuffer::TCallGuard {
public:
    // Counts a call for as long as it is inside the buffer. Terminate polls this count before it
    // returns.
    explicit TCallGuard(TCircularBuffer& ABuffer) : FBuffer(ABuffer) { ++FBuffer.activeCalls_; }
    ~TCallGuard() { --FBuffer.activeCalls_; }
    TCallGuard(const TCallGuard&) = delete;
    TCallGuard& operator=(const TCallGuard&) = delete;

private:
    TCircularBuffer& FBuffer;
};

TCircularBuffer::TCircularBuffer(int givenCapacity) {
    InitBuffer(givenCapacity);
}

TCircularBuffer::~TCircularBuffer() {
    FreeBuffer();
}

void TCircularBuffer::InitBuffer(int givenCapacity) {
    SetCapacity(givenCapacity);
    Reset();
}

void TCircularBuffer::FreeBuffer() {
    // Terminate comes first, so that blocked readers and writers leave before SetCapacity(0) frees
    // the memory they copy from.
    Terminate();
    SetCapacity(0);
}

void TCircularBuffer::Reset() {
    {
        std::lock_guard lock(FLock);
        FHead = FTail = 0;
        FWriteCount = FReadCount = 0;
        FEndOfWriting = false;
        // Clearing FTerminated makes a terminated buffer usable again. The space event is
        // signalled so that a waiting writer rechecks at once.
        FTerminated = false;
    }
    FSpaceEvent.SetEvent();
}

void TCircularBuffer::EndWriting() {
    {
        std::lock_guard lock(FLock);
        FEndOfWriting = true;
    }
    // Readers that then find the ring empty return -1 instead of waiting, and the signal wakes any
    // reader that is already blocked.
    FDataEvent.SetEvent();
}

void TCircularBuffer::Terminate() {
    {
        std::lock_guard lock(FLock);
        FTerminated = true;
    }
    FDataEvent.SetEvent();
    FSpaceEvent.SetEvent();
    // Blocked callers must be out before the storage may be freed.
    const auto deadline = std::chrono::steady_clock::now() + kLeaveTimeout;
    // Gives blocked callers up to five seconds, polling every millisecond. After that it logs and
    // returns anyway.
    while (activeCalls_.load() > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            FFLogger().Log(nullptr, llError, "TCircularBuffer.Terminate: a caller did not leave the buffer");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int TCircularBuffer::_DataSize() const {
    // Example: capacity 8, head 6, tail 2 gives (8 + 2 - 6) % 8 = 4 bytes of data.
    return FCapacity == 0 ? 0 : (FCapacity + FTail - FHead) % FCapacity;
}

int TCircularBuffer::_SpaceSize() const {
    // For the same ring, (8 + 6 - 2 - 1) % 8 = 3. Data plus space is always capacity - 1, because
    // one slot stays empty.
    return FCapacity == 0 ? 0 : (FCapacity + FHead - FTail - 1) % FCapacity;
}

bool TCircularBuffer::IsEmpty() {
    std::lock_guard lock(FLock);
    return _IsEmpty();
}

bool TCircularBuffer::IsFull() {
    std::lock_guard lock(FLock);
    return FCapacity != 0 && (FTail + 1) % FCapacity == FHead;
}

int TCircularBuffer::DataSize() {
    std::lock_guard lock(FLock);
    return _DataSize();
}

int TCircularBuffer::SpaceSize() {
    std::lock_guard lock(FLock);
    return _SpaceSize();
}

int TCircularBuffer::Capacity() {
    std::lock_guard lock(FLock);
    return FCapacity;
}

int64_t TCircularBuffer::WriteCount() {
    std::lock_guard lock(FLock);
    return FWriteCount;
}

int64_t TCircularBuffer::ReadCount() {
    std::lock_guard lock(FLock);
    return FReadCount;
}

bool TCircularBuffer::WaitOn(platform::TEvent& event) {
    while (!FTerminated) {
        // Returns true only on a signal, and false once FTerminated is seen between slices.
        if (event.WaitFor(kWaitSliceMs) == platform::wrSignaled) {
            return true;
        }
    }
    return false;
}

void TCircularBuffer::CopyOut(uint8_t* dest, int ACount) {
    // The copy is split at the physical end of memory. The second memcpy covers the wrapped part
    // and has length 0 when nothing wraps.
    const int first = std::min(ACount, FCapacity - FHead);
    std::memcpy(dest, FMemory.data() + FHead, static_cast<size_t>(first));
    std::memcpy(dest + first, FMemory.data(), static_cast<size_t>(ACount - first));
}

void TCircularBuffer::CopyIn(const uint8_t* source, int ACount) {
    const int first = std::min(ACount, FCapacity - FTail);
    std::memcpy(FMemory.data() + FTail, source, static_cast<size_t>(first));
    std::memcpy(FMemory.data(), source + first, static_cast<size_t>(ACount - first));
}

int TCircularBuffer::Discard(int ACount) {
    TCallGuard guard(*this);
    {
        std::lock_guard lock(FLock);
        if (FTerminated) {
            return -1;
        }
        // A negative count becomes 0 and a large one is cut to the buffered amount. FReadCount is
        // not advanced, unlike in Read.
        ACount = std::clamp(ACount, 0, _DataSize());
        if (ACount > 0) {
            FHead = (FHead + ACount) % FCapacity;
        }
    }
    FSpaceEvent.SetEvent();
    return ACount;
}

int TCircularBuffer::Read(void* ABuffer, int ACount) {
    TCallGuard guard(*this);
    while (!FTerminated) {
        {
            std::lock_guard lock(FLock);
            if (!_IsEmpty()) {
                break;
            }
            // Writing has ended and nothing is left, which callers see as end of stream (-1).
            if (FEndOfWriting) {
                return -1;
            }
            // The event is reset while the lock is still held, so a Write that lands after the
            // lock is released sets it again, and the wait below cannot miss that data.
            FDataEvent.ResetEvent();
        }
        // With WaitForData off, Read does not block and returns 0 when the ring is empty.
        if (!WaitForData) {
            return 0;
        }
        if (!WaitOn(FDataEvent)) {
            return -1;
        }
    }
    {
        std::lock_guard lock(FLock);
        if (FTerminated) {
            return -1;
        }
        // Reads may be partial: at most the buffered bytes are copied, and the return value is how
        // many.
        ACount = std::clamp(ACount, 0, _DataSize());
        if (ACount > 0) {
            CopyOut(static_cast<uint8_t*>(ABuffer), ACount);
            FHead = (FHead + ACount) % FCapacity;
            FReadCount += ACount;
        }
    }
    FSpaceEvent.SetEvent();
    return ACount;
}

int TCircularBuffer::GrownCapacity(int givenCapacity, int room, int ACount) {
    int64_t capacity = givenCapacity;
    int64_t step = 0;
    do {
        // Each step adds a quarter of the capacity above 64 bytes, otherwise 16 bytes, or 4 below
        // 9. Growth stops once a single step exceeds the shortfall. Example: capacity 1024, room
        // 100, count 600: the shortfall is 500, the steps are 256, 320, 400, 500 and 625, so the
        // result is 3125.
        step = capacity > 64 ? capacity / 4 : (capacity < 9 ? 4 : 16);
        capacity += step;
    } while (step <= static_cast<int64_t>(ACount) - room);
    // The margin keeps the later rounding up to kGrowQuantum within int range.
    if (capacity > INT32_MAX - kGrowQuantum) {
        throw std::bad_alloc();
    }
    return static_cast<int>(capacity);
}

int TCircularBuffer::Write(const void* ABuffer, int ACount) {
    TCallGuard guard(*this);
    if (ACount < 0) {
        return 0;
    }
    while (!FTerminated) {
        {
            std::lock_guard lock(FLock);
            const int room = _SpaceSize();
            if (room >= ACount) {
                break;
            }
            const bool mayGrow = autoGrow && FCapacity < autoGrowMax;
            // A count of at least the capacity can never fit, because usable space is capacity -
            // 1. Such a write grows the ring even when autoGrow is off or autoGrowMax is reached.
            if (mayGrow || ACount >= FCapacity) {
                _SetCapacity(GrownCapacity(FCapacity, room, ACount));
                break;
            }
            FSpaceEvent.ResetEvent();
        }
        // With waitForSpace off, a write that does not fit returns 0 and writes nothing.
        if (!waitForSpace) {
            return 0;
        }
        if (!WaitOn(FSpaceEvent)) {
            return -1;
        }
    }
    {
        std::lock_guard lock(FLock);
        if (FTerminated) {
            return -1;
        }
        if (ACount > 0) {
            CopyIn(static_cast<const uint8_t*>(ABuffer), ACount);
            FTail = (FTail + ACount) % FCapacity;
            FWriteCount += ACount;
        }
    }
    FDataEvent.SetEvent();
    return ACount;
}

void TCircularBuffer::SetCapacity(int givenCapacity) {
    std::lock_guard lock(FLock);
    _SetCapacity(givenCapacity);
}

void TCircularBuffer::_SetCapacity(int givenCapacity) {
    _Realloc(givenCapacity);
}

void TCircularBuffer::_Realloc(int ASize) {
    if (ASize < 0) {
        throw std::logic_error("Assertion failure");
    }
    if (ASize > 0) {
        // Sizes are rounded up to a multiple of kGrowQuantum, so a request equal to the current
        // capacity after rounding changes nothing.
        ASize = (ASize + kGrowQuantum - 1) / kGrowQuantum * kGrowQuantum;
    }
    if (ASize == FCapacity) {
        return;
    }
    if (ASize == 0) {
        std::vector<uint8_t>().swap(FMemory);
        FCapacity = FHead = FTail = 0;
        return;
    }
    const int oldCapacity = FCapacity;
    FMemory.resize(static_cast<size_t>(ASize));
    FCapacity = ASize;
    // When the data wraps (tail before head), growing opens a gap after the old end. The wrapped
    // bytes at the start are moved so the data is contiguous from head again. Example: old 8, new
    // 12, head 5, tail 6: bytes 0..3 go to 8..11, bytes 4..5 move to 0..1, and tail becomes 2.
    if (ASize > oldCapacity && FTail < FHead) {
        const int added = ASize - oldCapacity;
        uint8_t* memory = FMemory.data();
        // Tail 0 means the data ends exactly at the old end, so only tail moves.
        if (FTail == 0) {
            FTail = oldCapacity;
        } else if (FTail < added) {
            std::memcpy(memory + oldCapacity, memory, static_cast<size_t>(FTail));
            FTail += oldCapacity;
        } else {
            std::memcpy(memory + oldCapacity, memory, static_cast<size_t>(added));
            std::memmove(memory, memory + added, static_cast<size_t>(FTail - added));
            FTail -= added;
        }
    }
    // Keeps both indices inside a smaller ring after shrinking.
    FHead = std::min(FHead, ASize - 1);
    FTail = std::min(FTail, ASize - 1);
}

void TCircularBufferStream::SetSize(int64_t ASize) {
    FSize = ASize;
    // A position beyond the new size is moved to the end.
    if (FPosition > FSize) {
        Seek(0, soEnd);
    }
}

int TCircularBufferStream::Write(const void* ABuffer, int ACount) {
    // Rejects a negative position or count, and a zero-length write at position 0.
    if (FPosition < 0 || ACount < 0 || FPosition + ACount <= 0) {
        return 0;
    }
    // The size is raised from the requested count before the ring write. The position advances
    // only by the bytes actually written.
    FSize = std::max(FSize, FPosition + ACount);
    const int written = FBuffer.Write(ABuffer, ACount);
    if (written > 0) {
        FPosition += written;
    }
    return written;
}

int64_t TCircularBufferStream::Seek(int64_t offset, TSeekOrigin origin) {
    // Positions are not bounds-checked here; Write is the one that rejects a negative position.
    switch (origin) {
        case soBeginning:
            FPosition = offset;
            break;
        case soCurrent:
            FPosition += offset;
            break;
        case soEnd:
            FPosition = FSize + offset;
            break;
    }
    return FPosition;
}
