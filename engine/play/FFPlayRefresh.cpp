// Video refresh and A/V sync: what the play loop asks of the player. Each pass decides which queued
// picture is shown when, against the master clock, and reports the position.
#include <algorithm>
#include <cmath>

#include "engine/base/BenchReport.h"
#include "engine/load/FFLog.h"
#include "engine/load/FFAPI.h"
#include "engine/load/libsdl.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayVideo.h"

namespace {

constexpr double kAVSyncFramedupThreshold = 0.1;
constexpr double kFrameTimerResetGap = 0.1;
// How long sound waits for the first picture before it starts without it.
constexpr double kStartHoldLimit = 5.0;
constexpr double kStartPollSeconds = 0.005;

// A pass has pictures to time or show: the file plays, or, paused, a redraw, a seek or an open shows its
// picture. Otherwise a pass only looks for the end.
bool PicturesDue(const TVideoState* is) {
    return !is->paused || is->force_refresh || is->seek.paused || is->open_paused;
}

}  // namespace

// The play loop's view of the player.

// Every take and release of the data lock goes through these two, which keep its place in the lock
// order (the platform's mutex knows nothing of it).
bool TCustomPlayer::LockData(unsigned timeoutMs) {
    lockorder::NoteTaking(TLockRank::FileData, "FDataLock", &FDataLock);
    if (FDataLock.WaitFor(timeoutMs) == platform::wrSignaled) {
        return true;
    }
    lockorder::NoteReleased(&FDataLock);
    return false;
}

void TCustomPlayer::UnlockData() {
    FDataLock.Release();
    lockorder::NoteReleased(&FDataLock);
}

bool TCustomPlayer::HasFile() {
    return FVideoState != nullptr;
}

bool TCustomPlayer::StopRequested() {
    const TVideoState* is = FVideoState;
    return is && is->stopReq;
}

bool TCustomPlayer::RefreshDue() {
    TVideoState* is = FVideoState;
    return is && (PicturesDue(is) || is->endCheckDue);
}

double TCustomPlayer::RefreshInterval() {
    const TVideoState* is = FVideoState;
    return is && !is->video_st && is->audio_st ? kSoundOnlyRefreshRate : kRefreshRate;
}

void TCustomPlayer::video_refresh(double& remainingTime) {
    if (TVideoState* is = FVideoState) {
        video_refresh(is, remainingTime);
    }
}

void TCustomPlayer::ForceRefresh() {
    if (TVideoState* is = FVideoState) {
        is->force_refresh = 1;
    }
    WakePlayLoop();
}

void TCustomPlayer::ScreenResized(int AWidth, int AHeight) {
    KeepOverlayDepth(AWidth, AHeight);
    settings_.screenWidth = AWidth;
    settings_.screenHeight = AHeight;
    if (TVideoState* is = FVideoState) {
        is->display.width = AWidth;
        is->display.height = AHeight;
        is->no_background = 0;
        is->force_refresh = 1;
    }
}

void TCustomPlayer::WaitForWork(double seconds) {
    playWake_.WaitFor(static_cast<unsigned>(std::ceil(seconds * 1000.0)));
}

void TCustomPlayer::SetLooping() {
    // A stop asked for before the loop ran (inside OnFileOpen or the play report) is the file's own: the
    // loop's first pass ends the file.
    FLooping = true;
}

// The pass.

void TCustomPlayer::video_refresh(TVideoState* is, double& remaining_time) {
    if (!is->paused && master_sync_kind(is) == AV_SYNC_EXTERNAL_CLOCK && is->realtime) {
        adjust_external_clock_speed(is);
    }
    // Nothing is drawn into a window that cannot be seen; a paint when it shows again redraws.
    const bool onScreen = sdlHost_->HostOnScreen();
    const bool wavesShown =
        !is->settings.disableDisplay && is->show_mode != SHOW_MODE_VIDEO && is->audio_st && onScreen;
    is->wavesPaceLoop = wavesShown;
    if (wavesShown) {
        const double time = GetSystemTime();
        if (is->force_refresh || is->display.last_vis_time + settings_.rdftspeed < time) {
            video_display(is);
            is->display.last_vis_time = time;
        }
        remaining_time = std::min(remaining_time, is->display.last_vis_time + settings_.rdftspeed - time);
    }
    CheckStartHold(is);
    // A pass made only to look for the end leaves the pictures as they are.
    is->endCheckDue = false;
    if (is->video_st && PicturesDue(is) && !RefreshPicture(is, remaining_time, onScreen)) {
        return;
    }
    DoPosition();
    is->force_refresh = 0;
}

