// The engine's player component: plays one file at a time into a window that its owner gives it, and
// reports to its owner through events.
//
// Open and Stop run on the owner's (main) thread and pump pending synchronised calls while they wait,
// so that handlers run nested inside them. Every thread of a file is joined before its state is freed.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/base/FFBaseComponent.h"
#include "engine/base/LockOrder.h"
#include "engine/base/Myutils.h"
#include "engine/play/EarlyOpen.h"
#include "engine/play/PlayEvent.h"
#include "engine/play/PlayThread.h"
#include "engine/play/PlaybackSettings.h"
#include "engine/play/PlayerSettings.h"
#include "engine/play/SDLHost.h"
#include "engine/play/VideoState.h"
#include "engine/tools/FFDecoder.h"
#include "engine/tools/FormatConverter.h"
#include "platform/Event.h"
#include "platform/Mutex.h"

struct AVFilterGraph;
struct AVFormatContext;
struct AVInputFormat;
struct AVPacket;
struct AVFrame;
struct TVideoDecoderState;
struct TPictureOrientation;
class TFFOptions;
class TSDLLoader;
class TScreenFill;
struct TSDLEntries;

class TCustomPlayer : public TFFBaseComponent, public TPlayLoopOwner {
public:
    TCustomPlayer();
    ~TCustomPlayer() override;
    TCustomPlayer(const TCustomPlayer&) = delete;
    TCustomPlayer& operator=(const TCustomPlayer&) = delete;

    // Libraries.
    bool AVLibLoaded();
    bool LoadAVLib(const TPathFileName& APath, bool AAutoLoadSDL = true);
    void UnloadAVLib();
    bool SDLLibLoaded();
    bool LoadSDLLib(const TPathFileName& APath, const TPathFileName& AFile);
    void UnloadSDLLib();

    // Opening and stopping.
    bool Open(const TPathFileName& AFileName, void* AScreenHandle = nullptr, bool APaused = false);
    void TryOpen(const TPathFileName& AFileName, void* AScreenHandle = nullptr, bool APaused = false);
    void Stop(bool AWaitForStop = true);
    // An open of a file started before the player existed; the next open of that same file takes its
    // input when it asks for nothing more than a plain open, and drops it otherwise.
    void SetEarlyOpen(std::unique_ptr<TEarlyOpen> earlyOpen);

