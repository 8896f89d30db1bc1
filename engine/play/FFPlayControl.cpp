// Playback control operations: each checks that a file is open, then sets a request in the file's
// record for the read thread or the play thread, or reports a state.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/load/libsdl.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayVideo.h"
#include "engine/play/PlayEvent.h"

// Acts only when a file is open and playing. Clearing step ends any frame-by-frame stepping, so a
// later Resume plays normally.
void TCustomPlayer::Pause() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (is && !is->paused) {
        stream_toggle_pause(is);
        is->step = 0;
        DoState(psPause);
    }
}

// The mirror of Pause: acts only on a paused file, and also leaves step mode.
void TCustomPlayer::Resume() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    // A file that is already playing is left alone and reports no state.
    if (is && is->paused) {
        stream_toggle_pause(is);
        is->step = 0;
        DoState(psResume);
    }
}

// Unlike Pause and Resume, this acts whatever the current state is. The reported state is read
// after the toggle, so it names the state the file is now in.
void TCustomPlayer::TogglePause() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (is) {
        stream_toggle_pause(is);
        is->step = 0;
        DoState(is->paused ? psPause : psResume);
    }
}

void TCustomPlayer::StepToNextFrame() {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (!is) {
        return;
    }
    // Both paused flags are cleared so that the file does not fall back into a pause once the
    // step's frame has been shown.
    is->open_paused = 0;
    is->seek.paused = 0;
    if (is->paused) {
        stream_toggle_pause(is);
    }
    // psStep is reported only when stepping begins. Further calls while a step is still pending
    // just set step again and report nothing.
    const bool wasStepping = is->step != 0;
    is->step = 1;
    if (!wasStepping) {
        DoState(psStep);
    }
}

// The chosen mode is kept even with no file open.
void TCustomPlayer::SetShowMode(TShowMode AValue) {
    showMode_ = AValue;
    const std::shared_ptr<TVideoState> is = HeldFile();
    if (!is) {
        return;
    }
    // smDefault is resolved per file: video when the file has a video stream, otherwise waves.
    int mode = AValue;
    if (mode == smDefault) {
        mode = is->video_st.load() ? smVideo : smWaves;
    }
    // Repainting and waking the play loop happen only when the resolved mode actually changes, so
    // setting the same mode again costs nothing.
    if (mode != is->show_mode) {
        is->show_mode = mode;
        // The output area is repainted with BackColor by the video output on the forced refresh.
        is->no_background = 0;
        is->force_refresh = 1;
        WakePlayLoop();
    }
}

void TCustomPlayer::ToggleAudioDisplay() {
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        // Cycles through modes 1 to 4: a current mode of 3 gives 4, and 4 wraps to 1.
        SetShowMode(static_cast<TShowMode>(is->show_mode % 4 + 1));
    }
}

// APTS is a time in AV_TIME_BASE units (microseconds) measured from the file's start, or a byte
// offset when sfByte is set. AV_NOPTS_VALUE is ignored.
void TCustomPlayer::Seek(const int64_t& APTS, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (!is || APTS == AV_NOPTS_VALUE) {
        return;
    }
    if (ASeekFlags.Contains(sfByte)) {
        // Byte seeks pass the offset through unchanged, with no clamping and no start offset.
        stream_seek(is, APTS, 0, ASeekFlags, AWaitForSeekEnd);
        return;
    }
    int64_t duration = AV_NOPTS_VALUE;
    int64_t start = AV_NOPTS_VALUE;
    {
        // The input's facts are read under the data lock: the file's close frees the input.
        TFileCall call(*this, "Seek");
        // The file may have been closed or replaced since HeldFile, and then the seek is dropped.
        if (call.get() != is) {
            return;
        }
        if (const AVFormatContext* ic = is->ic) {
            duration = ic->duration;
            start = ic->start_time;
        }
    }
    // When the duration is known, a target past the end is clamped to the duration.
    int64_t target = (duration > 0 && APTS > duration) ? duration : APTS;
    // Container times start at start_time. For example, with a start of 1,000,000, APTS 0 and
    // frame_delay 0.04 s, the target is 1,000,000 - 20,000 = 980,000.
    if (start != AV_NOPTS_VALUE && start != 0) {
        target += start;
        if (APTS == 0) {
            // Half a frame before the start, so that the first picture is not skipped.
            target -= std::llround(is->frame_delay / 2 * 1000000);
        }
    }
    stream_seek(is, target, 0, ASeekFlags, AWaitForSeekEnd);
}