// Steps 4 to 7 of a pass: false when the picture is not yet due (the pass ends without a report).
bool TCustomPlayer::RefreshPicture(TVideoState* is, double& remaining_time, bool onScreen) {
    if (!StartReady(is)) {
        remaining_time = std::min(remaining_time, kStartPollSeconds);
        return false;
    }
    TRefreshPass pass;
    pass.seekflag = is->seek.done != 0;
    pass.redisplay = is->force_refresh ? pictq_prev_picture(is) : 0;
    for (;;) {
        switch (NextPictureStep(is, pass, remaining_time)) {
            case TPictureStep::Skip:
                continue;
            case TPictureStep::Empty:
                return true;
            case TPictureStep::Wait:
                return false;
            case TPictureStep::Show:
                ShowDuePicture(is, pass, remaining_time, onScreen);
                return true;
        }
    }
}

int TCustomPlayer::QueuedPictures(TVideoState* is) {
    std::lock_guard lock(is->pictq.mutex);
    return is->pictq.size;
}

// The picture at the queue's head: shown, waited for, or passed over (of an old run, or late).
TCustomPlayer::TPictureStep TCustomPlayer::NextPictureStep(TVideoState* is, TRefreshPass& pass,
                                                           double& remaining_time) {
    if (is->seek.done) {
        pass.seekflag = true;
    }
    if (QueuedPictures(is) == 0) {
        if (is->force_refresh) {
            RedisplayLastPicture(is);
        }
        return TPictureStep::Empty;
    }
    TVideoPicture* vp = &is->pictq.queue[is->pictq.rindex];
    const TVideoPicture* lastvp =
        &is->pictq.queue[(is->pictq.rindex + VIDEO_PICTURE_QUEUE_SIZE - 1) % VIDEO_PICTURE_QUEUE_SIZE];
    if (is->seek.paused == 1) {
        vp->serial = -1;
    }
    if (vp->serial != is->videoq.serial) {
        pictq_next_picture(is);
        is->video_current_pos = -1;
        pass.redisplay = 0;
        return TPictureStep::Skip;
    }
    if (!StartGateOpen(is, lastvp, vp, pass.redisplay, remaining_time)) {
        return TPictureStep::Wait;
    }
    if (lastvp->serial != vp->serial && !pass.redisplay) {
        is->frame_timer = GetSystemTime();
    }
    if (is->paused) {
        std::lock_guard lock(is->pictq.mutex);
        update_video_clock(is, vp->pts, vp->pos, vp->serial);
        return TPictureStep::Show;
    }
    return TimePicture(is, pass, lastvp, vp, remaining_time);
}

// A start shows its first picture at once; the ones after it wait until their sound is heard.
bool TCustomPlayer::StartGateOpen(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp,
                                  int redisplay, double& remaining_time) {
    if (is->start.held && !redisplay) {
        BeginStart(is, vp);
    } else if (is->start.awaitsSound && !is->paused && !redisplay) {
        double wait = 0.0;
        if (!StartSoundReached(is, lastvp, vp, wait)) {
            remaining_time = std::min(remaining_time, wait);
            return false;
        }
    }
    return true;
}

