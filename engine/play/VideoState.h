// The state of one open file, shared by every engine thread that works on it: the read thread, the
// decoder threads, the audio callback, the play loop and the player's own methods.
//
// A field that more than one thread touches is atomic, or guarded by the lock named beside it. The
// record owns its threads: they are joined (by the file's close) before the record is freed.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/FFBaseComponent.h"
#include "engine/base/LockOrder.h"
#include "engine/play/Clock.h"
#include "engine/play/EarlyOpen.h"
#include "engine/play/PacketQueue.h"
#include "engine/play/PlayerSettings.h"
#include "engine/play/VideoPicture.h"
#include "engine/tools/DisplayScaler.h"
#include "platform/Thread.h"

extern "C" {
#include <libavutil/samplefmt.h>
}

struct AVCodecContext;
struct AVDictionary;
struct AVFilterContext;
struct AVFilterGraph;
struct AVFormatContext;
struct AVInputFormat;
struct AVStream;
struct SwsContext;
class TCustomPlayer;

// The per-file record's wanted master clock; ordinals equal Tav_sync_type's.
enum _Tav_sync_type : int32_t {
    AV_SYNC_AUDIO_MASTER = 0,
    AV_SYNC_VIDEO_MASTER = 1,
    AV_SYNC_EXTERNAL_CLOCK = 2
};

struct TAudioParams {
    int freq = 0;
    int channels = 0;
    int64_t channel_layout = 0;  // FFmpeg channel mask, 0 = unknown
    AVSampleFormat fmt = AV_SAMPLE_FMT_NONE;
    int frame_size = 0;  // bytes of one sample in all channels
    int bytes_per_sec = 0;
};

// A thread of one file that runs one routine; joined by whoever frees it.
class TFileThread : public platform::TThread {
public:
    TFileThread(std::string AName, std::function<void()> routine);
    ~TFileThread() override;

protected:
    void Execute() override;

private:
    std::function<void()> routine_;
};

// Frees an option dictionary through the bound entry point.
struct TDictionaryDeleter {
    void operator()(AVDictionary* dict) const;
};
using TDictionaryPtr = std::unique_ptr<AVDictionary, TDictionaryDeleter>;

// Frees a decoder context through the bound entry point.
struct TCodecContextDeleter {
    void operator()(AVCodecContext* ctx) const;
};
using TCodecContextPtr = std::unique_ptr<AVCodecContext, TCodecContextDeleter>;

// Closes an input through the bound entry point.
struct TInputDeleter {
    void operator()(AVFormatContext* input) const;
};
using TInputPtr = std::unique_ptr<AVFormatContext, TInputDeleter>;

// The audio pipeline's data of one file (engine/play/FFPlayAudio.h), opaque to the record: its device
// closer and its deleter are defined with the pipeline. Freeing it closes the audio device too.
struct TAudioState;
struct TAudioStateDeleter {
    void operator()(TAudioState* state) const;
};
// Closes the state's audio device when it is open; null is allowed.
void CloseAudioDevice(TAudioState* state);

// The reading of a file that grows while it plays (a recording): the read thread's alone.
struct TGrownRead {
    // The input's size in bytes as last seen (-1 when it has none, as a pipe), and when it was last seen to
    // grow (AV_NOPTS_VALUE: never): a file that grows while it plays is still being written.
    int64_t inputSize = -1;
    int64_t inputGrewAt = AV_NOPTS_VALUE;
    // The file opened again, which the reading goes on from once the input's own reader met its end short
    // of the end of a file that had grown (an MP4 reader takes in only the fragments there at its open).
    // Its streams are the file's input's, which stay the file's (null until then).
    TInputPtr input;
    // The file's size when the input read from was opened (-1: unknown).
    int64_t readInputSize = -1;
    // The file's size when the reading last met its end (-1 since a packet was read).
    int64_t endMetAtSize = -1;
    // The decoding time of the last packet read of each stream (AV_NOPTS_VALUE: none since the open or
    // the last seek), and, once the file was opened again, those up to which each stream's packets were
    // read already: skipped (empty: none).
    std::vector<int64_t> readDts;
    std::vector<int64_t> readAfterDts;
    // The file's size that the file opened again is read up to: a packet that ends past it may have been
    // cut short by a writer in the middle of a fragment, and is read again from the next opening (-1: all).
    int64_t readUpToByte = -1;
    // The file's size when opening it again failed (-1: never).
    int64_t openFailedAtSize = -1;
};

