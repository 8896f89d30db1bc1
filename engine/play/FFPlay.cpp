// The player component: its state, the library operations, the play and event threads, the stop protocol
// and the per-file exit. Opening a file is in FFPlayOpen.cpp.
#include "engine/play/FFPlay.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/load/libsdl.h"
#include "platform/Dispatcher.h"

namespace {

constexpr const char* kSDLLibraryFile = "libSDL-1.2.so.0";
// Bound on the last wait of a stop: the play thread ends right after the per-file exit.
constexpr unsigned kStopEventBoundMs = 30000;
// An owner's call waits this long for the data lock (held for a refresh pass, an event or a file's
// close) before it gives up; the file's close logs at this interval while it waits.
constexpr unsigned kOwnerLockBoundMs = 10000;
constexpr unsigned kDataLockSliceMs = 10;

}  // namespace

TCustomPlayer::TCustomPlayer()
    : FSDLLoader(std::make_unique<TSDLLoader>()),
      sdlHost_(std::make_unique<TSDLHost>(this, *FSDLLoader)),
      FOptions(std::make_unique<TFFOptions>()),
      FDecoder(std::make_unique<TCustomDecoder>()) {
    // A host window that goes away ends the file; its threads are joined by the next stop or open.
    sdlHost_->onHostLost = [this] {
        if (const std::shared_ptr<TVideoState> file = HeldFile()) {
            PushQuitEvent(file.get());
        }
    };
    sdlHost_->onEventQueued = [this] { WakePlayLoop(); };
    EndPlayback(false);
    ResetFlags();
}

TCustomPlayer::~TCustomPlayer() {
    OnPosition = nullptr;
    OnState = nullptr;
    OnVideoHook = nullptr;
    OnFrameHook = nullptr;
    OnAudioHook = nullptr;
    Stop(true);
    // An asynchronous open still in progress is cancelled by the stop above; wait until it has
    // finished one way or the other, then close whatever it left.
    for (int i = 0; i < 3000 && FTryOpen; ++i) {
        Stop(true);
        SleepPumping(10);
    }
    Stop(true);
    do_exit();
    JoinPlayThread();
    FDecoder.reset();
}

// Library operations.

bool TCustomPlayer::AVLibLoaded() {
    return FFLoader().Loaded(CPlayerLibraries) && (!FAutoLoadSDL || FSDLLoader->Loaded());
}

bool TCustomPlayer::LoadAVLib(const TPathFileName& APath, bool AAutoLoadSDL) {
    FFLoader().SetLibraryPath(APath);
    if (!FFLoader().Load(CPlayerLibraries)) {
        SetLastErrMsg(FFLoader().LastErrMsg());
        return false;
    }
    InitOptions();
    FAutoLoadSDL = AAutoLoadSDL;
    bool result = true;
    if (AAutoLoadSDL) {
        result = LoadSDLLib(APath, kSDLLibraryFile);
    }
    // Tempo change needs SoundTouch; playback goes on without it.
    FFLoader().Load(libSoundTouch);
    return result;
}

void TCustomPlayer::UnloadAVLib() {
    Stop(true);
    SetEarlyOpen(nullptr);
    FFLoader().Unload(CPlayerLibraries);
    if (FAutoLoadSDL) {
        FSDLLoader->Unload();
    }
    FFLoader().Unload(libSoundTouch);
}

bool TCustomPlayer::SDLLibLoaded() {
    return FSDLLoader->Loaded();
}

bool TCustomPlayer::LoadSDLLib(const TPathFileName& APath, const TPathFileName& AFile) {
    if (FSDLLoader->Load(APath, AFile)) {
        return true;
    }
    SetLastErrMsg(FSDLLoader->LastErrMsg());
    return false;
}

void TCustomPlayer::UnloadSDLLib() {
    // The file's threads and the audio device call SDL until the file is stopped.
    Stop(true);
    FSDLLoader->Unload();
}

// Errors and states.

std::string TCustomPlayer::LastErrMsg() const {
    std::lock_guard lock(errLock_);
    return FLastErrMsg;
}

void TCustomPlayer::SetLastErrMsg(const std::string& AMsg) {
    std::lock_guard lock(errLock_);
    FLastErrMsg = AMsg;
}