// When vp is due against the master clock: not yet (the time to wait), now, or past with the next one
// due already (dropped as late).
TCustomPlayer::TPictureStep TCustomPlayer::TimePicture(TVideoState* is, TRefreshPass& pass,
                                                       const TVideoPicture* lastvp, const TVideoPicture* vp,
                                                       double& remaining_time) {
    const double last_duration = picture_duration(is, lastvp, vp);
    const double time = GetSystemTime();
    const double delay = pass.redisplay ? 0.0 : HeardDelay(is, vp, time, target_delay(is, last_duration));
    if (is->frame_timer + delay > time && !pass.redisplay) {
        remaining_time = std::min(is->frame_timer + delay - time, remaining_time);
        return TPictureStep::Wait;
    }
    is->frame_timer = is->frame_timer + delay;
    const double due = is->frame_timer;
    if (delay > 0 && time - is->frame_timer > kFrameTimerResetGap) {
        is->frame_timer = time;
    }
    int size = 0;
    {
        std::lock_guard lock(is->pictq.mutex);
        pass.duePts = NAN;
        if (!pass.redisplay && !std::isnan(vp->pts)) {
            update_video_clock(is, vp->pts, vp->pos, vp->serial);
            pass.duePts = vp->pts;
            pass.masterAtDue = MasterClockValueAt(is, due);
        }
        size = is->pictq.size;
    }
    if (size > 1 && !is->step && DropsLate(is, pass, vp, time)) {
        pass.duePts = NAN;
        if (!pass.redisplay) {
            is->frame_drops_late = is->frame_drops_late + 1;
        }
        pictq_next_picture(is);
        pass.redisplay = 0;
        return TPictureStep::Skip;
    }
    if (is->subtitle_st) {
        ExpireSubtitles(is);
    }
    return TPictureStep::Show;
}

// A picture whose next one is due already is passed over (with frame dropping on), as is every picture
// but the last queued after a seek.
bool TCustomPlayer::DropsLate(TVideoState* is, const TRefreshPass& pass, const TVideoPicture* vp, double time) {
    const TVideoPicture* nextvp = &is->pictq.queue[(is->pictq.rindex + 1) % VIDEO_PICTURE_QUEUE_SIZE];
    const double duration = picture_duration(is, vp, nextvp);
    const bool dropping = pass.redisplay || settings_.framedrop > 0 ||
                          (settings_.framedrop < 0 && master_sync_kind(is) != AV_SYNC_VIDEO_MASTER);
    const bool late = dropping && time > is->frame_timer + duration && !is->IsDevice && !is->start.held;
    return late || pass.seekflag;
}

// Step 7: the due picture is drawn and taken from the queue.
void TCustomPlayer::ShowDuePicture(TVideoState* is, const TRefreshPass& pass, double& remaining_time,
                                   bool onScreen) {
    if (!std::isnan(pass.duePts)) {
        std::lock_guard lock(is->pictq.mutex);
        is->pictq.shownPts = pass.duePts;
        is->pictq.shownMasterAtDue = pass.masterAtDue;
        ++is->pictq.shownCount;
    }
    is->seek.paused = 0;
    // A file opened paused shows its first picture and reports the pause. Only this thread clears the mark
    // once it is set at the open (or a control call does): a decoder thread that wrote it too could set it
    // again after this clear, and the next pass would show a second picture.
    if (is->open_paused.exchange(0) != 0 && is->paused) {
        DoState(psPause);
    }
    is->pictq.cindex = is->pictq.rindex.load();
    if (!is->settings.disableDisplay && is->show_mode == SHOW_MODE_VIDEO && onScreen) {
        video_display(is);
    }
    NotePictureShown(is, &is->pictq.queue[is->pictq.cindex]);
    pictq_next_picture(is);
    // The decoder wakes this thread only for a picture into an empty queue: with the next one queued
    // already, the next pass comes at once and sleeps until that one is due.
    if (QueuedPictures(is) > 0) {
        remaining_time = 0.0;
    }
    if (is->step && !is->paused && !is->force_refresh) {
        stream_toggle_pause(is);
    }
}

// The clean start.

void TCustomPlayer::HoldStart(TVideoState* is, bool hold) {
    is->start.firstPictureTime = NAN;
    is->start.firstPicturePts = NAN;
    is->start.firstSoundTime = NAN;
    is->start.firstSoundPts = NAN;
    is->start.soundJoinedTime = NAN;
    is->start.soundJoinedPts = NAN;
    if (!hold) {
        return;
    }
    std::lock_guard lock(is->start.holdMutex);
    is->start.heldSince = GetSystemTime();
    is->start.picturePts = NAN;
    is->start.held = 1;
}

