// The read thread: it fills the packet queues until the file closes, and closes the file's input and
// streams on its way out. Seek, flush and pause requests reach it through the file's record; the I/O
// interrupt callback bounds each of its blocking reads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <ctime>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "engine/load/FFLog.h"
#include "engine/load/FFUtils.h"
#include "engine/load/FFAPI.h"
#include "engine/load/Unicodeprotocol.h"
#include "engine/play/FFPlay.h"
#include "engine/play/SeekLanding.h"
#include "platform/Dispatcher.h"
#include "platform/FileDescriptor.h"

namespace {

constexpr int kMaxQueueSize = 15 * 1024 * 1024;
constexpr int kMinFrames = 5;
// A read thread whose queues hold enough packets is woken when a queue is down to this many, and tops
// them all up again: one wake-up for a few packets rather than one for each.
constexpr int kRoomWakeFrames = 2;
constexpr int kReadWaitMs = 10;
constexpr int kExitPollMs = 100;
constexpr int kRoomWaitBoundMs = 100;
// A paused file's decoders take nothing until the resume, whose first take wakes the wait.
constexpr int kPausedRoomWaitBoundMs = 2000;
constexpr int64_t kNoRead = std::numeric_limits<int64_t>::max();
// A file that grew while it played ends once it has not grown for this long (microseconds): a program that
// records into it may write what it buffered only every few seconds.
constexpr int64_t kGrowthWaitUs = 5000000;
// The reader that indexes a file's fragments at its open only.
constexpr const char* kIndexedAtOpen = "mov,mp4,m4a,3gp,3g2,mj2";
// A file opened again as it grew is sought this far before where the reading was (microseconds), so that
// each of its streams is at or before it.
constexpr int64_t kGrownSeekBackUs = 1000000;
// Bound on a wait for a seek to complete.
constexpr unsigned kSeekWaitBoundMs = 10000;

void SleepMs(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Whether a seek can work: an input read through an I/O context that cannot seek (a pipe, an HTTP answer
// without ranges) can only go on from where it is.
bool InputCanSeek(const AVFormatContext* ic) {
    if (ic->ctx_flags & AVFMTCTX_UNSEEKABLE) {
        return false;
    }
    return !ic->pb || (ic->pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
}

// How long ago (microseconds) a local regular file was last changed; -1 for anything else, and where that
// cannot be told.
int64_t SinceFileChanged(const std::string& name) {
    struct stat st {};
    if (name.empty() || stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t since = (int64_t{now.tv_sec} - st.st_mtim.tv_sec) * 1000000 +
                          (int64_t{now.tv_nsec} - st.st_mtim.tv_nsec) / 1000;
    return std::max<int64_t>(since, 0);
}

// Whether a local file was changed within the last withinUs microseconds and some program holds it open
// for writing (a read lease cannot be had then): a recording in progress, whose writer may add what it
// buffered at any moment. False for anything else, and where that cannot be told.
bool FileBeingWritten(const std::string& name, int64_t withinUs) {
    const int64_t sinceChange = SinceFileChanged(name);
    if (sinceChange < 0 || sinceChange >= withinUs) {
        return false;
    }
    const platform::FileDescriptor fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
        return false;
    }
    // A writer that opens the file while the lease is held breaks it, which signals this process: with a
    // signal that is ignored unless handled, not the default one, which would end the process.
    if (fcntl(fd.Get(), F_SETSIG, SIGURG) != 0) {
        return false;
    }
    if (fcntl(fd.Get(), F_SETLEASE, F_RDLCK) == 0) {
        fcntl(fd.Get(), F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN;
}

// The input that packets are read from: the file's own, or the file opened again once it grew.
AVFormatContext* ReadInput(const TVideoState* is) {
    return is->grown.input ? is->grown.input.get() : is->ic;
}

// The file opened again reads the streams that the file's own input has chosen.
void TakeStreamChoice(TVideoState* is) {
    if (AVFormatContext* grown = is->grown.input.get()) {
        for (unsigned i = 0; i < grown->nb_streams; ++i) {
            grown->streams[i]->discard = is->ic->streams[i]->discard;
        }
    }
}

// Whether an input opened again has the streams of the file's own, in the same order and time bases.
bool SameStreams(const AVFormatContext* ownInput, const AVFormatContext* reopened) {
    if (ownInput->nb_streams != reopened->nb_streams) {
        return false;
    }
    for (unsigned i = 0; i < ownInput->nb_streams; ++i) {
        const AVStream* own = ownInput->streams[i];
        const AVStream* again = reopened->streams[i];
        if (own->codecpar->codec_type != again->codecpar->codec_type ||
            own->codecpar->codec_id != again->codecpar->codec_id || av_cmp_q(own->time_base, again->time_base) != 0) {
            return false;
        }
    }
    return true;
}

// Waits for a manual-reset event in 100 ms slices, pumping the main thread's calls between them.
bool WaitEventPumping(platform::TEvent& event, unsigned boundMs) {
    for (unsigned waited = 0; waited < boundMs; waited += 100) {
        if (event.WaitFor(100) == platform::wrSignaled) {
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
    TPacketPtr pkt(ff::av_packet_alloc());
    int result = pkt ? 0 : AVERROR(ENOMEM);
    while (result == 0 && !is->abort_request) {
        result = ReadLoopPass(is, pkt.get());
    }
    if (result >= 0) {
        is->seek.paused = 0;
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
    AVFormatContext* ic = ReadInput(is);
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
    if (is->seek.req) {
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
    TakeStreamChoice(is);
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
    if (ReadAlready(is, pkt)) {
        ff::av_packet_unref(pkt);
        return 0;
    }
    RoutePacket(is, pkt);
    return 0;
}

// The pending seek is marked before any queue starts: an idle decoder (the file had ended) takes its flush
// at once and may queue the first picture of the new run before this thread goes on, and a mark set after
// that would never be cleared, so that the play thread would drop every picture of the run.
void TCustomPlayer::RestartQueues(TVideoState* is) {
    is->seek.flushed = 0;
    is->seek.done = 1;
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

// A seek of the input, tried once more with the backward flag inverted when it fails; the read timeout
// counts each try on its own.
int TCustomPlayer::SeekInput(AVFormatContext* ic, int64_t minTs, int64_t target, int64_t maxTs, int flags) {
    return TSeekLanding::SeekEitherWay(ic, minTs, target, maxTs, flags,
                                       [this] { FLastRead = ff::av_gettime_relative(); });
}

// A seek by time is made to land on the key frame at or before its target, in every kind of input; the
// packets read to make sure of it are the new run's first.
// videoStream is the video stream played (-1 when none is).
std::deque<TSeekLanding::TPacketPtr> TCustomPlayer::MendSeekLanding(TVideoState* is, int videoStream,
                                                                    int64_t target) {
    AVFormatContext* ic = ReadInput(is);
    const bool pictures =
        videoStream >= 0 && !(ic->streams[videoStream]->disposition & AV_DISPOSITION_ATTACHED_PIC);
    TSeekLanding landing(
        ic, pictures ? videoStream : -1, is->videoKeyMarks, ic->start_time,
        [this, ic](int64_t minTs, int64_t at, int64_t maxTs, int flags) {
            return SeekInput(ic, minTs, at, maxTs, flags);
        },
        [this, is] {
            FLastRead = ff::av_gettime_relative();
            return !is->abort_request;
        });
    landing.Mend(target);
    is->videoKeyMarks = landing.KeyMarks();
    return landing.TakePackets();
}

void TCustomPlayer::DoSeekRequest(TVideoState* is) {
    AVFormatContext* ic = ReadInput(is);
    // What the seek reads is wanted, wherever it lies.
    is->grown.readAfterDts.clear();
    is->grown.readDts.clear();
    TakeStreamChoice(is);
    const int64_t target = is->seek.pos;
    const int64_t rel = is->seek.rel;
    const int64_t seekMin = rel > 0 ? target - rel + 2 : std::numeric_limits<int64_t>::min();
    const int64_t seekMax = rel < 0 ? target - rel - 2 : std::numeric_limits<int64_t>::max();
    int ret = AVERROR(ENOSYS);
    std::deque<TSeekLanding::TPacketPtr> landed;
    if (InputCanSeek(ic)) {
        ret = SeekInput(ic, seekMin, target, seekMax, is->seek.flags);
        const AVStream* video = is->video_st;
        if (ret >= 0 && !(is->seek.flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME))) {
            landed = MendSeekLanding(is, video ? video->index : -1, target);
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
        is->seek.done = 1;
        is->seek.paused = 0;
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
        for (TSeekLanding::TPacketPtr& packet : landed) {
            // A file opened again as it grew may end in a packet still being written.
            if (!ReadAlready(is, packet.get())) {
                RoutePacket(is, packet.get());
            }
        }
        if (is->seek.flags & AVSEEK_FLAG_BYTE) {
            clock_set(&is->extclk, NAN, 0);
        } else {
            clock_set(&is->extclk, static_cast<double>(target) / 1000000.0, 0);
        }
        is->flush_req = 0;
    }
    is->IOEOFLog = 0;
    is->IOERRLog = 0;
    is->ReachEOF = 0;
    is->pictq.totalSize = 0;
    FSeekEvent.SetEvent();
    if (is->video_stream < 0) {
        FSeeking = false;
    }
    is->seek.req = 0;
    is->queue_attachments_req = 1;
    is->eof = 0;
}

// The decoders of the run that a seek by time starts drop what ends before its target. A seek by bytes or
// by frame number has no time to land on.
void TCustomPlayer::SetSeekTarget(TVideoState* is) {
    is->seek.targetVideoSerial = -1;
    is->seek.targetAudioSerial = -1;
    if (is->seek.flags & (AVSEEK_FLAG_BYTE | AVSEEK_FLAG_FRAME)) {
        return;
    }
    is->seek.target = static_cast<double>(is->seek.pos) / 1000000.0;
    // The queues were restarted: no frame of these serials has been decoded yet.
    is->seek.targetVideoSerial = is->videoq.serial.load();
    is->seek.targetAudioSerial = is->audioq.serial.load();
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
        TPacketPtr copy(ff::av_packet_alloc());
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

// At the input's end each decoder is told of it (the null packet drains it) once it has taken every packet
// queued before; until then the reading goes on. A file still being written has moved its end on by then,
// and its decoders are never drained in the middle: a drained decoder starts again only at a key frame,
// so the pictures up to it would be lost.
void TCustomPlayer::QueueEndOfStream(TVideoState* is) {
    if (InputStillGrowing(is)) {
        ReadOnGrownFile(is);
        is->eof = 0;
        WaitContinueRead(is, kReadWaitMs);
        return;
    }
    auto takenAll = [](int stream, const TPacketQueue& q) { return stream >= 0 && q.nb_packets == 0; };
    if (takenAll(is->video_stream, is->videoq)) {
        packet_queue_put_nullpacket(&is->videoq, is->video_stream);
        FPictEvent.SetEvent();
    }
    if (takenAll(is->audio_stream, is->audioq)) {
        packet_queue_put_nullpacket(&is->audioq, is->audio_stream);
    }
    if (takenAll(is->subtitle_stream, is->subtitleq)) {
        packet_queue_put_nullpacket(&is->subtitleq, is->subtitle_stream);
    }
    WaitContinueRead(is, kReadWaitMs);
    if (is->audioq.nb_packets <= 1 && is->videoq.nb_packets <= 1 && is->subtitleq.nb_packets <= 1) {
        is->ReachEOF = 1;
    }
    is->eof = 0;
}

// A file that grows while it plays, or that a program is writing, has its end only where the writer has
// got to. Nothing drains its decoders while it may grow on (a drained decoder starts again only at a key
// frame, and the pictures up to it would be lost): the playback waits there for more, and the file ends
// once it has not changed for a while.
bool TCustomPlayer::InputStillGrowing(TVideoState* is) {
    AVIOContext* pb = ReadInput(is)->pb;
    if (!pb || is->grown.inputSize < 0) {
        return false;
    }
    const int64_t size = ff::avio_size(pb);
    const int64_t now = ff::av_gettime_relative();
    if (size > is->grown.inputSize) {
        is->grown.inputSize = size;
        // It grew when it was last changed, which may be long before the reading got to its end (a
        // recording that finished while the playback was behind): a local file tells when.
        const int64_t sinceChange = SinceFileChanged(is->filename);
        is->grown.inputGrewAt = sinceChange >= 0 ? now - sinceChange : now;
    }
    const bool grewLately =
        is->grown.inputGrewAt != AV_NOPTS_VALUE && now - is->grown.inputGrewAt < kGrowthWaitUs;
    return grewLately || FileBeingWritten(is->filename, kGrowthWaitUs);
}

// An MP4 reader takes in the fragments there at its open and no others: where it meets its end in a file
// that has grown since, the file is opened again and read on from where the reading was. That is done once
// the end is met twice at the same file size, so that the writer is not in the middle of a fragment.
// Other readers read on by themselves.
void TCustomPlayer::ReadOnGrownFile(TVideoState* is) {
    const int64_t size = is->grown.inputSize;
    const bool metTwice = is->grown.endMetAtSize == size;
    is->grown.endMetAtSize = size;
    if (!metTwice || !InputFormatIs(is->ic, kIndexedAtOpen) || is->inputFd >= 0 ||
        size <= is->grown.readInputSize || size <= is->grown.openFailedAtSize) {
        return;
    }
    TInputPtr grown = OpenGrownFile(is);
    if (!grown) {
        // Not tried again before the file grows on.
        is->grown.openFailedAtSize = size;
        return;
    }
    const int64_t readEnd = is->readEnd;
    if (readEnd != AV_NOPTS_VALUE) {
        // Each stream goes back to where it was, or before: what was read already is skipped by its time.
        const int64_t at = readEnd + is->StartTime - kGrownSeekBackUs;
        FLastRead = ff::av_gettime_relative();
        ff::avformat_seek_file(grown.get(), -1, std::numeric_limits<int64_t>::min(), at, at, AVSEEK_FLAG_BACKWARD);
    }
    is->grown.readAfterDts = is->grown.readDts;
    is->grown.readInputSize = size;
    is->grown.readUpToByte = size;
    is->grown.input = std::move(grown);
}

// After the file was opened again, whether a packet was read before (from the input's earlier reader), or
// is left to the next opening.
bool TCustomPlayer::ReadAlready(const TVideoState* is, const AVPacket* pkt) {
    if (is->grown.readUpToByte >= 0 && pkt->pos >= 0 && pkt->pos + pkt->size > is->grown.readUpToByte) {
        return true;
    }
    const auto stream = static_cast<size_t>(pkt->stream_index);
    if (pkt->stream_index < 0 || stream >= is->grown.readAfterDts.size() || pkt->dts == AV_NOPTS_VALUE) {
        return false;
    }
    const int64_t last = is->grown.readAfterDts[stream];
    return last != AV_NOPTS_VALUE && pkt->dts <= last;
}

// The file opened again with the same reader, or null when it cannot be or its streams differ.
TInputPtr TCustomPlayer::OpenGrownFile(TVideoState* is) {
    const AVFormatContext* own = is->ic;
    AVFormatContext* ic = ff::avformat_alloc_context();
    if (!ic) {
        return nullptr;
    }
    ic->interrupt_callback.callback = player_interrupt_callback;
    ic->interrupt_callback.opaque = this;
    ic->flags = own->flags;
    FLastRead = ff::av_gettime_relative();
    // A failed open frees the context.
    if (ff::avformat_open_input(&ic, ffmpeg_filename(is->filename).c_str(), own->iformat, nullptr) < 0) {
        return nullptr;
    }
    TInputPtr grown(ic);
    if (!SameStreams(own, ic)) {
        FFLogger().Log(this, llWarning,
                       Format("%s: opened again as it grew, it has other streams", is->filename.c_str()));
        return nullptr;
    }
    return grown;
}

void TCustomPlayer::LogEndOfFile(TVideoState* is) {
    if (!is->IsImage2 && !is->IOEOFLog) {
        is->IOEOFLog = 1;
        FFLogger().Log(this, llInfo, Format("reach end of file: %s", is->filename.c_str()));
    }
}

// True when reading must stop for good (an I/O error with CheckIOERR).
bool TCustomPlayer::HandleReadError(TVideoState* is, int ret) {
    AVIOContext* pb = ReadInput(is)->pb;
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
    // The input goes on past where its end was met: a file still being written has grown.
    is->ReachEOF = 0;
    is->grown.endMetAtSize = -1;
    if (pkt->dts != AV_NOPTS_VALUE && pkt->stream_index >= 0) {
        const auto stream = static_cast<size_t>(pkt->stream_index);
        if (is->grown.readDts.size() <= stream) {
            is->grown.readDts.resize(stream + 1, AV_NOPTS_VALUE);
        }
        is->grown.readDts[stream] = pkt->dts;
    }
    if (pkt->stream_index == is->audio_stream) {
        NoteReadEnd(is, pkt, is->audio_st);
        packet_queue_put(&is->audioq, pkt);
    } else if (pkt->stream_index == is->video_stream && video &&
               !(video->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
        NoteReadEnd(is, pkt, video);
        is->videoKeyMarks = is->videoKeyMarks || (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        packet_queue_put(&is->videoq, pkt);
    } else if (pkt->stream_index == is->subtitle_stream) {
        packet_queue_put(&is->subtitleq, pkt);
    } else {
        ff::av_packet_unref(pkt);
    }
}

// The packets an early open read ahead go first, in their order (those its decoder, now the player's, was
// given are not given again), then those the open read.
void TCustomPlayer::HandOnEarlyPackets(TVideoState* is) {
    std::deque<TEarlyDecode::TPacketPtr> packets = std::move(is->earlyDecode.packets);
    const int decoded = is->earlyDecoderAdopted ? is->earlyDecode.stream : -1;
    is->earlyDecode = TEarlyDecode{};
    for (TEarlyDecode::TPacketPtr& packet : packets) {
        if (packet->stream_index != decoded) {
            RoutePacket(is, packet.get());
        }
    }
    for (TEarlyDecode::TPacketPtr& first : std::exchange(is->firstPackets, {})) {
        RoutePacket(is, first.get());
    }
}

void TCustomPlayer::WaitContinueRead(TVideoState* is, int milliseconds) {
    std::unique_lock lock(is->continue_read_thread.mutex);
    is->continue_read_thread.cond.wait_for(lock, std::chrono::milliseconds(milliseconds));
}

// A read thread with full queues sleeps until a decoder tells it of a packet taken: of every one while
// the queues hold more than their size allows, else of one that leaves a queue at kRoomWakeFrames. The
// marks are set before the queues are looked at under the lock, so that a take after that look sees
// them. The bound only limits a wait whose cause was missed.
void TCustomPlayer::WaitForRoom(TVideoState* is) {
    const int boundMs = is->paused ? kPausedRoomWaitBoundMs : kRoomWaitBoundMs;
    const bool overSize = is->audioq.size + is->videoq.size + is->subtitleq.size > kMaxQueueSize;
    for (TPacketQueue* q : {&is->audioq, &is->videoq, &is->subtitleq}) {
        q->wakeRoomAt = overSize ? std::numeric_limits<int>::max() : kRoomWakeFrames;
    }
    std::unique_lock lock(is->continue_read_thread.mutex);
    if (QueuesAreFull(is) && !is->seek.req && !is->flush_req && !is->abort_request) {
        is->continue_read_thread.cond.wait_for(lock, std::chrono::milliseconds(boundMs));
    }
}

void TCustomPlayer::ReadThreadExit(TVideoState* is, int result) {
    if (is->FileOpened != 1) {
        is->FileOpened = -1;
        platform::WakeMainThread();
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
    if (is->grown.input) {
        is->grown.input->interrupt_callback.callback = nullptr;
        is->grown.input.reset();
    }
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
        platform::WakeMainThread();
        if (settings_.triggerEventInMainThread) {
            MySynchronize([this] { DoOpenFailed(); });
        } else {
            DoOpenFailed();
        }
    }
}

// Requests from other threads.

void TCustomPlayer::stream_seek(TVideoState* is, int64_t pos, int64_t rel, TSeekFlags flags, bool wait) {
    if (is->seek.req) {
        return;
    }
    FSeeking = true;
    is->seek.paused = is->paused.load();
    is->step = 0;
    is->seek.pos = pos;
    is->seek.rel = rel;
    is->seek.flags = MakeSeekFlags(flags);
    FSeekEvent.ResetEvent();
    is->seek.req = 1;
    is->continue_read_thread.Notify();
    // A paused seek shows its picture: the video decoder goes on for it.
    is->WakeSound();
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
        // Still paused, the sound clock stands at its value: it goes on from there, now. (SDL's audio
        // thread slept through the pause; it sets the clock again with its first period.)
        ClockResync(&is->audclk);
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
    is->WakeSound();
    // The wake at the top came before the change: a paused loop that took it went back to sleep. Resumed,
    // it must look at the next picture now, not when its idle sleep ends (the pictures would be late).
    WakePlayLoop();
}
