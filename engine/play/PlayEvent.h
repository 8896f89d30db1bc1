// Reports from the engine to its owner: the ring of pending position and state reports, the thread that
// delivers them, the rules that turn the clocks into position and end-of-file reports, and the hooks
// that hand pictures to the owner.
//
// Engine threads put reports into the ring; one event thread hands them to the owner (on the main
// thread when asked), so that a slow handler never holds up playback. A newer report replaces an older
// one of the same kind that is still waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/base/FFBaseComponent.h"
#include "engine/base/LockOrder.h"
#include "engine/tools/FormatConverter.h"
#include "platform/Event.h"
#include "platform/Thread.h"

struct TVideoState;

// Ten slots; one always stays empty, so at most nine reports wait.
class TPlayEvent {
public:
    static constexpr int kSlots = 10;

    // Any thread. Replaces the newest waiting item when it is of the same kind and not kept, else
    // appends, dropping the oldest when the ring is full.
    void PushEvent(const TEventItem& item);
    // With keep the position reaches the owner even when another follows before it is handed over.
    void PushPosition(int64_t position, bool keep = false);
    // A state report: the state itself when the owner has a state handler; without one only psStop
    // goes in, as the mark that ends the reports (etStop).
    void PushState(TPlayState state, bool hasStateHandler);
    // The oldest waiting item, taken out; etNone when none waits.
    TEventItem PopupEvent();
    // Drops every waiting item.
    void ClearEvents();
    // Set while an item waits (and by ClearEvents).
    platform::TEvent& Event() { return event_; }
    // Set while a report other than a position waits (and by ClearEvents): one that is not held back.
    platform::TEvent& Urgent() { return urgent_; }

private:
    bool HoldsUrgentLocked() const;

    TOrderedMutex FLock{TLockRank::EventRing, "TPlayEvent::FLock"};  // guards FHeader, tailer_, events_
    platform::TEvent event_{true, false};
    platform::TEvent urgent_{true, false};
    int FHeader = 0;
    int tailer_ = 0;
    TEventItem events_[kSlots];
};

// How the event thread reaches the owner.
struct TEventDelivery {
    TObject* Sender = nullptr;                       // the player, for the log
    std::function<void(int64_t)> Position;           // the position handler; may be empty
    std::function<void(TPlayState)> State;           // the state handler; may be empty
    std::function<bool()> TriggerEventInMainThread;  // read at each delivery; empty means true
};

// Positions are handed to the owner at most once in this period: nothing an owner shows of a position is
// finer than a tenth of a second, and each hand-over wakes the owner's thread. A newer position waiting
// meanwhile replaces the older one in the ring; a state report is handed over at once, after the position
// before it.
inline constexpr unsigned kPositionDeliveryPeriodMs = 100;

// Delivers the ring's reports until it hands over psStop (or meets etStop, or is terminated); the owner
// always gets psStop last.
class TEventThread : public platform::TThread {
public:
    TEventThread(TPlayEvent& ring, TEventDelivery delivery);
    ~TEventThread() override;

    // True when the calling thread is running one of this thread's handler calls: a handler that stops
    // the file. Waiting for this thread there would wait for the caller's own stack to unwind.
    bool DeliveringOnThisStack() const;
    // For a stop made inside a handler: the thread takes nothing more from the ring and ends as soon as
    // the handler call returns, without a final report; the calling thread hands the reports still
    // waiting in the ring to the owner itself, up to and including psStop, so that psStop is still the
    // file's last report and comes before anything of a next file.
    void RetireAndFinish();

protected:
    void Execute() override;

private:
    enum class TNextItem { Position, Delivered, Empty, Last };
    // Takes one item from the ring and hands it over; Last for psStop (finalState set) and etStop.
    TNextItem DeliverNext(bool& finalState);
    void Deliver(const std::function<void()>& call, const char* what);
    void WaitForItem();
    // Tells the thread to end and wakes it wherever it waits on the ring.
    void EndWait();
    // After a position was handed over at since: waits out the rest of the delivery period, unless a
    // report that is not held back comes or the thread is told to end.
    void HoldPositions(std::chrono::steady_clock::time_point since);

    TPlayEvent& ring_;
    TEventDelivery delivery_;
    // The thread that runs a handler call of this thread right now; none between calls.
    std::atomic<std::thread::id> deliveringOn_{};
    std::atomic<bool> retired_{false};
    // The file's last report is being handed over (or has been).
    std::atomic<bool> finishing_{false};
};