void TCustomPlayer::DoErrLog(const std::string& AMsg, bool setLastError) {
    FFLogger().Log(this, llError, AMsg);
    if (setLastError) {
        SetLastErrMsg(AMsg);
    }
}

// Until the event thread and its ring exist, a state goes to OnState at once, on the main thread when
// TriggerEventInMainThread. Every wait of Open and Stop pumps synchronised calls, so this cannot block
// them.
void TCustomPlayer::DoState(TPlayState state) {
    FState = state;
    // While a file plays, the engine's threads report through the event ring, so that they never wait
    // for the owner and the owner gets the reports in order, psStop last.
    // (psPlay comes before the loop runs and is handed over at once, so that Open returns after it.)
    if (eventsRunning_ && FLooping && !IsMainThread()) {
        FPlayEvent.PushState(state, OnState != nullptr);
        return;
    }
    TPlayStateEvent handler = OnState;
    if (!handler) {
        return;
    }
    // While the handler runs for an engine thread that waits for it, a stop inside the handler must not
    // wait for that thread: it is marked here, and the thread ends the file once the handler returns.
    const std::thread::id reporter = std::this_thread::get_id();
    // An engine thread that runs the handler itself cannot wait for its own end either.
    auto call = [this, handler, state, reporter] {
        const bool marked = std::this_thread::get_id() != reporter || !IsMainThread();
        if (marked) {
            stateReportOn_ = std::this_thread::get_id();
        }
        try {
            handler(this, state);
        } catch (...) {
            if (marked) {
                stateReportOn_ = std::thread::id();
            }
            throw;
        }
        if (marked) {
            stateReportOn_ = std::thread::id();
        }
    };
    try {
        if (settings_.triggerEventInMainThread) {
            MySynchronize(call);
        } else {
            call();
        }
    } catch (const std::exception& e) {
        FFLogger().Log(this, llError, std::string("Error occurs OnState: ") + e.what());
    }
}

void TCustomPlayer::EndPlayback(bool forOpen) {
    settings_.EndPlayback(forOpen);
    if (forOpen) {
        return;
    }
    playbackSettings_.Reset();
    InitOptions();
}

void TCustomPlayer::ResetFlags() {
    FState = psStop;
    FLastPTS = AV_NOPTS_VALUE;
    FCurrentPTS = -1;
    FFrameWidth = 0;
    FFrameHeight = 0;
    FSeekEvent.SetEvent();
    FSeeking = false;
}

void TCustomPlayer::InitOptions() {
    if (FFLoader().Loaded(CPlayerLibraries)) {
        std::lock_guard lock(optionsLock_);
        FOptions->init_opts();
    }
}

void TCustomPlayer::SleepPumping(unsigned milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    if (IsMainThread()) {
        MyProcessMessages();
    }
}

void TCustomPlayer::WaitPumpingUntil(const std::function<bool()>& done) {
    // A call queued for the main thread (the play report the play thread hands over before its loop runs)
    // is run as soon as it comes, not after a sleep: the first picture waits for it.
    constexpr unsigned kBoundMs = 1000;
    while (!platform::WaitPumping(done, kBoundMs)) {
    }
}

// The play thread runs the play loop; the event thread hands its reports to the owner.

void TCustomPlayer::StartPlayThread() {
    // A quit asked for before the loop runs (a stop inside OnFileOpen) is kept: the loop handles it.
    FLooping = false;
    FStopEvent.ResetEvent();
    FPlayEvent.ClearEvents();
    FPlayEvent.PopupEvent();
    {
        TEventDelivery delivery;
        delivery.Sender = this;
        delivery.Position = [this](int64_t position) {
            if (TPositionEvent handler = OnPosition) {
                handler(this, position);
            }
        };
        delivery.State = [this](TPlayState state) {
            if (TPlayStateEvent handler = OnState) {
                handler(this, state);
            }
        };
        delivery.TriggerEventInMainThread = [this] { return settings_.triggerEventInMainThread.load(); };
        std::lock_guard lock(eventThreadLock_);
        FEventThread = std::make_unique<TEventThread>(FPlayEvent, std::move(delivery));
        FEventThread->Start();
        eventsRunning_ = true;
    }
    auto thread = std::make_unique<TPlayThread>(*this, *sdlHost_, *FSDLLoader, FStopEvent);
    platform::TThread* started = thread.get();
    {
        std::lock_guard lock(playThreadLock_);
        playThread_ = std::move(thread);
        started->Start();
    }
    WaitPumpingUntil([this, started] { return FLooping || started->Finished(); });
}

