// The engine's lock order, checked in debug builds. Every engine lock has a rank; a thread takes a lock
// only while the locks it holds rank lower (outer). A take against the order aborts the process with one
// line on stderr that names both locks, so a test that runs into an inversion fails at once instead of
// deadlocking some day. With NDEBUG the check is gone: the wrappers are plain mutexes.
//
// The ranks follow engine/README.md, "Locks and their order", outermost first. Locks of one rank are never
// held together, so taking a second one of a rank while holding another is an inversion too.
#pragma once

#include <mutex>

enum class TLockRank : int {
    FileData = 1,                      // TCustomPlayer::FDataLock
    FileExit,                          // TCustomPlayer::exitLock_
    SdlLibrary,                        // SDLLock()
    Host,                              // TSDLHost::hostLock_
    FilterGraph,                       // TFilterGraphs::commandLock (TVideoState::filters)
    Canvas,                            // TBitmap::canvasLock_
    ReadWake,                          // TWakeSignal::mutex (continue_read_thread)
    PictureQueue,                      // TPictureQueue::mutex (TVideoState::pictq)
    SubpictureQueue,                   // TSubpictureQueue::mutex (TVideoState::subpq)
    ScreenUpdate,                      // TSDLHost::FUpdateRectLock
    HostPush = ScreenUpdate,           // TSDLHost::pushLock_
    DisplayRect,                       // TSDLHost::FDisplayRectLock
    StartHold,                         // TStartJoin::holdMutex (TVideoState::start)
    DisplaySamples = StartHold,        // TAudioState::sampleLock
    Options,                           // TCustomPlayer::optionsLock_
    PlaybackSettings,                  // TPlaybackSettings::lock_
    PublishedFile = PlaybackSettings,  // TCustomPlayer::publishLock_
    LastError,                         // TCustomPlayer::errLock_
    EventThread,                       // TCustomPlayer::eventThreadLock_
    PlayThread = EventThread,          // TCustomPlayer::playThreadLock_
    EarlyOpenSlot = EventThread,       // TCustomPlayer::earlyOpenLock_
    EarlyOpen = EventThread,           // TEarlyOpen::lock_
    EventRing,                         // TPlayEvent::FLock
    PacketQueue,                       // TPacketQueue::mutex
    Clock,                             // TClock::lock
    ByteRing,                          // TCircularBuffer::FLock
    Tick = ByteRing,                   // gTickLock (Myutils.cpp)
    LogCallback,                       // gCallbackLock (FFLog.cpp)
    LogSingleton,                      // gSingletonLock (FFLog.cpp)
    Logger,                            // gLoggerLock (FFLog.cpp)
};

namespace lockorder {

#ifndef NDEBUG
// Before a blocking take: aborts when the thread holds a different lock of the same or a higher rank,
// else notes the lock as held. Taking again a lock the thread holds is no inversion (recursive locks).
void NoteTaking(TLockRank rank, const char* AName, const void* address);
// After a take that did not block (a try that succeeded): notes the lock as held without the check, as a
// try cannot deadlock.
void NoteTaken(TLockRank rank, const char* AName, const void* address);
// After a release, or after a take noted by NoteTaking that did not succeed (a timed wait that ran out):
// the newest hold of the lock goes.
void NoteReleased(const void* address);
#else
inline void NoteTaking(TLockRank, const char*, const void*) {}
inline void NoteTaken(TLockRank, const char*, const void*) {}
inline void NoteReleased(const void*) {}
#endif

}  // namespace lockorder

// A std::mutex or std::recursive_mutex with a rank (Lockable, so std::lock_guard, std::unique_lock and
// std::scoped_lock take it, and std::condition_variable_any waits on it).
template <typename TMutexType>
class TOrderedLock {
public:
    constexpr TOrderedLock(TLockRank rank, const char* AName)
#ifndef NDEBUG
        : rank_(rank),
          name_(AName)
#endif
    {
        (void)rank;
        (void)AName;
    }
    TOrderedLock(const TOrderedLock&) = delete;
    TOrderedLock& operator=(const TOrderedLock&) = delete;

    void lock() {
#ifndef NDEBUG
        lockorder::NoteTaking(rank_, name_, this);
#endif
        mutex_.lock();
    }
    bool try_lock() {
        if (!mutex_.try_lock()) {
            return false;
        }
#ifndef NDEBUG
        lockorder::NoteTaken(rank_, name_, this);
#endif
        return true;
    }
    void unlock() {
        mutex_.unlock();
#ifndef NDEBUG
        lockorder::NoteReleased(this);
#endif
    }

private:
    TMutexType mutex_;
#ifndef NDEBUG
    TLockRank rank_;
    const char* name_;
#endif
};

using TOrderedMutex = TOrderedLock<std::mutex>;
using TOrderedRecursiveMutex = TOrderedLock<std::recursive_mutex>;
