// The event ring, the event thread and the position rules.
#include "engine/play/PlayEvent.h"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>

#include "engine/load/FFLog.h"
#include "engine/base/Myutils.h"
#include "engine/play/VideoState.h"

namespace {

int NextSlot(int slot) {
    return (slot + 1) % TPlayEvent::kSlots;
}

int PrevSlot(int slot) {
    return (slot + TPlayEvent::kSlots - 1) % TPlayEvent::kSlots;
}

}  // namespace

// The ring.

void TPlayEvent::PushEvent(const TEventItem& item) {
    {
        std::lock_guard lock(FLock);
        const TEventItem& newest = events_[PrevSlot(tailer_)];
        if (FHeader == tailer_ || newest.EventType != item.EventType || newest.kept) {
            tailer_ = NextSlot(tailer_);
            if (tailer_ == FHeader) {
                FHeader = NextSlot(FHeader);
            }
        }
        events_[PrevSlot(tailer_)] = item;
    }
    // Signalled once the ring is free again, so the woken event thread does not block on it. An item that
    // the event thread takes in between leaves the signal set over an empty ring: one look that finds
    // nothing, never a lost item (nor more than one position handed over early).
    if (item.EventType != etPosition) {
        urgent_.SetEvent();
    }
    event_.SetEvent();
}

bool TPlayEvent::HoldsUrgentLocked() const {
    for (int slot = FHeader; slot != tailer_; slot = NextSlot(slot)) {
        if (events_[slot].EventType != etPosition) {
            return true;
        }
    }
    return false;
}

void TPlayEvent::PushPosition(int64_t position, bool keep) {
    TEventItem item;
    item.EventType = etPosition;
    item.Position = position;
    item.kept = keep;
    PushEvent(item);
}

void TPlayEvent::PushState(TPlayState state, bool hasStateHandler) {
    TEventItem item;
    if (hasStateHandler) {
        item.EventType = etState;
        item.State = state;
    } else if (state == psStop) {
        item.EventType = etStop;
    } else {
        return;
    }
    PushEvent(item);
}

TEventItem TPlayEvent::PopupEvent() {
    std::lock_guard lock(FLock);
    TEventItem item;
    if (FHeader != tailer_) {
        item = events_[FHeader];
        events_[FHeader] = TEventItem();
        FHeader = NextSlot(FHeader);
    }
    if (FHeader == tailer_) {
        event_.ResetEvent();
    }
    if (!HoldsUrgentLocked()) {
        urgent_.ResetEvent();
    }
    return item;
}

void TPlayEvent::ClearEvents() {
    std::lock_guard lock(FLock);
    FHeader = 0;
    tailer_ = 0;
    for (TEventItem& item : events_) {
        item = TEventItem();
    }
    urgent_.SetEvent();
    event_.SetEvent();
}

// The event thread.

TEventThread::TEventThread(TPlayEvent& ring, TEventDelivery delivery)
    : platform::TThread("event"), ring_(ring), delivery_(std::move(delivery)) {}

TEventThread::~TEventThread() {
    EndWait();
    TerminateAndWait();
}

// The thread sleeps on the ring until an item comes (an idle or paused file wakes it no more): its end
// wakes it the same way, and ends a position's hold.
void TEventThread::EndWait() {
    Terminate();
    ring_.Urgent().SetEvent();
    ring_.Event().SetEvent();
}

void TEventThread::Execute() {
    bool finalState = false;
    while (!Terminated()) {
        const auto taken = std::chrono::steady_clock::now();
        const TNextItem next = DeliverNext(finalState);
        if (next == TNextItem::Last) {
            break;
        }
        if (next == TNextItem::Position) {
            HoldPositions(taken);
        }
        WaitForItem();
    }
    // A retired thread leaves the last report to the thread that retired it.
    if (!finalState && !retired_ && delivery_.State) {
        finishing_ = true;
        Deliver([this] { delivery_.State(psStop); }, "OnState");
    }
}

TEventThread::TNextItem TEventThread::DeliverNext(bool& finalState) {
    const TEventItem item = ring_.PopupEvent();
    if (item.EventType == etPosition) {
        const int64_t pts = item.Position;
        if (delivery_.Position) {
            Deliver([this, pts] { delivery_.Position(pts); }, "OnPosition");
        }
        return TNextItem::Position;
    } else if (item.EventType == etState) {
        const TPlayState state = item.State;
        if (state == psStop) {
            finishing_ = true;
        }
        if (delivery_.State) {
            Deliver([this, state] { delivery_.State(state); }, "OnState");
        }
        if (state == psStop) {
            finalState = true;
            return TNextItem::Last;
        }
    } else if (item.EventType == etStop) {
        return TNextItem::Last;
    } else {
        return TNextItem::Empty;
    }
    return TNextItem::Delivered;
}

bool TEventThread::DeliveringOnThisStack() const {
    return deliveringOn_.load() == std::this_thread::get_id();
}