void TCustomPlayer::JoinPlayThread() {
    ReapRetiredEventThreads();
    std::unique_ptr<platform::TThread> thread;
    {
        std::lock_guard lock(playThreadLock_);
        thread = std::move(playThread_);
    }
    if (thread) {
        thread->WaitFor();
    }
    // The play thread's last report is psStop; the event thread ends once it has handed it over.
    std::unique_ptr<TEventThread> events;
    {
        std::lock_guard lock(eventThreadLock_);
        events = std::move(FEventThread);
        eventsRunning_ = false;
    }
    if (!events) {
        return;
    }
    FPlayEvent.PushState(psStop, OnState != nullptr);
    if (!events->DeliveringOnThisStack()) {
        events->WaitFor();
        return;
    }
    // A handler of this event thread is stopping the file: the thread cannot end before that handler
    // returns. It is kept until then; the reports left in the ring, psStop last, are handed over here.
    TEventThread* retired = events.get();
    {
        std::lock_guard lock(eventThreadLock_);
        retiredEventThreads_.push_back(std::move(events));
    }
    retired->RetireAndFinish();
}

// Joins the retired event threads whose handler has returned (they end right after it).
void TCustomPlayer::ReapRetiredEventThreads() {
    std::vector<std::unique_ptr<TEventThread>> ending;
    {
        std::lock_guard lock(eventThreadLock_);
        std::erase_if(retiredEventThreads_, [&](std::unique_ptr<TEventThread>& eventThread) {
            if (eventThread->DeliveringOnThisStack()) {
                return false;
            }
            ending.push_back(std::move(eventThread));
            return true;
        });
    }
    for (std::unique_ptr<TEventThread>& thread : ending) {
        if (!thread->WaitFor(kStopEventBoundMs)) {
            FFLogger().Log(this, llError, "Stop: a retired event thread did not end in time; kept for later");
            std::lock_guard lock(eventThreadLock_);
            retiredEventThreads_.push_back(std::move(thread));
        }
    }
}

void TCustomPlayer::PushQuitEvent(TVideoState* is, bool forOpen) {
    if (is->stopReq.exchange(1) == 0) {
        EndPlayback(forOpen);
    }
    // Only a wake-up: the loop looks at the request on every pass anyway, so a full queue loses nothing.
    WakePlayLoop();
    if (FLooping && FSDLLoader->SDL_PushEvent) {
        SDL_Event event{};
        event.type = kQuitEvent;
        FSDLLoader->SDL_PushEvent(&event);
    }
}

void TCustomPlayer::PushAspectEvent(void* data) {
    // The picture's rectangle is recomputed by the video output on its next display.
    (void)data;
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        is->force_refresh = 1;
    }
    WakePlayLoop();
}

// Stopping.

void TCustomPlayer::Stop(bool AWaitForStop) {
    StopFile(AWaitForStop, false);
}

void TCustomPlayer::StopFile(bool AWaitForStop, bool forOpen) {
    if (const std::shared_ptr<TVideoState> file = HeldFile()) {
        TVideoState* is = file.get();
        if (is->paused) {
            stream_toggle_pause(is);
        }
        is->step = 0;
        PushQuitEvent(is, forOpen);
        // Inside a state report that the play thread waits for, waiting here would never end: the play
        // thread ends the file as soon as the report returns, and psStop follows as usual.
        if (AWaitForStop && stateReportOn_.load() != std::this_thread::get_id()) {
            WaitForStop();
        }
        return;
    }
    ReapRetiredEventThreads();
    FLastRead = 0;
    {
        std::lock_guard lock(exitLock_);
        if (TVideoState* opening = FVideoStateCB) {
            opening->abort_request = 1;
        }
        if (ownedFile_ && ownedFile_->FileOpened == 0) {
            ownedFile_->abort_request = 1;
        }
    }
    // A file that ends on its own (its stop came from elsewhere) is unpublished before it is closed:
    // the wait covers its close, its state reset and its last reports.
    if (AWaitForStop) {
        WaitForEndingFile();
    }
}

