// The video side of a player, shared by its units: the decoder thread and the picture queue, the
// refresh pass, the output and the subtitle thread. The rules that need no file (where a picture goes,
// how long it stays, how a subtitle's colours and pixels are blended) are plain functions, so that they
// can be checked on their own.
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>

#include "engine/base/Deinterlace.h"
#include "engine/tools/PictureOrientation.h"
#include "engine/play/EarlyOpen.h"
#include "engine/play/VideoPicture.h"
#include "engine/tools/FormatConverter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/rational.h>
}

struct AVFilterContext;
struct AVFilterGraph;
struct TAVPicture;
class TSDLLoader;

// The overlay's planes in YUV420P order: YV12 keeps V before U.
void OverlayPicture(const SDL_Overlay* overlay, TAVPicture& APicture);

// A slot's picture to read from: the decoded picture itself when the slot holds it (its chroma at its own
// size), else the slot's overlay (4:2:0), locked while this lives.
class TSlotPixels {
public:
    TSlotPixels(TSDLLoader& sdl, const TVideoPicture& slot);
    ~TSlotPixels();
    TSlotPixels(const TSlotPixels&) = delete;
    TSlotPixels& operator=(const TSlotPixels&) = delete;

    const TAVPicture& Picture() const { return picture_; }
    AVPixelFormat Format() const { return format_; }

private:
    TSDLLoader& sdl_;
    SDL_Overlay* locked_ = nullptr;
    TAVPicture picture_;
    AVPixelFormat format_ = AV_PIX_FMT_YUV420P;
};

// givenAspect > 0 is the wanted aspect; otherwise the picture's own, from its size and sample aspect.
TDisplayRect display_rect_for_picture(int xleft, int ytop, int areaWidth, int areaHeight, int picWidth,
                                      int picHeight, AVRational sar, float givenAspect);
// The output size a picture asks for: its height, and the width its aspect gives (nearest pixel).
void DefaultWindowSize(int picWidth, int picHeight, AVRational sar, int& AWidth, int& AHeight);
// The aspect a picture is shown with for the player's AspectRatio: negative fills the output area.
float OutputAspect(float aspectRatio, int areaWidth, int areaHeight);
// The four border rectangles around an inner rectangle of the output area: left, right, top, bottom.
struct TBorderRects {
    TDisplayRect r[4];
};
TBorderRects BorderRects(int xleft, int ytop, int AWidth, int AHeight, const TDisplayRect& inner);

// What the display delay of a picture is corrected by.
struct TSyncFacts {
    bool videoMaster = false;     // the video clock is the master: no correction
    bool externalMaster = false;  // the external clock is the master
    double externalSpeed = 1.0;
    double diff = 0.0;  // video clock minus master clock, seconds (NaN when either has no value)
    double maxFrameDuration = 3600.0;
};
// The delay of the picture shown now, corrected so that the video follows the master clock.
double compute_target_delay(double delay, const TSyncFacts& facts);
// Whether a decoded picture is too late to be queued: its time on screen (duration seconds from diff
// seconds after the master clock, less the filters' delay) is over before it could be shown. A picture
// whose time has begun but not ended is still shown for the rest of it.
bool LateForQueue(double diff, double duration, double filterDelay);
// The longest run of late pictures dropped before their queue, seconds since the last picture went on to
// it: a decoder that stays behind the master clock (a loaded machine, a picture too large for it) still
// has a picture shown this often, late, rather than none until it has caught up.
constexpr double kLongestLateDropRun = 0.05;
// Whether a late picture is still dropped, sinceQueued seconds after the last picture went on to the queue
// (NaN when none has yet).
bool LateDropGoesOn(double sinceQueued);
// Whether the decoder skips the pictures no other picture needs, so that a decoder that fell behind the
// master clock catches up: it starts after kLateToSkip decoded pictures in a row were dropped as late before
// their queue and stops after kInTimeToDecodeAll in a row came in time. Where no picture may be skipped (a
// seek landing on its target, a still picture) it stops at once and counts afresh.
struct TCatchUp {
    static constexpr int kLateToSkip = 3;
    static constexpr int kInTimeToDecodeAll = 24;
    int lateInARow = 0;
    int inTimeInARow = 0;
    bool skipping = false;
};
// The state after one more decoded picture, late or in time.
TCatchUp NextCatchUp(const TCatchUp& state, bool late, bool maySkip);
// What the decoder leaves out while it catches up: the pictures no other needs and the loop filter of the
// rest (a decoder behind at its own pace, 2160p HEVC on a loaded machine, spends much of a picture there).
// The filter left out blurs the edges of blocks until the next key frame; back in time, everything is
// decoded again and the loop filter is as the decoder was opened with (ownLoopFilter).
struct TCatchUpDiscard {
    AVDiscard skipFrame = AVDISCARD_DEFAULT;
    AVDiscard skipLoopFilter = AVDISCARD_DEFAULT;
};
TCatchUpDiscard CatchUpDiscard(bool skipping, AVDiscard ownLoopFilter);
// How long vp stays when next follows it.
double ComputePictureDuration(const TVideoPicture& vp, const TVideoPicture& next, double maxFrameDuration);