// A seek: its request, its target and its progress. The requester writes flags, pos and rel, then raises
// req; the read thread reads them once it sees req. Every other field is atomic, handed between the
// requester, the read thread, the decoders and the play thread.
struct TSeekRequest {
    std::atomic<int> req{0};
    int flags = 0;
    int64_t pos = 0;
    int64_t rel = 0;
    // Where the last seek by time asked to be, in seconds of the streams' time, and the queue serials of
    // the run it started: a decoder drops that run's frames that end before it, since the demuxer lands
    // on the key frame at or before the target. A serial is -1 once its stream has reached the target.
    std::atomic<double> target{NAN};
    // A frame's end and the target, both in seconds, may differ by a rounding where they are one time.
    static constexpr double kTargetRounding = 1e-7;
    std::atomic<int> targetVideoSerial{-1};
    std::atomic<int> targetAudioSerial{-1};
    // The seek was asked while the file was paused: the decoders and the play loop run on until its
    // picture is shown (1, then 2 once the video decoder has it).
    std::atomic<int> paused{0};
    // The read thread has sought (done), and the video decoder has met the seek's flush since (flushed).
    std::atomic<int> done{0};
    std::atomic<int> flushed{0};
};

// The picture queue: the video decoder fills the slot at windex, the play thread shows the one at rindex.
// mutex guards size, the slots' overlay hand-over (allocated, abort_allocate) and the facts of the picture
// shown last; the indexes are atomic.
struct TPictureQueue {
    TOrderedMutex mutex{TLockRank::PictureQueue, "pictq.mutex"};
    std::condition_variable_any cond;
    TVideoPicture queue[VIDEO_PICTURE_QUEUE_SIZE];
    int size = 0;
    std::atomic<int> windex{0};
    std::atomic<int> rindex{0};
    std::atomic<int> cindex{-1};  // the slot shown last; -1 before the first picture
    std::atomic<int> totalSize{0};
    // The picture shown last: its time, and the master clock's value at the moment the refresh had it
    // due. Their difference is how far the pictures are from the master clock, whatever the play
    // thread's own lateness. shownCount counts the pictures shown.
    double shownPts = NAN;
    double shownMasterAtDue = NAN;
    int shownCount = 0;
};

// The subpicture queue: the subtitle thread fills the slot at windex, the play thread reads the one at
// rindex. mutex guards size; the indexes are atomic.
struct TSubpictureQueue {
    TOrderedMutex mutex{TLockRank::SubpictureQueue, "subpq.mutex"};
    std::condition_variable_any cond;
    TSubPicture queue[SUBPICTURE_QUEUE_SIZE];
    int size = 0;
    std::atomic<int> windex{0};  // subtitle thread
    std::atomic<int> rindex{0};  // play thread
};

// The filter graphs. commandLock is held by the thread that runs a filter graph while it feeds, drains or
// rebuilds it, and by the owner's filter commands: a graph's command queue is not safe against the graph
// running. The graphs' pointers are atomic for the threads that only look whether there is one.
struct TFilterGraphs {
    TOrderedMutex commandLock{TLockRank::FilterGraph, "filters.commandLock"};
    std::atomic<AVFilterGraph*> FilterGraph{nullptr};
    std::atomic<AVFilterContext*> in_video_filter{nullptr};
    std::atomic<AVFilterContext*> out_video_filter{nullptr};
    std::atomic<AVFilterGraph*> agraph{nullptr};
};