bool TCustomPlayer::WaitForEndingFile() {
    {
        std::lock_guard lock(playThreadLock_);
        if (!playThread_ || playThread_->RunsHere()) {
            return false;
        }
    }
    // A state report that the play thread waits for cannot be waited through.
    if (stateReportOn_.load() == std::this_thread::get_id()) {
        return false;
    }
    JoinPlayThread();
    return true;
}

void TCustomPlayer::WaitForStop() {
    int tries = 1;
    for (;;) {
        if (WaitStopEvent(100)) {
            break;
        }
        if (!FVideoState) {
            break;
        }
        if (!LockData(100)) {
            continue;
        }
        ++tries;
        TVideoState* is = FVideoState;
        const bool finish = !is || (tries > 10 && is->Reading) || tries > 20;
        if (finish) {
            if (is) {
                do_exit();
            }
            UnlockData();
            break;
        }
        PushQuitEvent(is);
        UnlockData();
    }
    if (!WaitStopEvent(kStopEventBoundMs)) {
        FFLogger().Log(this, llError, "Stop: the play thread did not end in time; waiting for it");
    }
    JoinPlayThread();
}

// Waits for the play thread's end in short slices, so that a synchronised call it makes on its way out
// (its last state report) runs at once on the main thread.
bool TCustomPlayer::WaitStopEvent(unsigned timeoutMs) {
    for (unsigned waited = 0; waited < timeoutMs; waited += 10) {
        if (FStopEvent.WaitFor(10) == platform::wrSignaled) {
            return true;
        }
        if (IsMainThread()) {
            MyProcessMessages();
        }
    }
    return false;
}

bool TCustomPlayer::ReleaseState() {
    // Under the data lock no owner's call is using the file's input, streams or graphs; one that holds
    // the record only keeps it alive until it returns.
    while (!LockDataPumping("The file's close")) {
    }
    std::shared_ptr<TVideoState> state;
    {
        std::lock_guard lock(exitLock_);
        state = std::move(ownedFile_);
        if (state) {
            PublishFile(nullptr);
            stream_close(state.get());
            FVideoStateCB = nullptr;
        }
    }
    UnlockData();
    return state != nullptr;
}

std::shared_ptr<TVideoState> TCustomPlayer::HeldFile() const {
    std::lock_guard lock(publishLock_);
    return published_;
}

bool TCustomPlayer::LockDataPumping(const char* what) {
    for (unsigned waited = 0; waited < kOwnerLockBoundMs; waited += kDataLockSliceMs) {
        if (LockData(kDataLockSliceMs)) {
            return true;
        }
        // The holder may be waiting for a call that only the main thread runs.
        if (IsMainThread()) {
            MyProcessMessages();
        }
    }
    FFLogger().Log(this, llWarning, Format("%s: the data lock is still held after %u ms", what, kOwnerLockBoundMs));
    return false;
}

TCustomPlayer::TFileCall::TFileCall(TCustomPlayer& player, const char* what) : player_(player) {
    if (!player_.HeldFile()) {
        return;
    }
    locked_ = player_.LockDataPumping(what);
    if (locked_) {
        // Looked up again under the lock: a close that ran meanwhile has unpublished the file.
        file_ = player_.HeldFile();
    }
}

TCustomPlayer::TFileCall::~TFileCall() {
    if (locked_) {
        player_.UnlockData();
    }
}

// The per-file exit.

void TCustomPlayer::stream_close(TVideoState* is) {
    is->abort_request = 1;
    is->continue_read_thread.Notify();
    if (is->read_tid) {
        // Every wait of the read thread is interruptible (its blocking opens are made without
        // blocking), so it ends; nothing it uses may go before it has, so a late end is logged and
        // waited for.
        while (!is->read_tid->WaitFor(kStopEventBoundMs)) {
            FFLogger().Log(this, llError, "Stop: the read thread did not end in time; waiting for it");
        }
        is->read_tid.reset();
    }
    packet_queue_destroy(&is->videoq);
    packet_queue_destroy(&is->audioq);
    packet_queue_destroy(&is->subtitleq);
    FreeVideoOutput(is);
}