// ADelta is in seconds. It moves the position relative to the current point in time, or in bytes
// when sfByte is set.
void TCustomPlayer::Seek(const double& ADelta, TSeekFlags ASeekFlags, bool AWaitForSeekEnd) {
    const std::shared_ptr<TVideoState> file = HeldFile();
    TVideoState* is = file.get();
    if (!is) {
        return;
    }
    if (ASeekFlags.Contains(sfByte)) {
        int64_t bitRate = 0;
        int64_t here = 0;
        {
            // The input is read under the data lock: the file's close frees it.
            TFileCall call(*this, "Seek");
            if (call.get() != is) {
                return;
            }
            bitRate = is->ic ? is->ic->bit_rate : 0;
            here = is->ic && is->ic->pb ? ff::avio_seek(is->ic->pb, 0, SEEK_CUR) : 0;
        }
        // The byte step is derived from the bit rate: 10 s at 1,600,000 bit/s is 2,000,000 bytes.
        // Without a bit rate, 180,000 bytes per second is assumed.
        const double increment =
            bitRate != 0 ? ADelta * static_cast<double>(bitRate) / 8.0 : ADelta * 180000.0;
        const double position = static_cast<double>(here) + increment;
        stream_seek(is, std::llround(position), std::llround(increment), ASeekFlags, AWaitForSeekEnd);
        return;
    }
    // The video clock is used when the file has video, otherwise the master clock.
    double position = is->video_stream >= 0 ? clock_value(&is->vidclk) : master_clock_value(is);
    if (std::isnan(position)) {
        // A clock that has no value yet gives NaN. The last seek target is then used instead,
        // converted from microseconds to whole seconds by integer division.
        position = static_cast<double>(is->seek.pos / 1000000);
    }
    position += ADelta;
    // Both the target and the delta are passed in microseconds.
    stream_seek(is, std::llround(position * 1000000), std::llround(ADelta * 1000000), ASeekFlags,
                AWaitForSeekEnd);
}

void TCustomPlayer::FlushQueue() {
    if (const std::shared_ptr<TVideoState> is = HeldFile()) {
        // The read thread waits on continue_read_thread, so it is woken to act on the flag without
        // waiting for its timeout.
        is->flush_req = 1;
        is->continue_read_thread.Notify();
    }
}

bool TCustomPlayer::SendFilterCommand(AVFilterGraph* graph, const std::string& target, const std::string& cmd,
                                      const std::string& arg, int flags) {
    if (!graph) {
        DoErrLog("filter is not available");
        return false;
    }
    FFLogger().Log(this, llVerbose,
                   Format("Sending filter command target:%s cmd:%s arg:%s flags:%d", target.c_str(),
                          cmd.c_str(), arg.c_str(), flags));
    // The buffer is zero-filled, so a first byte that is not zero means the filter wrote a reply.
    std::vector<char> response(4096, '\0');
    const int ret = ff::avfilter_graph_send_command(graph, target.c_str(), cmd.c_str(),
                                                    arg.empty() ? nullptr : arg.c_str(), response.data(),
                                                    static_cast<int>(response.size()), flags);
    if (ret < 0 || response[0] != '\0') {
        FFLogger().Log(this, llInfo, Format("Command reply: ret:%d response:%s", ret, response.data()));
    }
    if (ret < 0) {
        DoErrLog(print_error("avfilter_graph_send_command() failed", ret));
        return false;
    }
    return true;
}