void TEventThread::RetireAndFinish() {
    retired_ = true;
    EndWait();
    // The handler on the stack may itself be the file's last report.
    if (finishing_.exchange(true)) {
        return;
    }
    bool finalState = false;
    for (;;) {
        const TNextItem next = DeliverNext(finalState);
        if (next != TNextItem::Delivered && next != TNextItem::Position) {
            break;
        }
    }
    if (!finalState && delivery_.State) {
        Deliver([this] { delivery_.State(psStop); }, "OnState");
    }
}

void TEventThread::HoldPositions(std::chrono::steady_clock::time_point since) {
    const auto until = since + std::chrono::milliseconds(kPositionDeliveryPeriodMs);
    while (!Terminated()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0 || ring_.Urgent().WaitFor(static_cast<unsigned>(left)) == platform::wrSignaled) {
            return;
        }
    }
}

void TEventThread::WaitForItem() {
    while (!Terminated() && ring_.Event().WaitFor(platform::INFINITE) != platform::wrSignaled) {
    }
}

// A handler's exception (or a main thread that no longer serves synchronised calls) is logged; the
// thread goes on delivering.
void TEventThread::Deliver(const std::function<void()>& call, const char* what) {
    const bool inMainThread = !delivery_.TriggerEventInMainThread || delivery_.TriggerEventInMainThread();
    // Marks the thread that runs the handler for as long as it runs (nested calls restore the mark).
    const std::function<void()> marked = [this, &call] {
        const std::thread::id previous = deliveringOn_.exchange(std::this_thread::get_id());
        struct TRestore {
            std::atomic<std::thread::id>& mark;
            std::thread::id previous;
            ~TRestore() { mark.store(previous); }
        } restore{deliveringOn_, previous};
        call();
    };
    try {
        if (inMainThread) {
            MySynchronize(marked);
        } else {
            marked();
        }
    } catch (const std::exception& e) {
        FFLogger().Log(delivery_.Sender, llError, std::string("Error occurs ") + what + ": " + e.what());
    }
}

// The position rules.

namespace {

bool UseVideoClock(const TPositionFacts& f) {
    if (!f.hasVideo) {
        return false;
    }
    if (!f.hasAudio) {
        return true;
    }
    // No sound has played in this run yet (it joins later, or the file was sought while paused): the
    // picture on screen tells the position. A block of the run before a seek may still have begun just
    // after the seek cleared the mark, so the mark counts only with a sound clock of this run.
    if ((!f.audioFrameAvailable || !f.audioClockCurrent) && f.videoClockCurrent) {
        return true;
    }
    return f.pictqTotalSize >= 2 && (!f.useAudioPosition || (f.masterIsExternal && f.externalSpeed != 1.0));
}

}  // namespace

TPositionStep ComputePosition(const TPositionFacts& f, int64_t lastReported) {
    TPositionStep step;
    step.lastReported = lastReported;
    if (!f.hasFile || f.isImage2) {
        return step;
    }
    const bool endDue = !f.isDevice && f.reachEof && !f.endEventDone && f.audioPlayedOut;
    double value = 0.0;
    int serial = 0;
    const bool useVideo = UseVideoClock(f);
    if (useVideo) {
        value = f.videoClock;
        serial = f.videoClockSerial;
    } else {
        if (!f.hasAudio || !f.audioFrameAvailable || !f.audioClockCurrent) {
            // A sound stream that has yielded nothing by its end holds nothing back: no position, but
            // the end.
            if (f.hasAudio && endDue) {
                step.checked = true;
                step.currentPts = step.position = lastReported == AV_NOPTS_VALUE ? 0 : lastReported;
                step.setEndEventDone = true;
                step.end = true;
            }
            return step;
        }
        value = f.audioClock;
        serial = f.audioClockSerial;
    }
    step.checked = true;
    int64_t p = std::isnan(value) ? 0 : std::llround(value * 1000000.0) - f.startTime;
    // An audio track that ends before the file reports the file's end.
    if (!useVideo && f.reachEof && f.audioDuration > 0 && p >= f.audioDuration && f.fileDuration > p) {
        p = f.fileDuration;
    }
    step.currentPts = p;
    bool force = lastReported == AV_NOPTS_VALUE;
    if (f.fileDuration > 0 && p >= f.fileDuration) {
        if (f.reachEof) {
            p = f.fileDuration;
            // The end is reported once, however close the last report was.
            force = force || p != lastReported;
        } else {
            // Still being written: longer by what has been read of it, never by a clock that ran on.
            p = std::min(p, std::max(f.fileDuration, f.readEnd));
            step.grown = p > f.fileDuration;
        }
    }
    step.position = p;
    step.reportedSerial = serial;
    const bool backWithinRun = !force && serial == f.lastReportedSerial && p < lastReported;
    if (!backWithinRun && (force || std::llabs(p - lastReported) > kPositionReportStep)) {
        step.report = true;
        step.lastReported = p;
    }
    if (endDue) {
        step.setEndEventDone = true;
        step.end = true;
    }
    return step;
}