    // Control operations.
    void Pause();
    void Resume();
    void TogglePause();
    void ToggleAudioDisplay();
    void StepToNextFrame();
    void Seek(const int64_t& APTS, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
    void Seek(const double& ADelta, TSeekFlags ASeekFlags = {}, bool AWaitForSeekEnd = false);
    void FlushQueue();
    bool SendVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                int flags);
    bool SendAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                int flags);
    bool QueueVideoFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                 int flags, double pts);
    bool QueueAudioFilterCommand(const std::string& target, const std::string& cmd, const std::string& arg,
                                 int flags, double pts);
    bool opt_default(const std::string& opt, const std::string& arg);
    bool DefaultOptions(const std::string& AOptions);
    // The picture shown last, as a bitmap that the player owns (the next call overwrites it); APTS gets
    // its time in microseconds, -1 without a picture.
    TBitmap& CurrentFrame();
    TBitmap& CurrentFrame(int64_t& APTS);
    // Bits per pixel of the bitmaps of CurrentFrame and of the video hook.
    int VideoHookBitsPixel() const;
    void SetVideoHookBitsPixel(int AValue);

    // The host window.
    // The owner's window moved or changed size: the output follows it (while a file is open).
    void UpdateScreenPosition();
    // A rectangle in host-window pixels as picture pixels, through where the picture was drawn; all zero
    // without a file.
    TRect DisplayToActualRect(const TRect& ADisplayRect);

    // Properties the owner reads.
    std::string LastErrMsg() const;
    const TPathFileName& FileName() const { return fileName_; }
    void* ScreenHandle() const { return FScreenHandle; }
    AVFormatContext* GetAVFormatContext() const { return FAVFormatContext; }
    TCustomDecoder* Decoder() const { return FDecoder.get(); }
    TPlayState PlayState() const { return FState; }
    bool Paused() const;
    bool Seeking() const { return FSeeking; }
    int QueueSize() const;
    int64_t CurrentPTS() const { return FCurrentPTS; }
    int FrameWidth() const { return FFrameWidth; }
    int FrameHeight() const { return FFrameHeight; }
    // The output size that the open file's pictures ask for (640 x 480 until a file says otherwise).
    int DefaultWidth() const { return Fdefault_width; }
    int DefaultHeight() const { return Fdefault_height; }

    // Stream choice while a file plays.
    int AudioStreamIndex() const;
    int VideoStreamIndex() const;
    int SubtitleStreamIndex() const;
    void SetAudioStreamIndex(int AValue);
    void SetVideoStreamIndex(int AValue);
    void SetSubtitleStreamIndex(int AValue);

    // Properties with behaviour on write.
    float AspectRatio() const { return aspectRatio_; }
    void SetAspectRatio(float AValue);
    std::string ForceFormat() const;
    void SetForceFormat(const std::string& AValue);
    uint32_t BackColor() const { return backColor_; }
    void SetBackColor(uint32_t AValue);
    double PlaybackSpeed() const { return playbackSpeed_; }
    void SetPlaybackSpeed(double AValue);
    Tav_sync_type SyncType() const { return avSyncType_; }
    void SetSyncType(Tav_sync_type AValue);
    // The same setting as SyncType.
    Tav_sync_type av_sync_type() const { return SyncType(); }
    void SetAvSyncType(Tav_sync_type AValue) { SetSyncType(AValue); }
    TShowMode ShowMode() const { return showMode_; }
    void SetShowMode(TShowMode AValue);
    int64_t StartTime() const { return playbackSettings_.StartTime(); }
    void SetStartTime(int64_t AValue);
    // The same setting as StartTime, written without the seek.
    int64_t start_time() const { return StartTime(); }
    void SetStartTimeWithoutSeek(int64_t AValue) { playbackSettings_.ChangeStartTime(AValue); }
    // Decoders forced by name (empty: the stream's own), for the next open; put back by a playback's end.
    std::string audio_codec_name() const { return playbackSettings_.CodecName(AVMEDIA_TYPE_AUDIO); }
    void SetAudioCodecName(std::string AValue) {
        playbackSettings_.SetCodecName(AVMEDIA_TYPE_AUDIO, std::move(AValue));
    }
    std::string video_codec_name() const { return playbackSettings_.CodecName(AVMEDIA_TYPE_VIDEO); }
    void SetVideoCodecName(std::string AValue) {
        playbackSettings_.SetCodecName(AVMEDIA_TYPE_VIDEO, std::move(AValue));
    }
    std::string subtitle_codec_name() const { return playbackSettings_.CodecName(AVMEDIA_TYPE_SUBTITLE); }
    void SetSubtitleCodecName(std::string AValue) {
        playbackSettings_.SetCodecName(AVMEDIA_TYPE_SUBTITLE, std::move(AValue));
    }

    // Properties that only store their value: each is one line of the table of the player's settings
    // (STREVIO_PLAYER_SETTINGS, engine/play/PlayerSettings.h), which names its getter and setter, gives its
    // default and says whether a change acts at once (Live) or from the next open (Open, File). Write them
    // on the owner's thread.
    STREVIO_PLAYER_SETTINGS(STREVIO_SETTING_ACCESSORS)

    // Events.
    TFileOpenEvent OnFileOpen;
    TNotifyEvent OnOpenFailed;
    TPositionEvent OnPosition;
    TPlayStateEvent OnState;
    TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo;
    TVideoHookEvent OnVideoHook;
    TFrameHookEvent OnFrameHook;
    TAudioHookEvent OnAudioHook;