// The output area and the audio views: the play thread's alone (the sample ring itself belongs to the
// audio pipeline), but for overlayScaler.
struct TDisplayArea {
    int width = 0;
    int height = 0;
    int xleft = 0;
    int ytop = 0;
    double last_vis_time = 0.0;
    TDisplayRect last_display_rect;
    // Converts and scales the shown picture into the output surface (freed by the file's close).
    TDisplayScaler scaler;
    // Takes a slot's 4:2:2 or 4:4:4 picture into its 4:2:0 overlay (play thread, or the owner under the
    // data lock; freed by the file's close).
    TSwsPtr overlayScaler;
    int last_i_start = 0;
    RDFTContext* rdft = nullptr;  // freed by the file's close
    int rdft_bits = 0;
    float* rdft_data = nullptr;  // freed by the file's close
    int xpos = 0;
};

// The audio callback's (SDL's audio thread): the audio clock, the sync's drift and the formats, set up by
// the audio open before the device starts; tgt, the device's format, is only read once the device runs.
struct TAudioOutput {
    double clock = NAN;
    int clockSerial = -1;
    double diffCum = 0.0;
    double diffAvgCoef = 0.0;
    double diffThreshold = 0.0;
    int diffAvgCount = 0;
    int hwBufSize = 0;
    unsigned bufSize = 0;
    int bufIndex = 0;
    int lastSerial = -1;
    TAudioParams src;
    TAudioParams filterSrc;
    TAudioParams tgt;
};

// A clean start, at the open and after each seek: with sound and pictures the sound stays silent (the
// device plays on) until the first picture is shown, at once when decoded; then the sound starts, and the
// pictures after that one wait until their sound is heard (awaitsSound), so that no picture is late at the
// start. The facts of the last start are GetSystemTime() and stream seconds, NaN until then (soundJoined:
// the first picture shown with its sound heard, the start's second).
// holdMutex keeps a hold and a release whole (with the device's pause); awaitsSound and awaitSince are the
// play thread's alone; every other field is atomic.
struct TStartJoin {
    TOrderedMutex holdMutex{TLockRank::StartHold, "start.holdMutex"};
    std::atomic<int> held{0};
    std::atomic<double> heldSince{NAN};
    // The time of the first picture of the current start, once decoded (NaN before); and whether the
    // sound's next block waits for the pictures to reach it (sound that joins late): the pictures then
    // do not wait for the sound.
    std::atomic<double> picturePts{NAN};
    std::atomic<bool> soundWaitsForPictures{false};
    bool awaitsSound = false;
    double awaitSince = NAN;
    std::atomic<double> firstPictureTime{NAN};
    std::atomic<double> firstPicturePts{NAN};
    std::atomic<double> firstSoundTime{NAN};
    std::atomic<double> firstSoundPts{NAN};
    std::atomic<double> soundJoinedTime{NAN};
    std::atomic<double> soundJoinedPts{NAN};
};

struct TVideoState {
    TVideoState() = default;
    // Joins any thread still running before the members it uses go.
    ~TVideoState();
    // Closes the audio device and frees the audio state; the audio queue must be aborted first.
    void CloseAudio();
    // Aborts the video packet queue and wakes the video decoder where it waits for room in the picture
    // queue (that wait has no time limit: it ends on a picture taken or on this).
    void AbortVideo();
    // Aborts the subtitle packet queue and wakes the subtitle decoder where it sleeps through a pause.
    void AbortSubtitles();
    // Wakes SDL's audio thread and the decoders where they sleep through a pause: after a resume, a step,
    // a seek while paused or the abort of a queue.
    void WakeSound();
    // The decoder threads sleep here while the file is paused and they have nothing to do for a seek or
    // the open (until awake() holds; the bound only limits a wake that was missed).
    template <typename TAwake>
    void SleepWhilePaused(TAwake awake) {
        std::unique_lock lock(soundPauseMutex);
        soundPauseCond.wait_for(lock, kPausedDecoderSleep, awake);
    }
    static constexpr std::chrono::seconds kPausedDecoderSleep{2};
    TVideoState(const TVideoState&) = delete;
    TVideoState& operator=(const TVideoState&) = delete;

