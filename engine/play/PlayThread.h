// The play thread of one file: reports psPlay, runs the event loop (SDL events, among them the host
// window's messages, and the refresh passes in between) until the file is closed, then reports psStop.
//
// What a pass shows and when is the player's business: the loop calls it through TPlayLoopOwner.
#pragma once

#include <SDL.h>

#include <atomic>
#include <thread>

#include "engine/base/FFBaseComponent.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class TSDLHost;
class TSDLLoader;

// The engine's own SDL user events.
inline constexpr int kAllocEvent = 24;   // a picture's overlay is to be made on the play thread
inline constexpr int kQuitEvent = 26;    // close the file
inline constexpr int kAspectEvent = 27;  // the aspect ratio changed
// The longest sleep between two passes, in seconds. The loop sleeps until the next picture is due, or
// until it is woken (WaitForWork): by a new picture, a request (pause, seek, stop, a redraw), or the
// sound (a file of sound alone reports its position as its sound plays, and its waves repaint at their
// own pace). These bounds are only for what wakes nobody: a window's message waiting in SDL's queue.
inline constexpr double kRefreshRate = 0.1;
inline constexpr double kSoundOnlyRefreshRate = 1.0;
// While no pass is due (the file is paused) nothing is to be done until a request wakes the loop; the
// host's messages wake it too, so this only bounds a wake that was missed (an SDL event of its own).
inline constexpr double kIdleRefreshRate = 1.0;

// What the play loop asks of the player that owns it. Every call comes on the play thread.
class TPlayLoopOwner {
public:
    virtual ~TPlayLoopOwner() = default;

    virtual TObject* Sender() = 0;
    // Sets the play state and reports it.
    virtual void DoState(TPlayState state) = 0;
    // The player's data lock, held for each refresh pass and each event.
    virtual bool LockData(unsigned timeoutMs) = 0;
    virtual void UnlockData() = 0;
    // The player still has the file's record.
    virtual bool HasFile() = 0;
    // The file's stop was asked for: the loop ends the file (an SDL quit event only wakes it sooner).
    virtual bool StopRequested() = 0;
    // A pass is due: the file is not paused, or a forced refresh, a paused seek or a paused open waits.
    virtual bool RefreshDue() = 0;
    // The longest sleep after a pass: kRefreshRate, or kSoundOnlyRefreshRate for sound alone. Asked under
    // the data lock.
    virtual double RefreshInterval() = 0;
    // One refresh pass; may lower remainingTime (seconds until the next pass is needed).
    virtual void video_refresh(double& remainingTime) = 0;
    // The next pass redraws the picture (expose, aspect change).
    virtual void ForceRefresh() = 0;
    // Makes the overlay the video decoder asked for.
    virtual void alloc_picture() = 0;
    // The output surface has the new size.
    virtual void ScreenResized(int AWidth, int AHeight) = 0;
    // The per-file exit.
    virtual void do_exit() = 0;
    // The loop has started (Open waits for this).
    virtual void SetLooping() = 0;
    // Sleeps up to seconds, or until the player wakes the loop.
    virtual void WaitForWork(double seconds) = 0;
};

class TPlayThread : public platform::TThread {
public:
    // stopEvent is reset when the thread starts and set when it ends.
    TPlayThread(TPlayLoopOwner& AOwner, TSDLHost& host, TSDLLoader& loader, platform::TEvent& stopEvent);
    ~TPlayThread() override;

    // The calling thread is this play thread.
    bool RunsHere() const { return runningOn_.load() == std::this_thread::get_id(); }

protected:
    void Execute() override;

private:
    void event_loop();
    void refresh_loop_wait_event(SDL_Event& event);
    // Handles one event under the data lock; false when the loop ends.
    bool HandleEvent(const SDL_Event& event);
    void LockDataBounded();
    bool WindowLostEnds();
    // The file ends: its stop was asked for, its host window went away, or the owner is freeing the thread.
    bool FileEnds();

    TPlayLoopOwner& FOwner;
    TSDLHost& host_;
    TSDLLoader& loader_;
    platform::TEvent& FStopEvent;
    std::atomic<std::thread::id> runningOn_{};
};