private:
    // The engine's own units that are not members (the audio pipeline's routines) and the engine's tests
    // reach the few internals they need through it (engine/play/FFPlayPipeline.h).
    friend class TPlayerPipeline;

    // The pipeline, grouped by the unit that defines each routine. Every routine that takes the file's
    // record (is) runs on a thread of that file or on the owner's thread under the data lock.

    // FFPlay.cpp: the stop protocol, the per-file exit, the error path.
    // The common error path: logs at error level and, with setLastError, keeps the text.
    void DoErrLog(const std::string& AMsg, bool setLastError = true);
    // Sets PlayState and reports it.
    void DoState(TPlayState state) override;
    // Asks the play thread to close the file `is`: the request is the file's own (its stopReq), which
    // the play loop looks at on every pass, so that it is neither lost nor taken by another file. The
    // first request ends the file's playback for the owner (EndPlayback); forOpen: it is the stop that an
    // open makes of the file before it.
    void PushQuitEvent(TVideoState* is, bool forOpen = false);
    void PushAspectEvent(void* data);
    // Puts back what belongs to a playback, once it has ended for the owner: the wanted streams, and,
    // unless the next file's open ended it, the settings the owner made for it. Runs on the thread that
    // ended the playback, before it reports anything more, so that whatever the owner sets afterwards is
    // kept for the next open.
    void EndPlayback(bool forOpen);
    // The per-file exit: closes the file's threads and resources, then resets the file's state.
    void do_exit() override;
    // Resets what describes the open file: state, positions, picture size, the seek.
    void ResetFlags();
    void StopFile(bool AWaitForStop, bool forOpen);
    // Waits for the play thread of a file that is ending (unpublished, not yet closed); false on the play
    // thread itself.
    bool WaitForEndingFile();
    void WaitForStop();
    bool WaitStopEvent(unsigned timeoutMs);
    void DoSDLQuit();
    void StartPlayThread();
    void JoinPlayThread();
    void ReapRetiredEventThreads();
    // Closes and frees the held record, if any; true when there was one.
    bool ReleaseState();
    // The open file's record for an owner's call, kept alive until the call lets it go; null without a
    // published file.
    std::shared_ptr<TVideoState> HeldFile() const;
    // Takes the data lock in slices, pumping the main thread's calls between them; false (logged) when
    // the bound passes.
    bool LockDataPumping(const char* what);
    // An owner's call that uses the file's input, streams or filter graphs: holds the record and the
    // data lock, under which the file's close cannot run. Empty when no file is open or the lock was not
    // had in time.
    class TFileCall {
    public:
        TFileCall(TCustomPlayer& player, const char* what);
        ~TFileCall();
        TFileCall(const TFileCall&) = delete;
        TFileCall& operator=(const TFileCall&) = delete;
        TVideoState* get() const { return file_.get(); }
        explicit operator bool() const { return file_ != nullptr; }
        TVideoState* operator->() const { return file_.get(); }

    private:
        TCustomPlayer& player_;
        bool locked_ = false;
        std::shared_ptr<TVideoState> file_;
    };
    void SetLastErrMsg(const std::string& AMsg);
    void InitOptions();
    void SleepPumping(unsigned milliseconds);
    // Waits until done() holds, running the main thread's queued calls and events meanwhile when called
    // there. The thread that makes done() true wakes the wait (platform::WakeMainThread).
    void WaitPumpingUntil(const std::function<bool()>& done);
    void stream_close(TVideoState* is);
    // The open file's state; null without one.
    TVideoState* VideoState() const { return FVideoState; }
    // The host window and SDL inside it.
    TSDLHost& SDLHost() { return *sdlHost_; }

    // FFPlayControl.cpp: what the control operations share.
    bool SendFilterCommand(AVFilterGraph* graph, const std::string& target, const std::string& cmd,
                           const std::string& arg, int flags);
    bool QueueFilterCommand(AVFilterGraph* graph, const std::string& target, const std::string& cmd,
                            const std::string& arg, int flags, double pts);
    void ConvertShownPicture(TVideoState* is, int64_t& APTS);

    // FFPlayOpen.cpp: opening a file, in the order it runs, from the owner's open to the published file,
    // and the failed open.
    bool DoOpen(const TPathFileName& AFileName, void* AScreenHandle, bool APaused, bool wait);
    void ReleaseFailedOpen(bool forOpen);
    bool DoSDLInit(void* AScreenHandle);
    bool stream_open(const TPathFileName& AFileName, const AVInputFormat* AFormat, bool APaused, bool wait);
    int do_open_stream(TVideoState* is);
    int AttachInput(TVideoState* is, bool& probed);
    bool CallBeforeFindStreamInfo(TVideoState* is);
    bool OpenStreams(TVideoState* is, const int st_index[]);
    int FinishOpen(TVideoState* is);
    // The early open's probed input when it fits this file's open; null otherwise (the early open is
    // dropped either way).
    AVFormatContext* TakeEarlyInput(TVideoState* is);
    int OpenInput(TVideoState* is, AVFormatContext*& ic);
    bool ProbeStreams(TVideoState* is);
    void ReadFileFacts(TVideoState* is);
    void SeekToStart(TVideoState* is, int videoStream);
    bool ReadFirstPacket(TVideoState* is);
    static int input_is_realtime(AVFormatContext* s);
    void ChooseStreams(TVideoState* is, int st_index[]);
    void set_default_window_size(AVFormatContext* ic, AVStream* st);
    // Makes the held record the open file that owners' calls reach (null: none).
    void PublishFile(TVideoState* is);
    void DoStreamOpened();
    bool UprightVideoSize(const TVideoState* is, int& AWidth, int& AHeight) const;
    void DoFileOpen();
    int FailOpen(TVideoState* is);
    bool LockExitUnlessClosing(TVideoState* is, std::unique_lock<TOrderedMutex>& lock);
    void DoOpenFailed();
    void DoReleaseResourceOnFailed(TVideoState* is);

    // FFPlayRead.cpp: the read thread.
    // The FFmpeg I/O interrupt callback of every input the player opens.
    static int player_interrupt_callback(void* opaque);
    void do_read_thread(TVideoState* is);
    int ReadLoopPass(TVideoState* is, AVPacket* pkt);
    int SeekInput(AVFormatContext* ic, int64_t minTs, int64_t target, int64_t maxTs, int flags);
    std::deque<TEarlyDecode::TPacketPtr> MendSeekLanding(TVideoState* is, int videoStream, int64_t target);
    void DoSeekRequest(TVideoState* is);
    void DoFlushRequest(TVideoState* is);
    void RestartQueues(TVideoState* is);
    void SetSeekTarget(TVideoState* is);
    int QueueAttachments(TVideoState* is);
    bool QueuesAreFull(TVideoState* is);
    void QueueEndOfStream(TVideoState* is);
    bool InputStillGrowing(TVideoState* is);
    void ReadOnGrownFile(TVideoState* is);
    TInputPtr OpenGrownFile(TVideoState* is);
    static bool ReadAlready(const TVideoState* is, const AVPacket* pkt);
    void LogEndOfFile(TVideoState* is);
    bool HandleReadError(TVideoState* is, int ret);
    void RoutePacket(TVideoState* is, AVPacket* pkt);
    void ReadThreadExit(TVideoState* is, int result);
    void WaitContinueRead(TVideoState* is, int milliseconds);
    void WaitForRoom(TVideoState* is);
    void HandOnEarlyPackets(TVideoState* is);
    void stream_seek(TVideoState* is, int64_t pos, int64_t rel, TSeekFlags flags, bool wait);
    void stream_toggle_pause(TVideoState* is);

    // FFPlayStreams.cpp: the decoder of one stream, and switching streams.
    int stream_component_open(TVideoState* is, int stream_index);
    int OpenDecoder(TVideoState* is, AVStream* st, const AVCodec* codec, TCodecContextPtr& avctx);
    TCodecContextPtr AdoptEarlyDecoder(TVideoState* is, int stream_index, const AVCodec* codec);
    void stream_component_close(TVideoState* is, int stream_index);
    bool stream_change_channel(TVideoState* is, int codecType, int stream_index);
    void stream_cycle_channel(TVideoState* is, int codecType);
    int OpenAudioStream(TVideoState* is, TCodecContextPtr avctx, AVStream* st, int stream_index);
    void OpenVideoStream(TVideoState* is, TCodecContextPtr avctx, AVStream* st, int stream_index);

    // FFPlayVideo.cpp: the video decoder thread and the picture queue.
    void alloc_picture() override;
    void StartVideoThread(TVideoState* is);
    void do_video_thread(TVideoState* is);
    void AfterVideoFrame(TVideoState* is);
    void MarkFirstPictureAfterSeek(TVideoState* is);
    int get_video_frame(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, AVPacket* pkt, int& serial);
    int FinishVideoFrame(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial);
    bool DropEarly(TVideoState* is, const AVFrame* frame, int serial);
    bool DropBeforeSeekTarget(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial);
    int FilterAndQueue(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial);
    int configure_video_filters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters,
                                AVFrame* frame);
    int InsertUprightFilters(AVFilterGraph* graph, const TPictureOrientation& orientation,
                             AVFilterContext*& chainEnd);
    AVFrame* deinterlace_picture(TVideoDecoderState& d, AVFrame* frame);
    AVFrame* UprightPicture(TVideoDecoderState& d, AVFrame* frame);
    int queue_picture(TVideoState* is, TVideoDecoderState& d, AVFrame* src_frame, double pts, double duration,
                      int64_t pos, int serial);
    bool RequestOverlay(TVideoState* is, TVideoPicture* vp, int width, int height);
    // hookPts: the time the picture hooks are given.
    int FillOverlay(TVideoState* is, TVideoPicture* vp, AVFrame* src_frame, double hookPts);
    bool KeepFrameReference(TVideoState* is, TVideoPicture* vp, AVFrame* src_frame);
    double VideoHookTime(TVideoState* is, TVideoDecoderState& d, double pts, double duration);

    // FFPlaySubtitle.cpp: the subtitle decoder thread.
    void StartSubtitleThread(TVideoState* is);
    void do_subtitle_thread(TVideoState* is);
    void free_subtitle_picture(TSubPicture* sp);

    // FFPlayRefresh.cpp: the play loop's view of the player (every call comes on the play thread), video
    // refresh, A/V sync and position reports.
    TObject* Sender() override { return this; }
    bool LockData(unsigned timeoutMs) override;
    void UnlockData() override;
    bool HasFile() override;
    bool StopRequested() override;
    bool RefreshDue() override;
    double RefreshInterval() override;
    void video_refresh(double& remainingTime) override;
    void ForceRefresh() override;
    void ScreenResized(int AWidth, int AHeight) override;
    void SetLooping() override;
    void WaitForWork(double seconds) override;