    // The file's threads: started by the open and the stream opens, joined by the close before anything
    // else here goes.
    std::unique_ptr<TFileThread> read_tid;
    std::unique_ptr<TFileThread> video_tid;
    std::unique_ptr<TFileThread> subtitle_tid;

    // Set by the open (stream_open and the read side's open) before the file counts as opened; only read
    // afterwards, by any thread.
    TCustomPlayer* Owner = nullptr;
    std::string filename;                    // the name given to stream_open
    const AVInputFormat* iformat = nullptr;  // forced by the caller; null = probe
    AVFormatContext* ic = nullptr;
    int realtime = 0;
    double max_frame_duration = 3600.0;
    int64_t StartTime = 0;      // microseconds; 0 when the input has none
    // Microseconds; -1 when unknown. The play thread lengthens it while a file that is still being
    // written plays past it.
    std::atomic<int64_t> FileDuration{-1};
    // Microseconds from the start, as positions are: the end of the furthest sound or picture packet read.
    // A file that grows while it plays is as long as what has been read of it, however far a clock runs on.
    std::atomic<int64_t> readEnd{AV_NOPTS_VALUE};
    int IsImage2 = 0;
    int IsDevice = 0;
    int wait_for_stream_opened = 0;
    int open_in_caller_thread = 0;
    // Read settings of this file: the player's values at open, resolved when automatic (-1).
    int seek_by_bytes = -1;
    // The player's per-open settings at open, set before any thread of the file starts.
    TFileSettings settings;
    // The player's options at open, so that the owner may set options for the next open meanwhile.
    TDictionaryPtr format_opts;
    TDictionaryPtr codec_opts;
    // The descriptor of an input opened without blocking (a FIFO, a device), read by FFmpeg as a pipe;
    // -1 for every other input. Closed after the input is.
    int inputFd = -1;
    void CloseInputFd();
    // The early open whose input this file took: the input's I/O calls its interrupt callback until
    // the input is closed.
    std::unique_ptr<TEarlyOpen> earlyOpen;
    // What that early open decoded ahead, taken with its input. The read thread hands its packets on
    // before it reads; a video decoder open adopts its decoder (earlyDecoderAdopted) and moves its
    // pictures to earlyFrames, which the video decoder thread shows before any it decodes.
    TEarlyDecode earlyDecode;
    bool earlyDecoderAdopted = false;
    // The packets the open read, in order: those read from the start position's landing, or the one read
    // to make sure that the input yields one. The read thread queues them first, after those of an early
    // open.
    std::deque<TEarlyDecode::TPacketPtr> firstPackets;
    std::deque<TEarlyDecode::TFramePtr> earlyFrames;

    // The streams, written by the stream opens and closes: on the read side at the open, and by the
    // owner's stream change under the player's data lock. The indexes and streams are atomic for the
    // threads that read them meanwhile.
    std::atomic<int> audio_stream{-1};
    std::atomic<AVStream*> audio_st{nullptr};
    TCodecContextPtr audioAvctx;
    std::atomic<int> video_stream{-1};
    std::atomic<AVStream*> video_st{nullptr};
    TCodecContextPtr videoAvctx;
    double frame_delay = 0.0;  // one frame of the video stream, seconds
    std::atomic<int> subtitle_stream{-1};
    std::atomic<AVStream*> subtitle_st{nullptr};
    TCodecContextPtr subtitleAvctx;
    int last_video_stream = -1;
    int last_audio_stream = -1;
    int last_subtitle_stream = -1;

    // The packet queues and the clocks: each under its own lock.
    TPacketQueue audioq;
    TPacketQueue videoq;
    TPacketQueue subtitleq;
    TClock audclk;
    TClock vidclk;
    TClock extclk;

    // Read thread only.
    int last_paused = 0;
    int IOEOFLog = 0;
    int IOERRLog = 0;
    int eof = 0;  // the read thread's end-of-input mark
    // A packet of the video stream was seen with a key-frame mark: a seek's landing can be told from them.
    bool videoKeyMarks = false;
    TGrownRead grown;

