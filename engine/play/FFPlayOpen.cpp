// Opening a file, in the order it runs: the owner's Open stops the previous file and starts SDL,
// stream_open makes the file's record and starts its read thread, do_open_stream (on the caller's thread
// or the read thread) opens the input and the chosen streams' decoders, and the opened file is published
// and handed to the owner before the play thread starts. A failed open closes what it made and tells the
// owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFUtils.h"
#include "engine/load/Unicodeprotocol.h"
#include "engine/load/libsdl.h"
#include "engine/play/FFPlay.h"
#include "engine/tools/PictureOrientation.h"
#include "platform/Dispatcher.h"

namespace {

// A local path that names neither a regular file nor a folder (a FIFO, a device): opening it the usual
// way may block in open() until a writer comes, where no interrupt reaches. It is opened here without
// blocking and handed to FFmpeg as a pipe, whose reads then wait in the interruptible I/O loop. -1 for
// every other name (and when the open fails: FFmpeg then reports the error itself).
int OpenNonBlockingInput(const std::string& AName) {
    if (AName.empty() || AName.find(':') != std::string::npos) {
        return -1;
    }
    struct stat st {};
    if (stat(AName.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        return -1;
    }
    return open(AName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Whether the first read of an MP4 failed because its media lie before its index, which comes at its end:
// the input was read to there to find the index and cannot go back (a server that does not send parts of
// a file). The media then end before the file does.
bool MediaBehindIndex(const AVFormatContext* ic) {
    AVIOContext* pb = ic->pb;
    if (!pb || (pb->seekable & AVIO_SEEKABLE_NORMAL) || !InputFormatIs(ic, "mov,mp4,m4a,3gp,3g2,mj2")) {
        return false;
    }
    const int64_t size = ff::avio_size(pb);
    int64_t mediaEnd = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const int count = ff::avformat_index_get_entries_count(ic->streams[i]);
        const AVIndexEntry* last =
            count > 0 ? ff::avformat_index_get_entry(ic->streams[i], count - 1) : nullptr;
        if (last) {
            mediaEnd = std::max(mediaEnd, last->pos + last->size);
        }
    }
    return size > 0 && mediaEnd >= 0 && mediaEnd < size;
}

}  // namespace

// The owner's open.

void TCustomPlayer::SetEarlyOpen(std::unique_ptr<TEarlyOpen> earlyOpen) {
    std::unique_ptr<TEarlyOpen> dropped;
    std::lock_guard lock(earlyOpenLock_);
    dropped = std::move(earlyOpen_);
    earlyOpen_ = std::move(earlyOpen);
}

bool TCustomPlayer::Open(const TPathFileName& AFileName, void* AScreenHandle, bool APaused) {
    return DoOpen(AFileName, AScreenHandle, APaused, true);
}

void TCustomPlayer::TryOpen(const TPathFileName& AFileName, void* AScreenHandle, bool APaused) {
    DoOpen(AFileName, AScreenHandle, APaused, false);
}

bool TCustomPlayer::DoOpen(const TPathFileName& AFileName, void* AScreenHandle, bool APaused, bool wait) {
    if (FTryOpen) {
        DoErrLog("Current trying open is not completed.");
        return false;
    }
    if (!FFLoader().Loaded(CPlayerLibraries)) {
        DoErrLog("FFmpeg libraries not loaded.");
        return false;
    }
    if (!SDLLibLoaded()) {
        DoErrLog("SDL not loaded.");
        return false;
    }
    // The previous file is stopped before the options are read. Its playback ends for the open: the
    // settings the owner made are for this file.
    StopFile(true, true);
    ReleaseFailedOpen(true);
    {
        std::lock_guard lock(optionsLock_);
        int64_t flags = 0;
        if (FOptions->sws_opts() && ff::av_opt_get_int(FOptions->sws_opts(), "sws_flags", 0, &flags) >= 0) {
            Fsws_flags = static_cast<int>(flags);
        }
    }
    JoinPlayThread();
    FLastPTS = AV_NOPTS_VALUE;
    // Messages and calls that the previous file's end left are handled before SDL starts again; no
    // sleep is needed for that, as every thread of that file has been joined.
    if (IsMainThread()) {
        MyProcessMessages();
    }
    // The last error is this open's from here on: an earlier failed open's text does not outlive it.
    SetLastErrMsg("");
    {
        std::lock_guard lock(SDLLock());
        if (!DoSDLInit(AScreenHandle)) {
            return false;
        }
    }
    if (settings_.disableDisplay) {
        settings_.disableVideo = true;
    } else {
        const HostSize desktop = sdlHost_->DesktopSize();
        Ffs_screen_width = desktop.Width;
        Ffs_screen_height = desktop.Height;
    }
    FTryOpen = true;
    FScreenHandle = AScreenHandle;
    const bool opened = stream_open(AFileName, playbackSettings_.ForceFormat(), APaused, wait);
    if (opened) {
        fileName_ = AFileName;
        if (wait) {
            DoStreamOpened();
        }
    } else {
        FTryOpen = false;
        FScreenHandle = nullptr;
        do_exit();
        DoSDLQuit();
        // The failed open was this file's playback.
        EndPlayback(false);
    }
    // Options given before an open apply to that open only.
    InitOptions();
    return opened;
}

// A failed open that no caller waited for (TryOpen) leaves its record held and unpublished: it is closed
// before the next open.
void TCustomPlayer::ReleaseFailedOpen(bool forOpen) {
    std::shared_ptr<TVideoState> failed;
    {
        std::lock_guard lock(exitLock_);
        if (ownedFile_ && FVideoState == nullptr && ownedFile_->FileOpened == -2) {
            failed = ownedFile_;
        }
    }
    if (failed) {
        if (failed->stopReq.exchange(1) == 0) {
            EndPlayback(forOpen);
        }
        do_exit();
    }
}

// The screen handle is the owner's host window (null: SDL's own window).
bool TCustomPlayer::DoSDLInit(void* AScreenHandle) {
    TSDLStartSettings settings;
    settings.AudioDriver = settings_.audioDriver;
    settings.VideoDriver = settings_.videoDriver;
    settings.DisableAudio = settings_.disableAudio;
    settings.DisableDisplay = settings_.disableDisplay;
    settings.HijackWndProc = settings_.hijackWndProc;
    if (!sdlHost_->DoSDLInit(static_cast<HostWindow*>(AScreenHandle), settings)) {
        SetLastErrMsg(sdlHost_->LastErrMsg());
        return false;
    }
    return true;
}

// The file's record and its read thread.

bool TCustomPlayer::stream_open(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool APaused,
                                bool wait) {
    // A record still held (a failed or cancelled open) is closed and freed before the new one.
    ReleaseState();
    std::shared_ptr<TVideoState> state;
    try {
        state = std::make_shared<TVideoState>();
    } catch (const std::bad_alloc&) {
        DoErrLog("av_mallocz() failed.");
        return false;
    }
    TVideoState* is = state.get();
    is->Owner = this;
    if (APaused) {
        is->paused = 1;
        is->open_paused = 1;
        is->step = 0;
    }
    is->filename = AFileName;
    Finput_filename = AFileName;
    is->iformat = AFormat;
    packet_queue_init(&is->videoq);
    packet_queue_init(&is->audioq);
    packet_queue_init(&is->subtitleq);
    for (TPacketQueue* q : {&is->videoq, &is->audioq, &is->subtitleq}) {
        q->room = &is->continue_read_thread;
    }
    clock_init(&is->vidclk, &is->videoq.serial);
    clock_init(&is->audclk, &is->audioq.serial);
    clock_init(&is->extclk, nullptr);
    is->audioOut.clockSerial = -1;
    is->audioOut.lastSerial = -1;
    is->av_sync_type = avSyncType_;
    clock_set_speed(&is->extclk, playbackSpeed_);
    is->wait_for_stream_opened = wait ? 1 : 0;
    is->open_in_caller_thread = settings_.openInCallerThread ? 1 : 0;
    is->seek_by_bytes = settings_.seekByBytes;
    is->settings = settings_.ForFile();
    {
        std::lock_guard lock(optionsLock_);
        AVDictionary* copy = nullptr;
        ff::av_dict_copy(&copy, FOptions->format_opts(), 0);
        is->format_opts.reset(copy);
        copy = nullptr;
        ff::av_dict_copy(&copy, FOptions->codec_opts(), 0);
        is->codec_opts.reset(copy);
    }
    is->infinite_buffer = settings_.infiniteBuffer;
    {
        std::lock_guard lock(exitLock_);
        ownedFile_ = std::move(state);
    }
    if (is->open_in_caller_thread && do_open_stream(is) < 0) {
        DoReleaseResourceOnFailed(is);
        return false;
    }
    try {
        is->read_tid = std::make_unique<TFileThread>("read", [this, is] { do_read_thread(is); });
        is->read_tid->Start();
    } catch (const std::exception&) {
        is->read_tid.reset();
        DoErrLog("SDL_CreateThread() failed.");
        if (is->open_in_caller_thread) {
            ReadThreadExit(is, 0);
        }
        DoReleaseResourceOnFailed(is);
        return false;
    }
    if (!wait) {
        return true;
    }
    // The read thread wakes this wait when the open's result changes.
    WaitPumpingUntil([is] { return is->FileOpened != 0; });
    if (is->FileOpened == 1) {
        std::lock_guard lock(exitLock_);
        PublishFile(is);
        return true;
    }
    WaitPumpingUntil([is] { return is->FileOpened != -1; });
    DoReleaseResourceOnFailed(is);
    return false;
}

// The input and its streams, on the caller's thread or the read thread.

int TCustomPlayer::do_open_stream(TVideoState* is) {
    int st_index[AVMEDIA_TYPE_NB];
    std::fill(std::begin(st_index), std::end(st_index), -1);
    is->last_video_stream = is->last_audio_stream = is->last_subtitle_stream = -1;
    is->video_stream = is->audio_stream = is->subtitle_stream = -1;

    bool probed = false;
    if (const int err = AttachInput(is, probed); err != 0) {
        return err;
    }
    // (An input taken from an early open was probed there, and only when no handler is set.)
    if (!CallBeforeFindStreamInfo(is) || (!probed && !ProbeStreams(is))) {
        return FailOpen(is);
    }
    ReadFileFacts(is);
    ChooseStreams(is, st_index);
    SeekToStart(is, st_index[AVMEDIA_TYPE_VIDEO]);
    if (!ReadFirstPacket(is) || !OpenStreams(is, st_index)) {
        return FailOpen(is);
    }
    return FinishOpen(is);
}

// The input, taken from the early open (probed: true) or opened here: 0, or the failed open's result.
int TCustomPlayer::AttachInput(TVideoState* is, bool& probed) {
    // Known to the interrupt callback from here on, so that a stop can cancel the open.
    FVideoStateCB = is;
    AVFormatContext* ic = TakeEarlyInput(is);
    probed = ic != nullptr;
    if (is->abort_request) {
        // A stop came while the early open was awaited.
        if (ic) {
            ff::avformat_close_input(&ic);
        }
        DoErrLog(Format("Opening \"%s\" was stopped", is->filename.c_str()));
        return FailOpen(is);
    }
    if (!probed) {
        if (const int err = OpenInput(is, ic); err != 0) {
            return err;
        }
    }
    is->ic = ic;
    FAVFormatContext = ic;
    if (is->settings.genpts) {
        ic->flags |= AVFMT_FLAG_GENPTS;
    }
    return 0;
}

// The owner's look at the input before its streams are probed; false when the handler failed (its
// exception is logged and fails the open, which then ends as every failed open does).
bool TCustomPlayer::CallBeforeFindStreamInfo(TVideoState* is) {
    if (!OnBeforeFindStreamInfo) {
        return true;
    }
    AVFormatContext* ic = is->ic;
    bool handled = true;
    auto call = [this, ic, &handled] {
        try {
            OnBeforeFindStreamInfo(this, ic);
        } catch (const std::exception& e) {
            DoErrLog(std::string("Error occurs OnBeforeFindStreamInfo: ") + e.what());
            handled = false;
        } catch (...) {
            DoErrLog("Error occurs OnBeforeFindStreamInfo");
            handled = false;
        }
    };
    if (settings_.triggerEventInMainThread) {
        MySynchronize(call);
    } else {
        call();
    }
    return handled;
}

// The chosen streams' decoders (st_index: each type's stream, -1 for none), the sound device among them;
// false when neither sound nor picture could be opened.
bool TCustomPlayer::OpenStreams(TVideoState* is, const int st_index[]) {
    AVFormatContext* ic = is->ic;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        ic->streams[i]->discard = AVDISCARD_ALL;
    }
    is->show_mode = showMode_;
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) {
        set_default_window_size(ic, ic->streams[st_index[AVMEDIA_TYPE_VIDEO]]);
    }
    // With both, the sound waits for the first picture.
    HoldStart(is, st_index[AVMEDIA_TYPE_AUDIO] >= 0 && st_index[AVMEDIA_TYPE_VIDEO] >= 0);
    if (st_index[AVMEDIA_TYPE_AUDIO] >= 0) {
        stream_component_open(is, st_index[AVMEDIA_TYPE_AUDIO]);
    }
    if (st_index[AVMEDIA_TYPE_VIDEO] >= 0) {
        stream_component_open(is, st_index[AVMEDIA_TYPE_VIDEO]);
    }
    if (is->video_stream < 0 || is->audio_stream < 0) {
        ReleaseStart(is);
    }
    if (is->show_mode == SHOW_MODE_AUTO) {
        is->show_mode = is->video_stream >= 0 ? SHOW_MODE_VIDEO : SHOW_MODE_WAVES;
    }
    if (st_index[AVMEDIA_TYPE_SUBTITLE] >= 0) {
        stream_component_open(is, st_index[AVMEDIA_TYPE_SUBTITLE]);
    }
    if (is->video_stream < 0 && is->audio_stream < 0) {
        const std::string msg =
            Format("Failed to open file \"%s\" or configure filtergraph", is->filename.c_str());
        SetLastErrMsg(msg);
        FFLogger().Log(this, llFatal, msg);
        return false;
    }
    if (is->infinite_buffer < 0 && is->realtime) {
        is->infinite_buffer = 1;
    }
    return true;
}