// Unlike SendFilterCommand, the command is not run now. The graph runs it when its frames reach
// time pts, and no reply comes back.
bool TCustomPlayer::QueueFilterCommand(AVFilterGraph* graph, const std::string& target,
                                       const std::string& cmd, const std::string& arg, int flags,
                                       double pts) {
    if (!graph) {
        DoErrLog("filter is not available");
        return false;
    }
    FFLogger().Log(this, llVerbose,
                   Format("Queueing filter command target:%s cmd:%s arg:%s time:%f flags:%d", target.c_str(),
                          cmd.c_str(), arg.c_str(), pts, flags));
    const int ret = ff::avfilter_graph_queue_command(graph, target.c_str(), cmd.c_str(),
                                                     arg.empty() ? nullptr : arg.c_str(), flags, pts);
    if (ret < 0) {
        DoErrLog(print_error("avfilter_graph_queue_command() failed", ret));
        return false;
    }
    return true;
}

namespace {

// The graphs are read under the data lock (a TFileCall), which the file's close takes before it frees
// them, and under the record's filters.commandLock, which their runners hold.
AVFilterGraph* VideoGraph(TVideoState* is) {
    // Both helpers return null when no file is open, and the filter call then reports "filter is
    // not available".
    return is ? is->filters.FilterGraph.load() : nullptr;
}

AVFilterGraph* AudioGraph(TVideoState* is) {
    return is ? is->filters.agraph.load() : nullptr;
}

}  // namespace

bool TCustomPlayer::SendVideoFilterCommand(const std::string& target, const std::string& cmd,
                                           const std::string& arg, int flags) {
    // TFileCall takes the data lock first. commandLock is taken inside it, and only when a file is
    // open.
    TFileCall is(*this, "SendVideoFilterCommand");
    std::unique_lock<TOrderedMutex> graphLock;
    if (is) {
        graphLock = std::unique_lock(is->filters.commandLock);
    }
    return SendFilterCommand(VideoGraph(is.get()), target, cmd, arg, flags);
}

bool TCustomPlayer::SendAudioFilterCommand(const std::string& target, const std::string& cmd,
                                           const std::string& arg, int flags) {
    // Same locking as SendVideoFilterCommand, applied to the audio graph.
    TFileCall is(*this, "SendAudioFilterCommand");
    std::unique_lock<TOrderedMutex> graphLock;
    if (is) {
        graphLock = std::unique_lock(is->filters.commandLock);
    }
    return SendFilterCommand(AudioGraph(is.get()), target, cmd, arg, flags);
}

bool TCustomPlayer::QueueVideoFilterCommand(const std::string& target, const std::string& cmd,
                                            const std::string& arg, int flags, double pts) {
    // Same locking, for a command the video graph runs later.
    TFileCall is(*this, "QueueVideoFilterCommand");
    std::unique_lock<TOrderedMutex> graphLock;
    if (is) {
        graphLock = std::unique_lock(is->filters.commandLock);
    }
    return QueueFilterCommand(VideoGraph(is.get()), target, cmd, arg, flags, pts);
}

bool TCustomPlayer::QueueAudioFilterCommand(const std::string& target, const std::string& cmd,
                                            const std::string& arg, int flags, double pts) {
    // Same locking, for a command the audio graph runs later.
    TFileCall is(*this, "QueueAudioFilterCommand");
    std::unique_lock<TOrderedMutex> graphLock;
    if (is) {
        graphLock = std::unique_lock(is->filters.commandLock);
    }
    return QueueFilterCommand(AudioGraph(is.get()), target, cmd, arg, flags, pts);
}

TBitmap& TCustomPlayer::CurrentFrame() {
    // The picture's time is dropped.
    int64_t pts = 0;
    return CurrentFrame(pts);
}