void TCustomPlayer::ReleaseStart(TVideoState* is) {
    std::lock_guard lock(is->start.holdMutex);
    is->start.held = 0;
}

// A start goes on once a picture is decoded: that first picture of the current run is shown at once,
// and the sound starts with it (NotePictureShown). The device's latency then passes before that sound
// is heard, so when the sound is the master the pictures after it wait until their sound is heard (the
// device's latency, measured, is in the audio clock): the first picture stays that much longer, and no
// picture is late or dropped while the sound starts.
bool TCustomPlayer::StartReady(TVideoState* is) {
    if (!is->start.held || is->video_finished == is->videoq.serial) {
        return true;
    }
    std::lock_guard lock(is->pictq.mutex);
    return is->pictq.size >= 1;
}

void TCustomPlayer::BeginStart(TVideoState* is, const TVideoPicture* vp) {
    is->start.picturePts = vp->pts;
    is->start.awaitsSound = master_sync_kind(is) == AV_SYNC_AUDIO_MASTER;
    is->start.awaitSince = GetSystemTime();
}

// The sound has reached vp, the picture after the start's first: the pictures run from here on the
// sound's time. The picture before it is taken as due one picture ago, as the sound has it, so that vp
// is due now and the next ones follow at their own pace.
void TCustomPlayer::JoinSound(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp) {
    if (lastvp->serial != vp->serial) {
        return;  // no picture of this run is shown yet: vp starts the pictures' time anyway
    }
    const double now = GetSystemTime();
    is->frame_timer = now - picture_duration(is, lastvp, vp);
    {
        std::lock_guard lock(is->pictq.mutex);
        clock_set_at(&is->vidclk, lastvp->pts, lastvp->serial, is->frame_timer);
    }
    is->start.soundJoinedTime = now;
    is->start.soundJoinedPts = vp->pts;
}

bool TCustomPlayer::StartSoundReached(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp,
                                      double& wait) {
    const double sound = clock_value(&is->audclk);
    const bool soundEnded = is->audio_finished == is->audioq.serial;
    if (std::isnan(vp->pts) || soundEnded || GetSystemTime() - is->start.awaitSince > kStartHoldLimit) {
        is->start.awaitsSound = false;
        return true;
    }
    if (std::isnan(sound)) {
        if (is->start.soundWaitsForPictures) {
            is->start.awaitsSound = false;  // the sound begins later: the pictures lead until they reach it
            return true;
        }
        wait = kStartPollSeconds;  // the sound's first block is not yet with the device
        return false;
    }
    if (sound < vp->pts) {
        wait = vp->pts - sound;
        return false;
    }
    is->start.awaitsSound = false;
    JoinSound(is, lastvp, vp);
    return true;
}

// Sound does not wait for a picture that cannot come.
void TCustomPlayer::CheckStartHold(TVideoState* is) {
    if (!is->start.held) {
        return;
    }
    if (!is->video_st || is->video_finished == is->videoq.serial) {
        ReleaseStart(is);
    } else if (GetSystemTime() - is->start.heldSince > kStartHoldLimit) {
        FFLogger().Log(this, llWarning, "No picture came in time: the sound starts without it");
        ReleaseStart(is);
    }
}

void TCustomPlayer::NotePictureShown(TVideoState* is, const TVideoPicture* vp) {
    if (vp->serial != is->videoq.serial) {
        return;  // a picture of the run before a seek that has just come in
    }
    if (std::isnan(is->start.firstPictureTime)) {
        is->start.firstPicturePts = vp->pts;
        is->start.firstPictureTime = GetSystemTime();
        bench_report::Print("first_picture", is->start.firstPictureTime, vp->pts);
    }
    ReleaseStart(is);
}