TPlayTimeAction PlayTimeAction(int64_t position, int64_t startTime, int64_t playTime,
                               TRepeatType repeat) {
    TPlayTimeAction action;
    if (playTime == AV_NOPTS_VALUE) {
        return action;
    }
    const bool hasStart = startTime != AV_NOPTS_VALUE;
    const int64_t limit = hasStart ? startTime + playTime : playTime;
    if (position < limit) {
        return action;
    }
    const auto seekBack = [&] {
        action.seek = true;
        action.seekTo = hasStart ? startTime : 0;
        action.seekFlags = hasStart ? TSeekFlags{} : TSeekFlags{sfAny};
    };
    switch (repeat) {
        case rtNone:
            break;
        case rtStop:
            action.stop = true;
            break;
        case rtLoop:
            seekBack();
            break;
        case rtPause:
            action.pause = true;
            break;
        case rtRewind:
            action.pause = true;
            seekBack();
            break;
    }
    return action;
}

namespace {

double ClockWithoutSerialCheck(TClock* c) {
    bool previous = true;
    {
        std::lock_guard lock(c->lock);
        previous = c->check_serial;
    }
    ClockSetCheckSerial(c, false);
    const double value = clock_value(c);
    ClockSetCheckSerial(c, previous);
    return value;
}

}  // namespace

TPositionFacts GatherPositionFacts(TVideoState* is, bool useAudioPosition) {
    TPositionFacts f;
    if (!is) {
        return f;
    }
    f.hasFile = true;
    f.isImage2 = is->IsImage2 != 0;
    f.isDevice = is->IsDevice != 0;
    f.hasVideo = is->video_st != nullptr;
    f.hasAudio = is->audio_st != nullptr;
    f.pictqTotalSize = is->pictq.totalSize;
    f.useAudioPosition = useAudioPosition;
    f.masterIsExternal = master_sync_kind(is) == AV_SYNC_EXTERNAL_CLOCK;
    f.externalSpeed = ClockSpeed(&is->extclk);
    f.audioFrameAvailable = is->audio_frame_available == 1;
    f.videoClock = ClockWithoutSerialCheck(&is->vidclk);
    f.audioClock = ClockWithoutSerialCheck(&is->audclk);
    f.videoClockSerial = ClockSerial(&is->vidclk);
    f.videoClockCurrent = f.videoClockSerial == is->videoq.serial;
    f.audioClockSerial = ClockSerial(&is->audclk);
    f.audioClockCurrent = f.audioClockSerial == is->audioq.serial;
    f.lastReportedSerial = is->lastPositionSerial;
    f.startTime = is->StartTime;
    f.fileDuration = is->FileDuration;
    f.audioDuration = is->AudioDuration;
    f.readEnd = is->readEnd;
    f.reachEof = is->ReachEOF != 0;
    f.endEventDone = is->EndEventDone != 0;
    f.audioPlayedOut = !is->audio_st || is->audio_finished == is->audioq.serial;
    return f;
}

// The hooks.

int64_t HookTime(double APTS, int64_t startTime) {
    // A picture or block without a time stamp has no position.
    if (!std::isfinite(APTS)) {
        return AV_NOPTS_VALUE;
    }
    return std::llround(APTS * 1000000.0) - startTime;
}

bool DoVideoHook(TFormatConverter& converter, TObject* sender, const TVideoHookEvent& handler,
                 const TAVPicture& source, const TAVPicture& dest, double APTS, int64_t startTime,
                 int AWidth, int AHeight, AVPixelFormat destFormat, AVPixelFormat sourceFormat) {
    if (!handler) {
        return false;
    }
    if (!converter.PictureToRGB(source, sourceFormat, AWidth, AHeight)) {
        FFLogger().Log(sender, llError, converter.LastErrMsg());
        return false;
    }
    bool update = true;
    {
        TBitmap& bitmap = converter.Bitmap();
        std::lock_guard canvas(bitmap);
        try {
            handler(sender, &bitmap, HookTime(APTS, startTime), update);
        } catch (const std::exception& e) {
            FFLogger().Log(sender, llError, std::string("Error occurs OnVideoHook: ") + e.what());
            return false;
        }
    }
    if (!update) {
        return false;
    }
    converter.BitmapToRGB();
    if (!converter.RGBToPicture(dest, destFormat, AWidth, AHeight)) {
        FFLogger().Log(sender, llError, converter.LastErrMsg());
        return false;
    }
    return true;
}

void DoFrameHook(TObject* sender, const TFrameHookEvent& handler, const TAVPicture& APicture,
                 AVPixelFormat AFormat, int AWidth, int AHeight, double APTS, int64_t startTime) {
    if (!handler) {
        return;
    }
    try {
        handler(sender, APicture.data, APicture.linesize, AFormat, AWidth, AHeight,
                 HookTime(APTS, startTime));
    } catch (const std::exception& e) {
        FFLogger().Log(sender, llError, std::string("Error occurs OnFrameHook: ") + e.what());
    }
}