// With video, the bitmap gets the upright video size and is cleared to zero. If no picture has
// been shown yet, it stays black and APTS stays -1. Without video, the bitmap is 0 by 0.
TBitmap& TCustomPlayer::CurrentFrame(int64_t& APTS) {
    TBitmap& bitmap = FRGBConverter.Bitmap();
    TFileCall is(*this, "CurrentFrame");
    int width = 0;
    int height = 0;
    const bool video = is && is->video_stream >= 0 && is->videoAvctx;
    UprightVideoSize(is.get(), width, height);
    {
        std::lock_guard canvas(bitmap);
        if (video) {
            bitmap.SetSize(width, height);
            if (uint8_t* bits = bitmap.Bits()) {
                std::fill(bits, bits + static_cast<size_t>(bitmap.BytesPerLine()) * bitmap.Height(), 0);
            }
        } else {
            bitmap.SetSize(0, 0);
        }
    }
    APTS = -1;
    if (video) {
        // The call holds the data lock, which the play thread holds for each pass and event: meanwhile
        // the slot shown last is neither passed on nor refilled nor given a new overlay.
        ConvertShownPicture(is.get(), APTS);
    }
    return bitmap;
}

// Before the first picture of the file is shown there is no picture and so no time.
void TCustomPlayer::ConvertShownPicture(TVideoState* is, int64_t& APTS) {
    // cindex is negative until the first picture has been shown.
    const int index = is->pictq.cindex;
    if (index < 0) {
        return;
    }
    TVideoPicture* vp = &is->pictq.queue[index];
    // The time is given through HookTime relative to StartTime. A slot without a time gives -1.
    APTS = std::isnan(vp->pts) ? -1 : HookTime(vp->pts, is->StartTime);
    // A slot without an overlay still reports its time, and the bitmap keeps its cleared pixels.
    if (!vp->bmp) {
        return;
    }
    std::lock_guard canvas(FRGBConverter.Bitmap());
    FRGBConverter.SetColour(vp->colour);
    const TSlotPixels pixels(*FSDLLoader, *vp);
    if (!FRGBConverter.PictureToRGB(pixels.Picture(), pixels.Format(), vp->width, vp->height)) {
        // A failed conversion leaves an empty bitmap rather than a partly drawn one.
        FRGBConverter.Bitmap().SetSize(0, 0);
    }
}

int TCustomPlayer::VideoHookBitsPixel() const {
    // Both converters must use the same depth. SetVideoHookBitsPixel keeps them equal by setting
    // both.
    if (FRGBConverter.BitsPixel() != FHookConverter.BitsPixel()) {
        throw std::logic_error("Assertion failure");
    }
    return FRGBConverter.BitsPixel();
}

void TCustomPlayer::SetVideoHookBitsPixel(int AValue) {
    FRGBConverter.SetBitsPixel(AValue);
    FHookConverter.SetBitsPixel(AValue);
}

bool TCustomPlayer::opt_default(const std::string& opt, const std::string& arg) {
    // The options can only be parsed against the loaded libraries, so the call fails while they
    // are not loaded.
    if (!FFLoader().Loaded(CPlayerLibraries)) {
        DoErrLog("FFmpeg libraries not loaded.");
        return false;
    }
    std::lock_guard lock(optionsLock_);
    if (FOptions->opt_default(opt, arg) < 0) {
        // Prefers the message the options parser recorded. Without one, the error text reports the
        // option as not found.
        SetLastErrMsg(GOptionError.empty() ? print_error(opt, AVERROR_OPTION_NOT_FOUND) : GOptionError);
        return false;
    }
    return true;
}

bool TCustomPlayer::DefaultOptions(const std::string& AOptions) {
    // Each name and value that ParseDefaultOptions yields goes through opt_default, so every one
    // is checked and locked the same way.
    return ParseDefaultOptions(this, AOptions, [this](const std::string& AName, const std::string& AValue) {
        return opt_default(AName, AValue);
    });
}