void TCustomPlayer::do_exit() {
    {
        // A file that ends with no stop asked for (an error of the play loop) ends its playback here.
        std::lock_guard lock(exitLock_);
        if (ownedFile_ && ownedFile_->FileOpened == 1 && ownedFile_->stopReq.exchange(1) == 0) {
            EndPlayback(false);
        }
    }
    if (ReleaseState()) {
        DoSDLQuit();
    }
    ResetFlags();
}

void TCustomPlayer::DoSDLQuit() {
    sdlHost_->DoSDLQuit();
}

// Properties with behaviour.

bool TCustomPlayer::Paused() const {
    const std::shared_ptr<TVideoState> is = HeldFile();
    return !is || is->paused;
}

int TCustomPlayer::QueueSize() const {
    const std::shared_ptr<TVideoState> is = HeldFile();
    return is ? is->audioq.size + is->videoq.size : -1;
}

void TCustomPlayer::SetAspectRatio(float AValue) {
    if (AValue != aspectRatio_) {
        aspectRatio_ = AValue;
        PushAspectEvent(nullptr);
    }
}

std::string TCustomPlayer::ForceFormat() const {
    const AVInputFormat* format = playbackSettings_.ForceFormat();
    return format && format->name ? format->name : "";
}

void TCustomPlayer::SetForceFormat(const std::string& AValue) {
    if (AValue.empty()) {
        playbackSettings_.SetForceFormat(nullptr);
        return;
    }
    if (!FFLoader().Loaded(CPlayerLibraries)) {
        DoErrLog("FFmpeg libraries not loaded.");
        return;
    }
    const AVInputFormat* format = ff::av_find_input_format(AValue.c_str());
    if (!format) {
        throw std::invalid_argument(Format("Unknown input format: %s", AValue.c_str()));
    }
    playbackSettings_.SetForceFormat(format);
}

void TCustomPlayer::SetBackColor(uint32_t AValue) {
    backColor_ = AValue & 0xFFFFFF;
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        is->no_background = 0;
        is->force_refresh = 1;
    }
    WakePlayLoop();
}

void TCustomPlayer::SetPlaybackSpeed(double AValue) {
    playbackSpeed_ = AValue;
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        std::lock_guard lock(is->extclk.lock);
        is->extclk.speed = AValue;
    }
}

void TCustomPlayer::SetSyncType(Tav_sync_type AValue) {
    avSyncType_ = AValue;
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        is->av_sync_type = AValue;
        is->av_sync_type_ok = 0;
    }
}

void TCustomPlayer::SetStartTime(int64_t AValue) {
    if (playbackSettings_.ChangeStartTime(AValue) && AValue != AV_NOPTS_VALUE) {
        Seek(AValue);
    }
}

int TCustomPlayer::AudioStreamIndex() const {
    const std::shared_ptr<TVideoState> is = HeldFile();
    return is ? is->audio_stream.load() : -1;
}

int TCustomPlayer::VideoStreamIndex() const {
    const std::shared_ptr<TVideoState> is = HeldFile();
    return is ? is->video_stream.load() : -1;
}

int TCustomPlayer::SubtitleStreamIndex() const {
    const std::shared_ptr<TVideoState> is = HeldFile();
    return is ? is->subtitle_stream.load() : -1;
}

void TCustomPlayer::SetAudioStreamIndex(int AValue) {
    if (TFileCall is(*this, "SetAudioStreamIndex"); is && AValue != is->audio_stream) {
        stream_change_channel(is.get(), AVMEDIA_TYPE_AUDIO, AValue);
    }
}

void TCustomPlayer::SetVideoStreamIndex(int AValue) {
    if (TFileCall is(*this, "SetVideoStreamIndex"); is && AValue != is->video_stream) {
        stream_change_channel(is.get(), AVMEDIA_TYPE_VIDEO, AValue);
    }
}

void TCustomPlayer::SetSubtitleStreamIndex(int AValue) {
    if (TFileCall is(*this, "SetSubtitleStreamIndex"); is && AValue != is->subtitle_stream) {
        stream_change_channel(is.get(), AVMEDIA_TYPE_SUBTITLE, AValue);
    }
}