void TCustomPlayer::ExpireSubtitles(TVideoState* is) {
    for (;;) {
        int size = 0;
        {
            std::lock_guard lock(is->subpq.mutex);
            size = is->subpq.size;
        }
        if (size <= 0) {
            return;
        }
        TSubPicture* sp = &is->subpq.queue[is->subpq.rindex];
        TSubPicture* sp2 =
            size > 1 ? &is->subpq.queue[(is->subpq.rindex + 1) % SUBPICTURE_QUEUE_SIZE] : nullptr;
        const double clock = ClockPts(&is->vidclk);
        const bool current =
            sp->serial == is->subtitleq.serial &&
            clock <= sp->pts + static_cast<float>(sp->sub.end_display_time) / 1000 &&
            (!sp2 || clock <= sp2->pts + static_cast<float>(sp2->sub.start_display_time) / 1000);
        if (current) {
            return;
        }
        free_subtitle_picture(sp);
        is->subpq.rindex = (is->subpq.rindex + 1) % SUBPICTURE_QUEUE_SIZE;
        std::lock_guard lock(is->subpq.mutex);
        --is->subpq.size;
        is->subpq.cond.notify_all();
    }
}

double TCustomPlayer::target_delay(TVideoState* is, double delay) {
    TSyncFacts facts;
    const int master = master_sync_kind(is);
    facts.videoMaster = master == AV_SYNC_VIDEO_MASTER;
    facts.externalMaster = master == AV_SYNC_EXTERNAL_CLOCK;
    facts.externalSpeed = ClockSpeed(&is->extclk);
    facts.maxFrameDuration = is->max_frame_duration;
    if (!facts.videoMaster) {
        facts.diff = clock_value(&is->vidclk) - master_clock_value(is);
    }
    return compute_target_delay(delay, facts);
}

// With a sound clock that knows when its samples are heard the picture is due exactly when that clock
// reaches it: the delay from the last due time that makes it so (negative when it is late already).
// Other clocks jitter by a device period: their correction keeps the tolerance of a picture's length.
double TCustomPlayer::HeardDelay(TVideoState* is, const TVideoPicture* vp, double time, double delay) {
    if (!is->audioClockHeard || master_sync_kind(is) != AV_SYNC_AUDIO_MASTER || std::isnan(vp->pts)) {
        return delay;
    }
    const double sound = ClockValueAt(&is->audclk, time);
    if (std::isnan(sound) || std::fabs(vp->pts - sound) >= is->max_frame_duration) {
        return delay;
    }
    return time + (vp->pts - sound) - is->frame_timer;
}

double TCustomPlayer::picture_duration(TVideoState* is, const TVideoPicture* vp,
                                       const TVideoPicture* nextvp) {
    return ComputePictureDuration(*vp, *nextvp, is->max_frame_duration);
}

// With nothing queued, a forced refresh (a paint, a resize) shows the picture taken from the queue last.
// Never the slot at pictq.rindex: with the queue empty that is the slot the decoder fills next, perhaps at
// this moment, before its hooks have run. The slot before it stays untouched until the next picture is
// taken, for the decoder never fills the queue's last free slot.
void TCustomPlayer::RedisplayLastPicture(TVideoState* is) {
    const int last = (is->pictq.rindex + VIDEO_PICTURE_QUEUE_SIZE - 1) % VIDEO_PICTURE_QUEUE_SIZE;
    if (!is->pictq.queue[last].bmp) {
        return;  // no picture has been taken yet
    }
    is->pictq.cindex = last;
    video_display(is);
}

void TCustomPlayer::pictq_next_picture(TVideoState* is) {
    is->pictq.rindex = (is->pictq.rindex + 1) % VIDEO_PICTURE_QUEUE_SIZE;
    std::lock_guard lock(is->pictq.mutex);
    --is->pictq.size;
    is->pictq.cond.notify_all();
}

int TCustomPlayer::pictq_prev_picture(TVideoState* is) {
    const int prevIndex = (is->pictq.rindex + VIDEO_PICTURE_QUEUE_SIZE - 1) % VIDEO_PICTURE_QUEUE_SIZE;
    TVideoPicture* prev = &is->pictq.queue[prevIndex];
    if (!prev->allocated || prev->serial != is->videoq.serial) {
        return 0;
    }
    std::lock_guard lock(is->pictq.mutex);
    int ret = 0;
    if (is->pictq.size < VIDEO_PICTURE_QUEUE_SIZE) {
        is->pictq.rindex = prevIndex;
        ++is->pictq.size;
        ret = 1;
    }
    is->pictq.cond.notify_all();
    return ret;
}