// The open's result, told to whoever waits for it; on the read thread of an open that nobody waits for,
// the file is published and handed to the owner here.
int TCustomPlayer::FinishOpen(TVideoState* is) {
    if (is->abort_request) {
        // A stop came while the open ran (its reads may all have been done before): the open fails.
        DoErrLog(Format("Opening \"%s\" was stopped", is->filename.c_str()));
        return FailOpen(is);
    }
    FPictEvent.SetEvent();
    is->FileOpened = 1;
    platform::WakeMainThread();
    FVideoStateCB = is;
    if (!is->wait_for_stream_opened) {
        // A stop before the play thread runs must wait for it, not take the previous thread's end.
        FStopEvent.ResetEvent();
        {
            std::unique_lock lock(exitLock_, std::defer_lock);
            if (!LockExitUnlessClosing(is, lock)) {
                DoErrLog(Format("Opening \"%s\" was stopped", is->filename.c_str()));
                return FailOpen(is);
            }
            PublishFile(is);
        }
        DoStreamOpened();
    }
    return 0;
}

// On the read thread. A close holds the exit lock while it waits for this thread to end, so the thread
// waits for the lock only while its file is not being closed: false when it is.
bool TCustomPlayer::LockExitUnlessClosing(TVideoState* is, std::unique_lock<TOrderedMutex>& lock) {
    while (!lock.try_lock()) {
        if (is->abort_request) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (is->abort_request) {
        lock.unlock();
        return false;
    }
    return true;
}

AVFormatContext* TCustomPlayer::TakeEarlyInput(TVideoState* is) {
    std::unique_ptr<TEarlyOpen> early;
    {
        std::lock_guard lock(earlyOpenLock_);
        early = std::move(earlyOpen_);
    }
    // The early open asked for nothing but the file: an open that asks for more makes its own.
    const int64_t startTime = StartTime();
    // No start asked on either side, or the same one.
    const auto sameStart = [startTime](const std::optional<int64_t>& earlyStart) {
        return startTime == AV_NOPTS_VALUE ? !earlyStart : earlyStart == startTime;
    };
    const bool fits = early && early->FileName() == is->filename && !is->iformat &&
                      ff::av_dict_count(is->format_opts.get()) == 0 &&
                      ff::av_dict_count(is->codec_opts.get()) == 0 && !OnBeforeFindStreamInfo &&
                      sameStart(early->StartTime());
    if (!fits) {
        return nullptr;
    }
    FLastRead = ff::av_gettime_relative();
    AVFormatContext* ic =
        early->Take([is] { return is->abort_request != 0; }, player_interrupt_callback, this);
    if (ic) {
        is->earlyDecode = early->TakeDecode();
        is->earlyOpen = std::move(early);
    }
    return ic;
}

// Opens the input itself (without an early open): 0, or the failed open's result.
int TCustomPlayer::OpenInput(TVideoState* is, AVFormatContext*& ic) {
    ic = ff::avformat_alloc_context();
    if (!ic) {
        DoErrLog("Could not allocate context.");
        if (is->open_in_caller_thread) {
            ReadThreadExit(is, -1);
        }
        return -1;
    }
    ic->interrupt_callback.callback = player_interrupt_callback;
    ic->interrupt_callback.opaque = this;
    FLastRead = ff::av_gettime_relative();
    std::string name = ffmpeg_filename(is->filename);
    is->inputFd = OpenNonBlockingInput(is->filename);
    if (is->inputFd >= 0) {
        name = "pipe:" + std::to_string(is->inputFd);
    }
    AVDictionary* formatOpts = is->format_opts.release();
    const int err = ff::avformat_open_input(&ic, name.c_str(), is->iformat, &formatOpts);
    is->format_opts.reset(formatOpts);
    if (err < 0) {
        DoErrLog(print_error(is->filename, err));
        return FailOpen(is);
    }
    const AVDictionaryEntry* left = nullptr;
    while ((left = ff::av_dict_get(is->format_opts.get(), "", left, AV_DICT_IGNORE_SUFFIX))) {
        DoErrLog(Format("Option %s not found, ignored.", left->key), false);
    }
    return 0;
}

bool TCustomPlayer::ProbeStreams(TVideoState* is) {
    AVFormatContext* ic = is->ic;
    const unsigned streams = ic->nb_streams;
    AVDictionary** opts = setup_find_stream_info_opts(ic, is->codec_opts.get());
    FLastRead = ff::av_gettime_relative();
    const int err = ff::avformat_find_stream_info(ic, opts);
    if (opts) {
        for (unsigned i = 0; i < streams; ++i) {
            ff::av_dict_free(&opts[i]);
        }
        ff::av_freep(&opts);
    }
    if (err < 0) {
        DoErrLog(Format("%s: could not find codec parameters", is->filename.c_str()));
        return false;
    }
    return true;
}

void TCustomPlayer::ReadFileFacts(TVideoState* is) {
    AVFormatContext* ic = is->ic;
    if (ic->pb) {
        ic->pb->eof_reached = 0;
        ic->pb->error = 0;
    }
    const bool discontinuous = (ic->iformat->flags & AVFMT_TS_DISCONT) != 0;
    if (is->seek_by_bytes < 0) {
        is->seek_by_bytes = discontinuous && !InputFormatIs(ic, "ogg") ? 1 : 0;
    }
    is->max_frame_duration = discontinuous ? 10.0 : 3600.0;
    is->IsImage2 = InputFormatIs(ic, "image2");
    is->IsDevice =
        InputFormatIs(ic, "vfwcap") || InputFormatIs(ic, "vfwcapture") || InputFormatIs(ic, "dshow");
    if (ic->start_time != AV_NOPTS_VALUE) {
        is->StartTime = ic->start_time;
    }
    is->FileDuration = ic->duration != AV_NOPTS_VALUE ? ic->duration : -1;
    is->grown.inputSize = ic->pb ? ff::avio_size(ic->pb) : -1;
    is->grown.readInputSize = is->grown.inputSize;
    is->realtime = input_is_realtime(ic);
}

// The start position is reached as a seek's target is: the input lands on the key frame at or before it
// (an early open has sought its input there already, and read from its landing), and the decoders drop
// what ends before it. videoStream is the video stream to be played (-1 when none is).
void TCustomPlayer::SeekToStart(TVideoState* is, int videoStream) {
    const int64_t startTime = StartTime();
    if (startTime == AV_NOPTS_VALUE) {
        return;
    }
    AVFormatContext* ic = is->ic;
    const int64_t target = startTime + (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
    if (!(is->earlyOpen && is->earlyOpen->SoughtToStart())) {
        if (SeekInput(ic, std::numeric_limits<int64_t>::min(), target, std::numeric_limits<int64_t>::max(), 0) <
            0) {
            FFLogger().Log(this, llWarning,
                           Format("%s: could not seek to position %0.3f", is->filename.c_str(),
                                  static_cast<double>(target) / AV_TIME_BASE));
            return;
        }
        is->firstPackets = MendSeekLanding(is, videoStream, target);
    }
    is->seek.target = static_cast<double>(target) / 1000000.0;
    // The first run is the one that each queue's start begins, with the serial after the current one.
    is->seek.targetVideoSerial = is->videoq.serial + 1;
    is->seek.targetAudioSerial = is->audioq.serial + 1;
}

// An input whose streams were found may still yield nothing (an MP4 with its index at the end, from a
// server that cannot send it from another place than its start): the open reads the first packet, and a
// read that fails for any other reason than the input's end makes the open fail with that reason. The
// packet goes to its queue first when the file plays.
bool TCustomPlayer::ReadFirstPacket(TVideoState* is) {
    if (!is->firstPackets.empty()) {
        // The start position's landing yielded them.
        return true;
    }
    TEarlyDecode::TPacketPtr packet(ff::av_packet_alloc());
    if (!packet) {
        DoErrLog("Could not allocate packet.");
        return false;
    }
    FLastRead = ff::av_gettime_relative();
    const int err = ff::av_read_frame(is->ic, packet.get());
    if (err >= 0) {
        is->firstPackets.push_back(std::move(packet));
        return true;
    }
    if (err == AVERROR_EOF || err == AVERROR(EAGAIN) || is->abort_request) {
        // The read loop meets the end again; a stop is the open's to report.
        return true;
    }
    if (MediaBehindIndex(is->ic)) {
        DoErrLog(
            Format("%s: cannot be played from this server: the file's index is at its end, and the server "
                   "sends the file only from its start (it does not allow reading from an offset)",
                   is->filename.c_str()));
    } else {
        DoErrLog(print_error(is->filename, err));
    }
    return false;
}

int TCustomPlayer::input_is_realtime(AVFormatContext* s) {
    if (InputFormatIs(s, "rtp") || InputFormatIs(s, "rtsp") || InputFormatIs(s, "sdp")) {
        return 1;
    }
    const std::string url = s->url ? s->url : "";
    return (s->pb && (url.starts_with("rtp:") || url.starts_with("udp:"))) ? 1 : 0;
}

void TCustomPlayer::ChooseStreams(TVideoState* is, int st_index[]) {
    AVFormatContext* ic = is->ic;
    if (!is->settings.disableVideo) {
        st_index[AVMEDIA_TYPE_VIDEO] =
            ff::av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, is->settings.wantedVideoStream, -1, nullptr, 0);
    }
    if (!is->settings.disableAudio) {
        st_index[AVMEDIA_TYPE_AUDIO] = ff::av_find_best_stream(
            ic, AVMEDIA_TYPE_AUDIO, is->settings.wantedAudioStream, st_index[AVMEDIA_TYPE_VIDEO], nullptr, 0);
    }
    if (!is->settings.disableVideo && !is->settings.disableSubtitle) {
        const int related =
            st_index[AVMEDIA_TYPE_AUDIO] >= 0 ? st_index[AVMEDIA_TYPE_AUDIO] : st_index[AVMEDIA_TYPE_VIDEO];
        int sub = ff::av_find_best_stream(ic, AVMEDIA_TYPE_SUBTITLE, is->settings.wantedSubtitleStream,
                                          related, nullptr, 0);
        if (sub >= 0) {
            const AVCodecDescriptor* desc = ff::avcodec_descriptor_get(ic->streams[sub]->codecpar->codec_id);
            if (!desc || !(desc->props & AV_CODEC_PROP_BITMAP_SUB)) {
                sub = -1;
            }
        }
        st_index[AVMEDIA_TYPE_SUBTITLE] = sub;
    }
    for (int type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
        if (st_index[type] < 0) {
            st_index[type] = -1;
        }
    }
}

// The output's default size: the upright picture's height, and the width that its aspect gives at that
// height.
void TCustomPlayer::set_default_window_size(AVFormatContext* ic, AVStream* st) {
    const AVCodecParameters* par = st->codecpar;
    if (par->width == 0 || par->height == 0) {
        return;
    }
    const TPictureOrientation orientation = StreamOrientation(st);
    int width = 0;
    int height = 0;
    UprightSize(orientation, par->width, par->height, width, height);
    AVRational sar = ff::av_guess_sample_aspect_ratio(ic, st, nullptr);
    UprightSampleAspect(orientation, sar.num, sar.den);
    double aspect = sar.num > 0 && sar.den > 0 ? av_q2d(sar) : 1.0;
    aspect *= static_cast<double>(width) / height;
    Fdefault_height = height;
    Fdefault_width = static_cast<int>(std::lrint(height * aspect));
}

// The opened file, handed to the owner.

void TCustomPlayer::PublishFile(TVideoState* is) {
    std::lock_guard lock(publishLock_);
    published_ = is && ownedFile_.get() == is ? ownedFile_ : nullptr;
    FVideoState = published_.get();
}

void TCustomPlayer::DoStreamOpened() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    try {
        FDecoder->SetFileHandle(is ? is->ic : nullptr);
    } catch (const std::exception& e) {
        DoErrLog(e.what(), false);
    }
    // The picture's size is known from here on: the upright picture, whole, as the output shows it. The
    // output sets it again from each overlay it makes, on the play thread, which starts only below.
    int width = 0;
    int height = 0;
    if (UprightVideoSize(is, width, height)) {
        FFrameWidth = width;
        FFrameHeight = height;
    }
    if (settings_.triggerEventInMainThread) {
        MySynchronize([this] { DoFileOpen(); });
    } else {
        DoFileOpen();
    }
    StartPlayThread();
    FTryOpen = false;
}