public:
    // Wakes the play loop: a picture was queued, a request or the sound needs a pass.
    void WakePlayLoop() { playWake_.SetEvent(); }

private:
    void video_refresh(TVideoState* is, double& remaining_time);
    // onScreen: the due picture is shown (else it only passes, as the window cannot be seen).
    bool RefreshPicture(TVideoState* is, double& remaining_time, bool onScreen);
    // What one pass carries from picture to picture while it looks for the one to show.
    struct TRefreshPass {
        bool seekflag = false;
        int redisplay = 0;
        // The shown picture's time against the sound at the moment it was due (NaN when none).
        double duePts = NAN;
        double masterAtDue = NAN;
    };
    // What a pass does with the picture at the queue's head.
    enum class TPictureStep { Show, Wait, Skip, Empty };
    TPictureStep NextPictureStep(TVideoState* is, TRefreshPass& pass, double& remaining_time);
    bool StartGateOpen(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp, int redisplay,
                       double& remaining_time);
    TPictureStep TimePicture(TVideoState* is, TRefreshPass& pass, const TVideoPicture* lastvp,
                             const TVideoPicture* vp, double& remaining_time);
    bool DropsLate(TVideoState* is, const TRefreshPass& pass, const TVideoPicture* vp, double time);
    void ShowDuePicture(TVideoState* is, const TRefreshPass& pass, double& remaining_time, bool onScreen);
    int QueuedPictures(TVideoState* is);
    void ExpireSubtitles(TVideoState* is);
    double target_delay(TVideoState* is, double delay);
    double picture_duration(TVideoState* is, const TVideoPicture* vp, const TVideoPicture* nextvp);
    void pictq_next_picture(TVideoState* is);
    int pictq_prev_picture(TVideoState* is);
    void RedisplayLastPicture(TVideoState* is);
    void update_video_clock(TVideoState* is, double pts, int64_t pos, int serial);
    void DoPosition();
    // What the play-time limit asks for at this position; nothing once the file's stop was asked for.
    int64_t EndPosition(TVideoState* is) const;
    TPlayTimeAction PlayTimeDue(TVideoState* is, int64_t position);
    // The clean start: HoldStart at the open and at each seek, released by the first picture shown.
    void HoldStart(TVideoState* is, bool hold);
    void ReleaseStart(TVideoState* is);
    bool StartReady(TVideoState* is);
    void BeginStart(TVideoState* is, const TVideoPicture* vp);
    double HeardDelay(TVideoState* is, const TVideoPicture* vp, double time, double delay);
    // The pictures after a start's first are due when their sound is heard: false, with the time to
    // wait, before; vp follows lastvp.
    bool StartSoundReached(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp,
                           double& wait);
    void JoinSound(TVideoState* is, const TVideoPicture* lastvp, const TVideoPicture* vp);
    void CheckStartHold(TVideoState* is);
    void NotePictureShown(TVideoState* is, const TVideoPicture* vp);
    bool LastPictureShown(TVideoState* is);

    // FFPlayDisplay.cpp: the video output and the audio views, on the play thread.
    void fill_rectangle(int x, int y, int w, int h, uint32_t color, bool update);
    void fill_border(int xleft, int ytop, int width, int height, const TDisplayRect& inner, uint32_t color,
                     bool update);
    uint32_t MapColour(uint32_t rgb);
    SDL_Surface* KeepOverlayDepth(int AWidth, int AHeight);
    int video_open(TVideoState* is, bool force, const TVideoPicture* vp);
    void video_display(TVideoState* is);
    // Shows the slot at pictq.cindex, which the caller sets.
    void video_image_display(TVideoState* is);
    void BlendCurrentSubtitle(TVideoState* is, TVideoPicture* vp);
    bool DrawPictureInSurface(TVideoState* is, const TVideoPicture* vp, const TDisplayRect& rect);
    void MoveFrameIntoOverlay(TVideoState* is, TVideoPicture* vp);
    int AudioViewStart(TVideoState* is, int channels, int data_used, bool waves);
    void video_audio_display(TVideoState* is);
    void DrawWaves(TVideoState* is, int start, int channels);
    // Both draw into the surface and give the area to push.
    TDisplayRect DrawWavesWhole(TVideoState* is, const SDL_Surface* screen, TScreenFill& fill, int channels,
                                uint32_t back, uint32_t fore);
    TDisplayRect DrawWavesChanges(TVideoState* is, TScreenFill& fill, uint32_t back, uint32_t fore);
    void DrawSpectrum(TVideoState* is, int start, int channels, int rdft_bits, int nb_freq);
    void FreeAudioView(TVideoState* is);
    void free_picture(TVideoPicture* vp);
    void FreeVideoOutput(TVideoState* is);

    // FFPlayAudio.cpp: what the audio pipeline takes from the player.
    // The resampler options as "key=value:..." text, and the SDL entry points.
    std::string SwrOptionsText();
    TSDLEntries SDLEntries() const;

    // The player's state.
    // System time in microseconds at the start of the latest audio device callback; 0 before the first.
    std::atomic<int64_t> Faudio_callback_time{0};
    std::unique_ptr<TSDLLoader> FSDLLoader;
    std::unique_ptr<TSDLHost> sdlHost_;
    // Position and state reports of the play thread, handed to the owner by the event thread.
    TPlayEvent FPlayEvent;
    TOrderedMutex eventThreadLock_{TLockRank::EventThread, "eventThreadLock_"};  // guards FEventThread
    std::unique_ptr<TEventThread> FEventThread;
    // Event threads that a stop made inside one of their handlers could not wait for; each ends once
    // that handler returns and is joined by the next open or stop, or by the destructor.
    std::vector<std::unique_ptr<TEventThread>> retiredEventThreads_;  // under eventThreadLock_
    std::atomic<bool> eventsRunning_{false};
    // The thread that runs a state report which an engine thread hands over synchronously (psPlay), for
    // as long as it runs; a stop inside it cannot wait for that engine thread, which ends the file once
    // the report has returned.
    std::atomic<std::thread::id> stateReportOn_{};
    std::vector<int16_t> viewSamples_;  // play thread
    // The waves view's bars, one per channel and column ([Top, Top + Height) rows), as the frame being
    // drawn wants them and as the screen holds them, with the area, colours and surface they were drawn
    // for: a frame then repaints only the columns whose bar moved. Play thread.
    struct TWaveBar {
        int Top = 0;
        int Height = 0;
        bool operator==(const TWaveBar&) const = default;
    };
    struct TWavesShown {
        bool valid = false;
        const SDL_Surface* screen = nullptr;
        int xLeft = 0;
        int yTop = 0;
        int width = 0;
        int height = 0;
        int channels = 0;
        uint32_t back = 0;
        uint32_t fore = 0;
        std::vector<TWaveBar> bars;
    };
    std::vector<TWaveBar> waveBars_;  // play thread
    TWavesShown wavesShown_;          // play thread
    // Guards FOptions: the owner sets options while a file's exit renews them.
    TOrderedMutex optionsLock_{TLockRank::Options, "optionsLock_"};
    std::unique_ptr<TFFOptions> FOptions;
    std::unique_ptr<TCustomDecoder> FDecoder;
    // Guards earlyOpen_: set by the owner, taken by the read thread.
    TOrderedMutex earlyOpenLock_{TLockRank::EarlyOpenSlot, "earlyOpenLock_"};
    std::unique_ptr<TEarlyOpen> earlyOpen_;
    TFormatConverter FRGBConverter;
    TFormatConverter FHookConverter;
    // Taken and let go only through LockData and UnlockData, which keep its place in the lock order.
    platform::TMutex FDataLock;
    platform::TEvent FSeekEvent{true, true};
    platform::TEvent FPictEvent{true, true};
    platform::TEvent FStopEvent{true, true};
    platform::TEvent playWake_{false, false};
    TOrderedMutex playThreadLock_{TLockRank::PlayThread, "playThreadLock_"};  // guards playThread_
    std::unique_ptr<TPlayThread> playThread_;

    // The record of the file, owned from stream_open until the per-file exit; an owner's call that
    // reached it shares it, so that it outlives the call.
    std::shared_ptr<TVideoState> ownedFile_;                    // under exitLock_
    TOrderedMutex exitLock_{TLockRank::FileExit, "exitLock_"};  // one per-file exit at a time
    mutable TOrderedMutex publishLock_{TLockRank::PublishedFile, "publishLock_"};  // guards published_
    std::shared_ptr<TVideoState> published_;  // the record FVideoState points to
    // The open file that owners' calls and the play loop reach; set once the file counts as opened.
    std::atomic<TVideoState*> FVideoState{nullptr};
    // The file being opened, from the moment its input exists: the interrupt callback and Stop reach it.
    std::atomic<TVideoState*> FVideoStateCB{nullptr};
    void* FScreenHandle = nullptr;
    // Guards FLastErrMsg: the read thread reports open errors.
    mutable TOrderedMutex errLock_{TLockRank::LastError, "errLock_"};
    std::string FLastErrMsg;
    std::atomic<int64_t> FLastPTS{AV_NOPTS_VALUE};
    std::atomic<int64_t> FCurrentPTS{-1};
    std::atomic<int64_t> FLastRead{0};
    std::atomic<bool> FTryOpen{false};
    std::atomic<bool> FLooping{false};
    std::atomic<TPlayState> FState{psStop};  // the last play state set, read as PlayState
    std::atomic<bool> FSeeking{false};
    bool FAutoLoadSDL = true;
    int Fsws_flags = 4;
    std::atomic<int> Fdefault_width{640};
    std::atomic<int> Fdefault_height{480};
    int Ffs_screen_width = 0;
    int Ffs_screen_height = 0;
    std::atomic<int> FFrameWidth{0};
    std::atomic<int> FFrameHeight{0};
    std::atomic<AVFormatContext*> FAVFormatContext{nullptr};
    TPathFileName fileName_;
    TPathFileName Finput_filename;  // the name being opened
    float aspectRatio_ = 0.0f;
    uint32_t backColor_ = 0;
    std::atomic<double> playbackSpeed_{1.0};
    Tav_sync_type avSyncType_ = stAudio;
    TShowMode showMode_ = smDefault;
    // StartTime, the forced format and the forced decoders: see PlaybackSettings.h.
    TPlaybackSettings playbackSettings_;
    // Every other setting that the owner makes: see PlayerSettings.h.
    TPlayerSettings settings_;
};

// Publishes the owner's properties; adds no code.
class TFFPlayer : public TCustomPlayer {};