// A subtitle palette entry, 0xAARRGGBB, turned into 0xAAYYUUVV (studio-range BT.601).
uint32_t SubtitlePaletteEntry(uint32_t rgba);
// Blends a subtitle rectangle whose palette holds alpha, Y, U and V into a YUV420P picture of
// AWidth x AHeight (planes Y, U, V).
void blend_subtitle_rect(uint8_t* const data[3], const int linesize[3], const AVSubtitleRect& rect,
                         int AWidth, int AHeight);

// Copies a planar YUV picture of 8-bit samples into a 4:2:0 picture of the same size (an overlay),
// through keptScaler (kept, with AFlags) when it is of another layout; the samples keep their range. False
// when the scaler cannot be made.
bool CopyIntoOverlayLayout(const TAVPicture& source, AVPixelFormat AFormat, const TAVPicture& dest, int AWidth,
                           int AHeight, int AFlags, TSwsPtr& keptScaler);

// Copies the last visible pixel of each row into the column right of it, for each plane whose pitch is
// wider than its visible part (scalers may read one pixel past the edge).
void duplicate_right_column(uint8_t* const planes[3], const int pitches[3], int AWidth, int AHeight);

// Links a filter chain text (or nothing: a direct link) between a source and a sink, and configures the
// graph. 0 or a negative FFmpeg error code.
int attach_filter_chain(AVFilterGraph* graph, const char* filters, AVFilterContext* source,
                        AVFilterContext* sink);

// What the video decoder thread keeps between pictures.
struct TVideoDecoderState {
    // The graph's key: rebuilt when the picture or the filter text differs.
    int last_w = 0;
    int last_h = 0;
    int last_format = -2;
    int last_serial = -1;
    std::string lastFilters;
    AVRational frame_rate{0, 1};
    AVRational tb{0, 1};
    int outW = 0;
    int outH = 0;
    int outFormat = -1;
    // Pictures an early open decoded ahead with the decoder this thread took over: shown first, after the
    // queue's first flush marker, which leaves that decoder as it is (keepDecoderAtFlush).
    std::deque<TEarlyDecode::TFramePtr> earlyFrames;
    bool keepDecoderAtFlush = false;
    // A packet sent to the decoder may give more pictures.
    bool packet_pending = false;
    bool packetWasEos = false;
    // The last picture dropped as before a seek's target: shown when the run ends without reaching the
    // target (a seek to the end), and then the run ends (endAfterPicture).
    TEarlyDecode::TFramePtr beforeTarget;
    bool endAfterPicture = false;
    int pkt_serial = 0;
    // Whether the decoder skips pictures to catch up; counted afresh at each flush.
    TCatchUp catchUp;
    // The loop filter setting the decoder was opened with, given back once it is in time.
    AVDiscard ownLoopFilter = AVDISCARD_DEFAULT;
    // Whether the last decoded picture was late for its queue (dropped, or let through to end a long run
    // of drops), and when the last picture went on to the queue (GetSystemTime, NaN before the first).
    bool lastLate = false;
    double lastQueuedTime = NAN;
    // The time the hooks were given for the last picture, seconds: a picture without a time of its own
    // (raw streams, cover art) is given the one after it, or the stream's start for the first.
    double hookPts = NAN;
    // The current filter graph and the deinterlacer's output picture; freed with the state.
    AVFilterGraph* graph = nullptr;
    AVFrame* deinterlaced = nullptr;
    // The file's deinterlace setting, turned off for the rest of the file when the deinterlacer fails.
    bool deinterlace = false;
    // How the stream's pictures are turned upright. Without a filter graph the turn is made here: the
    // picture in YUV420P (converted when decoded in another format) and the upright one.
    TPictureOrientation orientation;
    AVFrame* unturned = nullptr;
    AVFrame* upright = nullptr;
    TSwsPtr toYuv420p;

    TVideoDecoderState() = default;
    ~TVideoDecoderState();
    TVideoDecoderState(const TVideoDecoderState&) = delete;
    TVideoDecoderState& operator=(const TVideoDecoderState&) = delete;
};
