/*
 * Implements the teardown of one file's shared record and the choice of its master clock.
 * Destruction raises the abort flag, aborts every packet queue and wakes every sleeper, closes the
 * audio device while the record is still whole, then joins the decoder and read threads and closes
 * the input descriptor. The master clock is resolved from the wanted sync type and the streams
 * present, kept while av_sync_type_ok stays set, and read at a given system time. For real-time
 * inputs the external clock's speed is steered by how full the packet queues are.
 */
#include "engine/play/VideoState.h"

#include <unistd.h>

#include <algorithm>

#include "engine/load/FFAPI.h"
#include "engine/play/PictureMemory.h"

namespace {

// A present stream holding 2 packets or fewer slows the external clock; every present stream
// holding more than 10 speeds it up. The speed stays within 0.900 to 1.010 and moves by 0.001 per
// call.
constexpr double kExternalClockMinFrames = 2;
constexpr double kExternalClockMaxFrames = 10;
constexpr double kExternalClockSpeedMin = 0.900;
constexpr double kExternalClockSpeedMax = 1.010;
constexpr double kExternalClockSpeedStep = 0.001;

// Falls back in order: a wanted video master without video becomes audio, then external, and the
// reverse for audio. Any other wanted type stays external.
int ChooseMaster(TVideoState* is) {
    const bool hasVideo = is->video_st.load() != nullptr;
    const bool hasAudio = is->audio_st.load() != nullptr;
    switch (is->av_sync_type.load()) {
        case AV_SYNC_VIDEO_MASTER:
            return hasVideo ? AV_SYNC_VIDEO_MASTER : hasAudio ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
        case AV_SYNC_AUDIO_MASTER:
            return hasAudio ? AV_SYNC_AUDIO_MASTER : hasVideo ? AV_SYNC_VIDEO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
        default:
            return AV_SYNC_EXTERNAL_CLOCK;
    }
}

}  // namespace

TFileThread::TFileThread(std::string AName, std::function<void()> routine)
    : platform::TThread(std::move(AName)), routine_(std::move(routine)) {}

TFileThread::~TFileThread() {
    TerminateAndWait();
}

void TFileThread::Execute() {
    routine_();
}

void TDictionaryDeleter::operator()(AVDictionary* dict) const {
    if (dict && ff::av_dict_free) {
        ff::av_dict_free(&dict);
    }
}

void TCodecContextDeleter::operator()(AVCodecContext* ctx) const {
    if (ctx && ff::avcodec_free_context) {
        FreeDecoderContext(ctx);
    }
}

void TInputDeleter::operator()(AVFormatContext* input) const {
    if (input && ff::avformat_close_input) {
        ff::avformat_close_input(&input);
    }
}

TVideoState::~TVideoState() {
    // Raised before any wake, so a woken thread sees the abort instead of waiting again.
    abort_request = 1;
    AbortVideo();
    packet_queue_abort(&audioq);
    AbortSubtitles();
    // A read thread that found the queues full waits on this signal alone.
    continue_read_thread.Notify();
    // The audio callback reads this record until its device is closed.
    CloseAudio();
    // Each reset joins its thread in the TFileThread destructor; the decoders go before the read
    // thread that feeds them.
    video_tid.reset();
    subtitle_tid.reset();
    read_tid.reset();
    // Runs only after the read thread is joined.
    CloseInputFd();
}

void TVideoState::AbortVideo() {
    packet_queue_abort(&videoq);
    {
        // Notifying under the queue's lock keeps the decoder from missing the wake between its
        // check and its wait.
        std::lock_guard lock(pictq.mutex);
        pictq.cond.notify_all();
    }
    WakeSound();
}

void TVideoState::AbortSubtitles() {
    packet_queue_abort(&subtitleq);
    WakeSound();
}

void TVideoState::WakeSound() {
    std::lock_guard lock(soundPauseMutex);
    soundPauseCond.notify_all();
}

void TVideoState::CloseAudio() {
    // A callback asleep through a pause must return before SDL can end its thread.
    WakeSound();
    // The device is closed while the audio state is still reachable: closing ends the callback, which
    // reads the state through the record until then.
    CloseAudioDevice(audio.get());
    // Cleared before the audio state goes, so no reader is left with the graph pointer.
    filters.agraph = nullptr;
    audio.reset();
}

void TVideoState::CloseInputFd() {
    if (inputFd >= 0) {
        close(inputFd);
        // Makes a second call a no-op.
        inputFd = -1;
    }
}

int master_sync_kind(TVideoState* is) {
    // Resolved lazily at the first request after the flag is cleared.
    if (!is->av_sync_type_ok) {
        is->master_sync_type = ChooseMaster(is);
        is->av_sync_type_ok = 1;
    }
    return is->master_sync_type;
}

double master_clock_value(TVideoState* is) {
    return MasterClockValueAt(is, GetSystemTime());
}

double MasterClockValueAt(TVideoState* is, double time) {
    switch (master_sync_kind(is)) {
        case AV_SYNC_VIDEO_MASTER:
            return ClockValueAt(&is->vidclk, time);
        case AV_SYNC_AUDIO_MASTER:
            return ClockValueAt(&is->audclk, time);
        default:
            return ClockValueAt(&is->extclk, time);
    }
}

void adjust_external_clock_speed(TVideoState* is) {
    const bool hasVideo = is->video_stream >= 0;
    const bool hasAudio = is->audio_stream >= 0;
    const int videoPackets = is->videoq.nb_packets;
    const int audioPackets = is->audioq.nb_packets;
    const double speed = ClockSpeed(&is->extclk);
    double next = speed;
    if ((hasVideo && videoPackets <= kExternalClockMinFrames) ||
        (hasAudio && audioPackets <= kExternalClockMinFrames)) {
        next = std::max(kExternalClockSpeedMin, speed - kExternalClockSpeedStep);
    } else if ((!hasVideo || videoPackets > kExternalClockMaxFrames) &&
               (!hasAudio || audioPackets > kExternalClockMaxFrames)) {
        next = std::min(kExternalClockSpeedMax, speed + kExternalClockSpeedStep);
    } else if (speed != 1.0) {
        // Moves one step back toward 1.0: at speed 1.005 the next speed is 1.005 + 0.001 ×
        // (−0.005) / 0.005 = 1.004.
        next = speed + kExternalClockSpeedStep * (1.0 - speed) / std::fabs(1.0 - speed);
    } else {
        // At exactly 1.0 with middling queues the speed is left as it is.
        return;
    }
    clock_set_speed(&is->extclk, next);
}