    // The last seek asked for, and how far it has got.
    TSeekRequest seek;
    // Wakes the read thread: a seek, a flush, the close, and every packet a decoder takes (the queues
    // may have room again). A read thread that found the queues full waits on it alone.
    TWakeSignal continue_read_thread;

    // SDL 1.2 asks for sound with its device paused too (it writes silence every period), so while the
    // file is paused the audio callback sleeps on this instead, as the decoders do. A leaf lock: nothing
    // is taken under it.
    std::mutex soundPauseMutex;
    std::condition_variable soundPauseCond;

    // The picture and subpicture queues, each under its own lock, and the filter graphs.
    TPictureQueue pictq;
    TSubpictureQueue subpq;
    TFilterGraphs filters;

    // Video decoder thread only.
    TSwsPtr img_convert_ctx;  // freed by the file's close
    std::atomic<double> frame_last_returned_time{0.0};
    std::atomic<double> frame_last_filter_delay{0.0};
    std::atomic<int> frame_drops_early{0};

    // The play thread's output, the audio callback's clock and formats.
    TDisplayArea display;
    TAudioOutput audioOut;

    // The start of the playback, at the open and after each seek, and the sound's join.
    TStartJoin start;
    // The audio callback sets the audio clock from when its sound is heard, measured (SoundLatency.h).
    std::atomic<bool> audioClockHeard{false};
    // The play loop repaints the waves view at its own pace: the sound need not wake it.
    std::atomic<bool> wavesPaceLoop{false};

    // Atomic, any thread: requests, states and facts that the threads hand each other.
    std::atomic<int> abort_request{0};
    // The file's stop was asked for (by the owner, a handler, the play-time limit or an error): the play
    // loop ends this file; set once.
    std::atomic<int> stopReq{0};
    std::atomic<int> no_background{0};
    std::atomic<int> force_refresh{0};
    // The decoder has drained: the play thread looks for the file's end at its next pass, paused or not,
    // without drawing the picture on screen again.
    std::atomic<bool> endCheckDue{false};
    std::atomic<int> paused{0};
    std::atomic<int> step{0};
    std::atomic<int> queue_attachments_req{0};
    std::atomic<int> read_pause_return{0};
    std::atomic<int> flush_req{0};
    std::atomic<int> open_paused{0};
    std::atomic<int> audio_finished{0};
    std::atomic<int> video_finished{0};
    std::atomic<int> audio_frame_available{0};
    std::atomic<int> show_mode{SHOW_MODE_AUTO};
    std::atomic<double> frame_timer{0.0};
    std::atomic<int> frame_drops_late{0};
    std::atomic<int64_t> video_current_pos{-1};
    std::atomic<int> av_sync_type{AV_SYNC_AUDIO_MASTER};
    // The effective master clock, chosen at the first request and kept until the setting changes.
    std::atomic<int> master_sync_type{AV_SYNC_AUDIO_MASTER};
    std::atomic<int> av_sync_type_ok{0};
    // 0 opening, 1 opened, -1 failed and being cleaned up, -2 failed and cleaned up.
    std::atomic<int> FileOpened{0};
    std::atomic<int64_t> AudioDuration{-1};
    // The end of the current run was reported; each picture queued and each block of sound decoded
    // clears it, so that a seek back from the end reports the end again.
    std::atomic<int> EndEventDone{0};
    std::atomic<int> lastPositionSerial{0};  // the packet run of the last reported position
    std::atomic<int> ReachEOF{0};
    std::atomic<int> Reading{0};
    std::atomic<int> infinite_buffer{-1};

    // While the audio stream is open. Kept last so that it goes first: the device stops before anything
    // that its callback reads is freed.
    std::unique_ptr<TAudioState, TAudioStateDeleter> audio;
};

// The effective master clock of the file.
int master_sync_kind(TVideoState* is);
double master_clock_value(TVideoState* is);
double MasterClockValueAt(TVideoState* is, double time);
// Steers the external clock's speed by how full the queues are (real-time inputs).
void adjust_external_clock_speed(TVideoState* is);