// What one position check sees of the file.
struct TPositionFacts {
    bool hasFile = false;
    bool isImage2 = false;
    bool isDevice = false;
    bool hasVideo = false;
    bool hasAudio = false;
    int pictqTotalSize = 0;  // pictures queued since the open or the last seek
    bool useAudioPosition = false;
    bool masterIsExternal = false;  // the effective master clock is the external clock
    double externalSpeed = 1.0;
    bool audioFrameAvailable = false;
    double videoClock = 0.0;  // seconds, NaN when none
    double audioClock = 0.0;
    int videoClockSerial = 0;  // the packet run each clock's value belongs to
    int audioClockSerial = 0;
    // The video clock holds a picture of the current run (none is shown yet after a seek).
    bool videoClockCurrent = false;
    // The audio clock was set from a block of the current run: after a seek it is not until the first
    // block of the new run has gone to the device.
    bool audioClockCurrent = true;
    // The run of the last reported position: within one run the position never steps back.
    int lastReportedSerial = 0;
    int64_t startTime = 0;       // the file's, microseconds
    int64_t fileDuration = -1;   // microseconds, as far as known; not above 0 when unknown
    int64_t audioDuration = -1;  // microseconds
    int64_t readEnd = AV_NOPTS_VALUE;  // microseconds: the end of the furthest packet read
    bool reachEof = false;       // the reading has reached the input's end
    bool endEventDone = false;
    // No audio stream, or its decoder has reached its end and every decoded block has gone to the
    // device: the reading's end is the file's end only then (a short file is read long before it plays).
    bool audioPlayedOut = true;
};

// What one position check decides.
struct TPositionStep {
    bool checked = false;                   // false: no file, an image sequence, or no clock to read yet
    int64_t currentPts = 0;                 // the position before the clamp to the duration
    int64_t position = 0;                   // the position after the clamp
    bool report = false;                    // report Position
    int64_t lastReported = AV_NOPTS_VALUE;  // the last reported position afterwards
    int reportedSerial = 0;                 // the packet run (serial) of Position
    bool end = false;                       // report psEnd
    bool setEndEventDone = false;           // mark the end as reported
    // The file is longer than its known length (it is still being written): Position is its new length.
    bool grown = false;
};

// Positions within 20 ms of the last report are not reported again.
inline constexpr int64_t kPositionReportStep = 20000;

// The position rules. lastReported is AV_NOPTS_VALUE before the first report of a file. A clock runs on
// from its last picture or block; when the play thread is held up after setting it, its value overshoots
// the next picture, which then sets it back. Such a step back within one packet run (no seek between) is
// not reported: the picture on screen never went back. The known lengths hold a position only once the
// reading has reached the input's end: before that, a position past them belongs to a file that has grown
// since it was opened, as far as it has been read.
TPositionStep ComputePosition(const TPositionFacts& facts, int64_t lastReported);

// What the play-time limit asks for at a position.
struct TPlayTimeAction {
    bool stop = false;
    bool pause = false;
    bool seek = false;
    int64_t seekTo = 0;
    TSeekFlags seekFlags;
};

// playTime and startTime are the player's settings (AV_NOPTS_VALUE when unset).
TPlayTimeAction PlayTimeAction(int64_t position, int64_t startTime, int64_t playTime, TRepeatType repeat);

// Reads the file's record for a position check (the clocks without their serial check).
TPositionFacts GatherPositionFacts(TVideoState* is, bool useAudioPosition);

// The owner's hooks, run unsynchronised on the thread that has the picture. Times given to the owner
// are round(pts x 1000000) minus the file's start time, in microseconds; AV_NOPTS_VALUE without a time.
int64_t HookTime(double APTS, int64_t startTime);

// Hands source to the video hook as the converter's bitmap (its drawing lock held for the call) and,
// unless the handler clears AUpdate, converts the drawn bitmap into dest. True when dest was filled;
// a conversion failure or a handler's exception is logged and gives false.
bool DoVideoHook(TFormatConverter& converter, TObject* sender, const TVideoHookEvent& handler,
                 const TAVPicture& source, const TAVPicture& dest, double APTS, int64_t startTime,
                 int AWidth, int AHeight, AVPixelFormat destFormat, AVPixelFormat sourceFormat);

// Hands a picture's planes to the frame hook; a handler's exception is logged.
void DoFrameHook(TObject* sender, const TFrameHookEvent& handler, const TAVPicture& APicture,
                 AVPixelFormat AFormat, int AWidth, int AHeight, double APTS, int64_t startTime);