void TCustomPlayer::update_video_clock(TVideoState* is, double pts, int64_t pos, int serial) {
    clock_set(&is->vidclk, pts, serial);
    clock_follow(&is->extclk, &is->vidclk);
    is->video_current_pos = pos;
}

// The position report of a pass: into the event ring, for the event thread to hand to the owner.
void TCustomPlayer::DoPosition() {
    TVideoState* is = FVideoState;
    if (!is) {
        return;
    }
    const TPositionStep step = ComputePosition(GatherPositionFacts(is, settings_.useAudioPosition), FLastPTS);
    if (!step.checked) {
        return;
    }
    FCurrentPTS = step.currentPts;
    if (step.grown) {
        is->FileDuration = step.position;
    }
    // The limit's stop is asked before the position that reached it is reported: an owner that sees that
    // position (or any report after it) finds the playback ended, and what it sets then is kept for the
    // next file.
    const TPlayTimeAction limit = PlayTimeDue(is, step.position);
    if (limit.stop) {
        Stop(false);
    }
    // After the end was reported at the duration, the clock's last steps towards it are not reported
    // again (a seek back clears the end).
    const bool endReported = is->EndEventDone != 0;
    // The position at which the limit acts is reported even when it lies within 20 ms of the last report,
    // and the position after a loop's seek does not replace it: otherwise an owner could see the pause,
    // loop or stop without ever seeing the limit reached.
    const bool limitActs = limit.stop || limit.pause || limit.seek;
    if ((step.report || limitActs) && !endReported) {
        FLastPTS = step.position;
        is->lastPositionSerial = step.reportedSerial;
        if (OnPosition) {
            FPlayEvent.PushPosition(step.position, limitActs);
        }
    }
    // The reading has ended; with video the file ends once its last picture has been shown (an owner
    // that stops at the end would otherwise cut the last pictures), and the end is reported at the
    // duration.
    if (step.end && LastPictureShown(is)) {
        if (step.setEndEventDone) {
            is->EndEventDone = 1;
        }
        const int64_t end = EndPosition(is);
        if (is->video_st && end > 0 && FLastPTS != end) {
            FLastPTS = end;
            if (OnPosition) {
                FPlayEvent.PushPosition(end);
            }
        }
        bench_report::Print("file_end", GetSystemTime(), NAN);
        DoState(psEnd);
    }
    if (limit.pause) {
        Pause();
    }
    if (limit.seek) {
        Seek(limit.seekTo, limit.seekFlags, false);
    }
}

// Where a run that read to the input's end ended: the file's length, or, when the reading ended short of it
// (a truncated file), the end of the last packet read, never before a position already reported.
int64_t TCustomPlayer::EndPosition(TVideoState* is) const {
    const int64_t duration = is->FileDuration;
    const int64_t readEnd = is->readEnd;
    if (readEnd == AV_NOPTS_VALUE || readEnd <= 0 || readEnd >= duration) {
        return duration;
    }
    const int64_t last = FLastPTS;
    return last != AV_NOPTS_VALUE ? std::max(readEnd, last) : readEnd;
}

// The play-time limit, checked at every position while it is reached. A position from before a pending or
// unfinished seek is not checked: it would ask for the same seek again before the first one is shown.
TPlayTimeAction TCustomPlayer::PlayTimeDue(TVideoState* is, int64_t position) {
    if (settings_.playTime == AV_NOPTS_VALUE || is->seek.req || is->stopReq) {
        return {};
    }
    if (std::isnan(is->video_st ? clock_value(&is->vidclk) : clock_value(&is->audclk))) {
        return {};
    }
    return PlayTimeAction(position, StartTime(), settings_.playTime, settings_.repeatType);
}

bool TCustomPlayer::LastPictureShown(TVideoState* is) {
    if (!is->video_st) {
        return true;
    }
    std::lock_guard lock(is->pictq.mutex);
    return is->video_finished == is->videoq.serial && is->pictq.size == 0;
}
