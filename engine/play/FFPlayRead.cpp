// The read thread: it fills the packet queues until the file closes, and closes the file's input and
// streams on its way out. Seek, flush and pause requests reach it through the file's record; the I/O
// interrupt callback bounds each of its blocking reads.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <limits>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFUtils.h"
#include "engine/load/FFAPI.h"
#include "engine/play/FFPlay.h"

namespace {

constexpr int kMaxQueueSize = 15 * 1024 * 1024;
constexpr int kMinFrames = 5;
constexpr int kReadWaitMs = 10;
constexpr int kExitPollMs = 100;
constexpr int kRoomWaitBoundMs = 100;
constexpr int64_t kNoRead = std::numeric_limits<int64_t>::max();
// Bound on a wait for a seek to complete.
constexpr unsigned kSeekWaitBoundMs = 10000;

void SleepMs(int AMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

// Whether a seek can work: an input read through an I/O context that cannot seek (a pipe, an HTTP answer
// without ranges) can only go on from where it is.
bool InputCanSeek(const AVFormatContext* ic) {
    if (ic->ctx_flags & AVFMTCTX_UNSEEKABLE) {
        return false;
    }
    return !ic->pb || (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

struct TPacketDeleter {
    void operator()(AVPacket* pkt) const { ff::av_packet_free(&pkt); }
};

// Waits for a manual-reset event in 100 ms slices, pumping the main thread's calls between them.
bool WaitEventPumping(platform::TEvent& AEvent, unsigned ABoundMs) {
    for (unsigned waited = 0; waited < ABoundMs; waited += 100) {
        if (AEvent.WaitFor(100) == platform::wrSignaled) {
            return true;
        }
        if (IsMainThread()) {
            MyProcessMessages();
        }
    }
    return false;
}

}  // namespace

int TCustomPlayer::player_interrupt_callback(void* opaque) {
    auto* self = static_cast<TCustomPlayer*>(opaque);
    TVideoState* is = self->FVideoStateCB;
    if (is && is->abort_request) {
        FFLogger().Log(self, llInfo, "connecting/reading broken");
        return 1;
    }
    const int64_t lastRead = self->FLastRead;
    if (lastRead == kNoRead || self->ReadTimeout() <= 0) {
        return 0;
    }
    if (ff::av_gettime_relative() - lastRead <= static_cast<int64_t>(self->ReadTimeout()) * 1000) {
        return 0;
    }
    FFLogger().Log(self, llInfo,
                   lastRead != 0 ? "connecting/reading timeout" : "connecting/reading canceled");
    return 1;
}

// The read thread.

void TCustomPlayer::do_read_thread(TVideoState* is) {
    if (!is->open_in_caller_thread && do_open_stream(is) < 0) {
        ReadThreadExit(is, -1);
        return;
    }
    HandOnEarlyPackets(is);
    std::unique_ptr<AVPacket, TPacketDeleter> pkt(ff::av_packet_alloc());
    int result = pkt ? 0 : AVERROR(ENOMEM);
    while (result == 0 && !is->abort_request) {
        result = ReadLoopPass(is, pkt.get());
    }
    if (result >= 0) {
        is->seek_paused = 0;
        FLastRead = kNoRead;
        result = 0;
    } else {
        PushQuitEvent(is);
    }
    // The input and the streams are closed by the file's close, under the data lock, so that no
    // owner's call is using them meanwhile.
    while (!is->abort_request) {
        WaitContinueRead(is, kExitPollMs);
    }
    ReadThreadExit(is, result);
}

// One pass of the read loop: 0 to go on, 1 to leave the loop, negative to end with that error.
int TCustomPlayer::ReadLoopPass(TVideoState* is, AVPacket* pkt) {
    AVFormatContext* ic = is->ic;
    if (is->paused != is->last_paused) {
        is->last_paused = is->paused;
        if (is->last_paused) {
            is->read_pause_return = ff::av_read_pause(ic);
        } else {
            ff::av_read_play(ic);
        }
    }
    if (is->paused && (InputFormatIs(ic, "rtsp") || (ic->pb && Finput_filename.starts_with("mmsh:")))) {
        SleepMs(kReadWaitMs);
        return 0;
    }
    if (is->seek_req) {
        DoSeekRequest(is);
    } else if (is->flush_req) {
        DoFlushRequest(is);
    }
    if (is->queue_attachments_req) {
        const int err = QueueAttachments(is);
        if (err < 0) {
            return err;
        }
    }
    if (QueuesAreFull(is)) {
        WaitForRoom(is);
        return 0;
    }
    if (is->eof) {
        QueueEndOfStream(is);
        return 0;
    }
    is->Reading = 1;
    FLastRead = ff::av_gettime_relative();
    const int ret = ff::av_read_frame(ic, pkt);
    if (is->abort_request) {
        ff::av_packet_unref(pkt);
        is->Reading = 0;
        return 1;
    }
    is->Reading = 0;
    if (ret < 0) {
        if (HandleReadError(is, ret)) {
            return 1;
        }
        WaitContinueRead(is, kReadWaitMs);
        return 0;
    }
    RoutePacket(is, pkt);
    return 0;
}

// The pending seek is marked before any queue starts: an idle decoder (the file had ended) takes its flush
// at once and may queue the first picture of the new run before this thread goes on, and a mark set after
// that would never be cleared, so that the play thread would drop every picture of the run.
void TCustomPlayer::RestartQueues(TVideoState* is) {
    is->seek_flushed = 0;
    is->seek_done = 1;
    if (is->audio_stream >= 0) {
        packet_queue_flush(&is->audioq);
        packet_queue_start(&is->audioq);
    }
    if (is->subtitle_stream >= 0) {
        packet_queue_flush(&is->subtitleq);
        packet_queue_start(&is->subtitleq);
    }
    if (is->video_stream >= 0) {
        packet_queue_flush(&is->videoq);
        packet_queue_start(&is->videoq);
        FPictEvent.ResetEvent();
    }
}

void TCustomPlayer::DoSeekRequest(TVideoState* is) {
    AVFormatContext* ic = is->ic;
    const int64_t target = is->seek_pos;
    const int64_t rel = is->seek_rel;
    const int64_t seekMin = rel > 0 ? target - rel + 2 : std::numeric_limits<int64_t>::min();
    const int64_t seekMax = rel < 0 ? target - rel - 2 : std::numeric_limits<int64_t>::max();
    int ret = AVERROR(ENOSYS);
    if (InputCanSeek(ic)) {
        FLastRead = ff::av_gettime_relative();
        ret = ff::avformat_seek_file(ic, -1, seekMin, target, seekMax, is->seek_flags);
        if (ret < 0) {
            FLastRead = ff::av_gettime_relative();
            ret = ff::avformat_seek_file(ic, -1, seekMin, target, seekMax, is->seek_flags ^ AVSEEK_FLAG_BACKWARD);
        }
    } else {
        // Many demuxers take a seek in such an input without complaint and fail only at the next read,
        // which then ends the file: it is refused here, and the file plays on.
        DoErrLog(Format("%s: cannot seek: the input can only be read from its start to its end",
                        is->filename.c_str()),
                 false);
    }
    if (ret < 0) {
        DoErrLog(Format("%s: error while seeking", is->filename.c_str()), false);
        is->seek_done = 1;
        is->seek_paused = 0;
        if (is->video_stream >= 0) {
            FPictEvent.SetEvent();
        }
    } else {
        is->audio_frame_available = -1;
        RestartQueues(is);
        SetSeekTarget(is);
        // After the restart, so that nothing of the old run counts as the new start; no packet of the
        // new run is queued before this.
        HoldStart(is, is->video_stream >= 0 && is->audio_stream >= 0);
        if (is->seek_flags & AVSEEK_FLAG_BYTE) {
            clock_set(&is->extclk, NAN, 0);
        } else {
            clock_set(&is->extclk, static_cast<double>(target) / 1000000.0, 0);
        }
        is->flush_req = 0;
    }
    is->IOEOFLog = 0;
    is->IOERRLog = 0;
    is->ReachEOF = 0;
    is->pictq_total_size = 0;
    FSeekEvent.SetEvent();
    if (is->video_stream < 0) {
        FSeeking = false;
    }
    is->seek_req = 0;
    is->queue_attachments_req = 1;
    is->eof = 0;
}

// The decoders of the run that a seek by time starts drop what ends before its target. A seek by bytes or
// by frame number has no time to land on.
void TCustomPlayer::SetSeekTarget(TVideoState* is) {
    is->seekTargetVideoSerial = -1;
    is->seekTargetAudioSerial = -1;
    if (is->seek_flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME)) {
        return;
    }
    is->seekTarget = static_cast<double>(is->seek_pos) / 1000000.0;
    // The queues were restarted: no frame of these serials has been decoded yet.
    is->seekTargetVideoSerial = is->videoq.serial.load();
    is->seekTargetAudioSerial = is->audioq.serial.load();
}

void TCustomPlayer::DoFlushRequest(TVideoState* is) {
    is->audio_frame_available = -1;
    RestartQueues(is);
    clock_set(&is->extclk, static_cast<double>(AV_NOPTS_VALUE), 0);
    is->flush_req = 0;
}

int TCustomPlayer::QueueAttachments(TVideoState* is) {
    AVStream* st = is->video_st;
    if (st && (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        std::unique_ptr<AVPacket, TPacketDeleter> copy(ff::av_packet_alloc());
        if (!copy) {
            return AVERROR(ENOMEM);
        }
        const int err = ff::av_packet_ref(copy.get(), &st->attached_pic);
        if (err < 0) {
            return err;
        }
        packet_queue_put(&is->videoq, copy.get());
        packet_queue_put_nullpacket(&is->videoq, is->video_stream);
    }
    is->queue_attachments_req = 0;
    return 0;
}

bool TCustomPlayer::QueuesAreFull(TVideoState* is) {
    if (is->infinite_buffer >= 1) {
        return false;
    }
    if (is->audioq.size + is->videoq.size + is->subtitleq.size > kMaxQueueSize) {
        return true;
    }
    auto satisfied = [](int stream, TPacketQueue& q) {
        return stream < 0 || q.abort_request || q.nb_packets > kMinFrames;
    };
    AVStream* video = is->video_st;
    const bool videoSatisfied = satisfied(is->video_stream, is->videoq) ||
                                (video && (video->disposition & AV_DISPOSITION_ATTACHED_PIC));
    return satisfied(is->audio_stream, is->audioq) && videoSatisfied &&
           satisfied(is->subtitle_stream, is->subtitleq);
}

void TCustomPlayer::QueueEndOfStream(TVideoState* is) {
    if (is->video_stream >= 0) {
        packet_queue_put_nullpacket(&is->videoq, is->video_stream);
        FPictEvent.SetEvent();
    }
    if (is->audio_stream >= 0) {
        packet_queue_put_nullpacket(&is->audioq, is->audio_stream);
    }
    if (is->subtitle_stream >= 0) {
        packet_queue_put_nullpacket(&is->subtitleq, is->subtitle_stream);
    }
    SleepMs(kReadWaitMs);
    if (is->audioq.nb_packets <= 1 && is->videoq.nb_packets <= 1 && is->subtitleq.nb_packets <= 1) {
        is->ReachEOF = 1;
    }
    is->eof = 0;
}

void TCustomPlayer::LogEndOfFile(TVideoState* is) {
    if (!is->IsImage2 && !is->IOEOFLog) {
        is->IOEOFLog = 1;
        FFLogger().Log(this, llInfo, Format("reach end of file: %s", is->filename.c_str()));
    }
}

// True when reading must stop for good (an I/O error with CheckIOERR).
bool TCustomPlayer::HandleReadError(TVideoState* is, int ret) {
    AVIOContext* pb = is->ic->pb;
    auto clearMarks = [pb] {
        if (pb) {
            pb->eof_reached = 0;
            pb->error = 0;
        }
    };
    if (is->video_stream >= 0) {
        FPictEvent.SetEvent();
    }
    if (ret == AVERROR(EAGAIN)) {
        SleepMs(kReadWaitMs);
        clearMarks();
    } else if (ret == AVERROR_EOF || ret == AVERROR(EPIPE)) {
        is->eof = 1;
        LogEndOfFile(is);
        if (pb) {
            pb->error = 0;
        }
    } else if (pb && pb->error == AVERROR(EAGAIN)) {
        SleepMs(kReadWaitMs);
        clearMarks();
    } else if (!pb || !pb->eof_reached) {
        if (!is->IsImage2 && !is->IOERRLog) {
            is->IOERRLog = 1;
            DoErrLog(Format("error #%d while reading file: %s", ret, is->filename.c_str()), false);
        }
        if (ret == -1 && settings_.negativeOneAsEOF) {
            is->eof = 1;
            if (pb) {
                pb->error = 0;
            }
        }
    } else if (settings_.checkIOEOF) {
        is->eof = 1;
        LogEndOfFile(is);
        pb->error = 0;
    } else {
        clearMarks();
    }
    if (pb && pb->error) {
        if (settings_.checkIOERR) {
            return true;
        }
        clearMarks();
    }
    return false;
}

namespace {

// The owner may close the stream meanwhile (a stream change): its record is then gone.
void NoteReadEnd(TVideoState* is, const AVPacket* pkt, const AVStream* st) {
    if (!st || pkt->pts == AV_NOPTS_VALUE) {
        return;
    }
    const int64_t end =
        ff::av_rescale_q(pkt->pts + std::max<int64_t>(pkt->duration, 0), st->time_base, AV_TIME_BASE_Q) -
        is->StartTime;
    int64_t known = is->readEnd;
    while ((known == AV_NOPTS_VALUE || end > known) && !is->readEnd.compare_exchange_weak(known, end)) {
    }
}

}  // namespace

void TCustomPlayer::RoutePacket(TVideoState* is, AVPacket* pkt) {
    AVStream* video = is->video_st;
    if (pkt->stream_index == is->audio_stream) {
        NoteReadEnd(is, pkt, is->audio_st);
        packet_queue_put(&is->audioq, pkt);
    } else if (pkt->stream_index == is->video_stream && video &&
               !(video->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        NoteReadEnd(is, pkt, video);
        packet_queue_put(&is->videoq, pkt);
    } else if (pkt->stream_index == is->subtitle_stream) {
        packet_queue_put(&is->subtitleq, pkt);
    } else {
        ff::av_packet_unref(pkt);
    }
}

// The packets an early open read ahead go first, in their order; those its decoder, now the player's, was
// given are not given again.
void TCustomPlayer::HandOnEarlyPackets(TVideoState* is) {
    std::deque<TEarlyDecode::TPacketPtr> packets = std::move(is->earlyDecode.packets);
    const int decoded = is->earlyDecoderAdopted ? is->earlyDecode.stream : -1;
    is->earlyDecode = TEarlyDecode{};
    for (TEarlyDecode::TPacketPtr& packet : packets) {
        if (packet->stream_index != decoded) {
            RoutePacket(is, packet.get());
        }
    }
}

void TCustomPlayer::WaitContinueRead(TVideoState* is, int milliseconds) {
    std::unique_lock lock(is->continue_read_thread.mutex);
    is->continue_read_thread.cond.wait_for(lock, std::chrono::milliseconds(milliseconds));
}

// Decoders tell the read thread of every packet they take, so a read thread with full queues sleeps
// until then; the bound only limits a wait whose cause was missed.
void TCustomPlayer::WaitForRoom(TVideoState* is) {
    std::unique_lock lock(is->continue_read_thread.mutex);
    if (QueuesAreFull(is) && !is->seek_req && !is->flush_req && !is->abort_request) {
        is->continue_read_thread.cond.wait_for(lock, std::chrono::milliseconds(kRoomWaitBoundMs));
    }
}

void TCustomPlayer::ReadThreadExit(TVideoState* is, int result) {
    if (is->FileOpened != 1) {
        is->FileOpened = -1;
    }
    FLastRead = kNoRead;
    if (is->ic) {
        is->ic->interrupt_callback.callback = nullptr;
    }
    TVideoState* expected = is;
    FVideoStateCB.compare_exchange_strong(expected, nullptr);
    if (is->audio_stream >= 0) {
        stream_component_close(is, is->audio_stream);
    }
    if (is->video_stream >= 0) {
        stream_component_close(is, is->video_stream);
    }
    if (is->subtitle_stream >= 0) {
        stream_component_close(is, is->subtitle_stream);
    }
    if (FDecoder && FDecoder->FileHandle() == is->ic) {
        FDecoder->SetFileHandle(nullptr);
    }
    FAVFormatContext = nullptr;
    if (is->ic) {
        ff::avformat_close_input(&is->ic);
    }
    is->CloseInputFd();
    if (result != 0 && !is->abort_request) {
        PushQuitEvent(is);
        SleepMs(kReadWaitMs);
    }
    if (is->FileOpened == -1) {
        is->FileOpened = -2;
        if (settings_.triggerEventInMainThread) {
            MySynchronize([this] { DoOpenFailed(); });
        } else {
            DoOpenFailed();
        }
    }
}

// Requests from other threads.

void TCustomPlayer::stream_seek(TVideoState* is, int64_t pos, int64_t rel, TSeekFlags flags, bool wait) {
    if (is->seek_req) {
        return;
    }
    FSeeking = true;
    is->seek_paused = is->paused.load();
    is->step = 0;
    is->seek_pos = pos;
    is->seek_rel = rel;
    is->seek_flags = MakeSeekFlags(flags);
    FSeekEvent.ResetEvent();
    is->seek_req = 1;
    is->continue_read_thread.Notify();
    if (wait) {
        if (!WaitEventPumping(FSeekEvent, kSeekWaitBoundMs)) {
            FFLogger().Log(this, llWarning, "Seek: the read thread has not finished the seek in time");
        } else if (is->video_stream >= 0 && !WaitEventPumping(FPictEvent, kSeekWaitBoundMs)) {
            FFLogger().Log(this, llWarning, "Seek: no picture after the seek in time");
        }
    }
}

void TCustomPlayer::stream_toggle_pause(TVideoState* is) {
    WakePlayLoop();
    if (FSeekEvent.WaitFor(250) != platform::wrSignaled) {
        FSeekEvent.SetEvent();
    }
    if (!FVideoState) {
        return;
    }
    if (is->paused) {
        const double now = GetSystemTime();
        is->frame_timer = is->frame_timer + now + ClockPtsDrift(&is->vidclk) - ClockPts(&is->vidclk);
        if (settings_.checkReadPause && is->read_pause_return != AVERROR(ENOSYS)) {
            ClockSetPaused(&is->vidclk, 0);
        }
        ClockResync(&is->vidclk);
        is->paused = 0;
    } else {
        if (is->video_stream >= 0) {
            if (FPictEvent.WaitFor(250) != platform::wrSignaled) {
                FPictEvent.SetEvent();
            }
            if (!FVideoState) {
                return;
            }
        }
        is->paused = 1;
    }
    ClockResync(&is->extclk);
    ClockSetPaused(&is->audclk, is->paused);
    ClockSetPaused(&is->vidclk, is->paused);
    ClockSetPaused(&is->extclk, is->paused);
}