// The open video stream's pictures as they are shown: upright, so a clip recorded on its side reports
// its sides exchanged. False, with the sizes untouched, without a video stream of positive size.
bool TCustomPlayer::UprightVideoSize(const TVideoState* is, int& AWidth, int& AHeight) const {
    const AVCodecContext* video = is && is->video_stream >= 0 ? is->videoAvctx.get() : nullptr;
    if (!video || video->width <= 0 || video->height <= 0) {
        return false;
    }
    UprightSize(StreamOrientation(is->video_st), video->width, video->height, AWidth, AHeight);
    return true;
}

void TCustomPlayer::DoFileOpen() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (is && OnFileOpen) {
        int width = -1;
        int height = -1;
        UprightVideoSize(is, width, height);
        const int64_t duration = is->IsImage2 ? 0 : is->FileDuration.load();
        try {
            int screenWidth = settings_.screenWidth;
            int screenHeight = settings_.screenHeight;
            OnFileOpen(this, duration, width, height, screenWidth, screenHeight);
            settings_.screenWidth = screenWidth;
            settings_.screenHeight = screenHeight;
        } catch (const std::exception& e) {
            FFLogger().Log(this, llError, std::string("Error occurs OnFileOpen: ") + e.what());
        } catch (...) {
            FFLogger().Log(this, llError, "Error occurs OnFileOpen");
        }
    }
    // Without a size from the owner the output takes the host window's client area.
    if ((settings_.screenWidth < 1 || settings_.screenHeight < 1) && sdlHost_->Embedded()) {
        const HostSize size = sdlHost_->ClientSize();
        settings_.screenWidth = size.Width;
        settings_.screenHeight = size.Height;
    }
}

// A failed open.

// The failure path of do_open_stream: on the caller's thread it runs the read thread's exit itself; on
// the read thread, that thread runs it.
int TCustomPlayer::FailOpen(TVideoState* is) {
    if (is->open_in_caller_thread) {
        ReadThreadExit(is, -1);
    }
    return -1;
}

// Told by the read thread's exit of an open that failed.
void TCustomPlayer::DoOpenFailed() {
    if (OnOpenFailed) {
        try {
            OnOpenFailed(this);
        } catch (const std::exception& e) {
            FFLogger().Log(this, llError, std::string("Error occurs OnOpenFailed: ") + e.what());
        }
    }
    FTryOpen = false;
}

// Closes and frees what stream_open made, unless a close has taken the record already.
void TCustomPlayer::DoReleaseResourceOnFailed(TVideoState* is) {
    std::shared_ptr<TVideoState> state;
    {
        std::lock_guard lock(exitLock_);
        if (ownedFile_.get() != is) {
            return;
        }
        state = std::move(ownedFile_);
        PublishFile(nullptr);
    }
    stream_close(is);
    FVideoStateCB = nullptr;
}
