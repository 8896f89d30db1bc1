// Video decoding and the picture queue: the video decoder thread, its filter graph, and the hand-over
// of pictures to the play thread through three SDL overlays.
#include "engine/play/FFPlayVideo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFOptions.h"
#include "engine/load/FFUtils.h"
#include "engine/tools/PictureOrientation.h"
#include "engine/load/FFAPI.h"
#include "engine/load/libsdl.h"
#include "engine/play/FFPlay.h"

namespace {

constexpr double kNoSyncThreshold = 10.0;
constexpr int kAllocWaitSliceMs = 10;
constexpr Uint32 kYV12Overlay = 0x32315659;  // "YV12"

// A picture the output draws as it is: planar YUV of 8-bit samples, chroma at most halved on a side.
bool OutputFormat(AVPixelFormat AFormat) {
    int shiftX = 0;
    int shiftY = 0;
    return PlanarYUV8(PlainFormat(AFormat), shiftX, shiftY) && shiftX <= 1 && shiftY <= 1;
}

double Duration(AVRational rate) {
    return rate.num && rate.den ? static_cast<double>(rate.den) / rate.num : 0.0;
}

double FramePts(const AVFrame* frame, AVRational timeBase) {
    return frame->pts == AV_NOPTS_VALUE ? NAN : static_cast<double>(frame->pts) * av_q2d(timeBase);
}

const char* PixFmtName(int AFormat) {
    const char* name = AFormat >= 0 ? ff::av_get_pix_fmt_name(static_cast<AVPixelFormat>(AFormat)) : nullptr;
    return name ? name : "none";
}

// A frame whose pixels the engine allocated itself (data[0] holds them all), freed with them.
void FreeOwnPicture(AVFrame*& APicture) {
    if (!APicture || !ff::av_frame_free) {
        return;
    }
    if (APicture->data[0] && ff::av_freep) {
        ff::av_freep(&APicture->data[0]);
    }
    ff::av_frame_free(&APicture);
}

// APicture as a YUV420P picture of AWidth x AHeight with pixels of its own, kept while the size stays;
// null when it cannot be had.
AVFrame* KeepOwnPicture(AVFrame*& APicture, int AWidth, int AHeight) {
    if (APicture && APicture->data[0] && APicture->width == AWidth && APicture->height == AHeight) {
        return APicture;
    }
    FreeOwnPicture(APicture);
    APicture = ff::av_frame_alloc();
    if (!APicture) {
        return nullptr;
    }
    if (ff::av_image_alloc(APicture->data, APicture->linesize, AWidth, AHeight, AV_PIX_FMT_YUV420P, 16) < 0) {
        ff::av_frame_free(&APicture);
        return nullptr;
    }
    APicture->width = AWidth;
    APicture->height = AHeight;
    APicture->format = AV_PIX_FMT_YUV420P;
    return APicture;
}

}  // namespace

void OverlayPicture(const SDL_Overlay* overlay, TAVPicture& APicture) {
    APicture = TAVPicture{};
    APicture.data[0] = overlay->pixels[0];
    APicture.data[1] = overlay->pixels[2];
    APicture.data[2] = overlay->pixels[1];
    APicture.linesize[0] = overlay->pitches[0];
    APicture.linesize[1] = overlay->pitches[2];
    APicture.linesize[2] = overlay->pitches[1];
}

TSlotPixels::TSlotPixels(TSDLLoader& sdl, const TVideoPicture& slot) : sdl_(sdl) {
    const AVFrame* frame = slot.frame.get();
    if (frame && frame->data[0]) {
        std::copy_n(frame->data, 4, picture_.data);
        std::copy_n(frame->linesize, 4, picture_.linesize);
        format_ = static_cast<AVPixelFormat>(frame->format);
        return;
    }
    locked_ = slot.bmp;
    sdl_.SDL_LockYUVOverlay(locked_);
    OverlayPicture(locked_, picture_);
}

TSlotPixels::~TSlotPixels() {
    if (locked_) {
        sdl_.SDL_UnlockYUVOverlay(locked_);
    }
}

// The rules.

// The picture's own aspect (its size by its sample aspect) as a fraction, so that a picture in an area of
// its own size fills it to the pixel.
struct TAspectFraction {
    int64_t num = 1;
    int64_t den = 1;
};

TAspectFraction OwnAspect(int picWidth, int picHeight, AVRational sar) {
    if (sar.num <= 0 || sar.den <= 0) {
        sar = AVRational{1, 1};
    }
    TAspectFraction aspect{static_cast<int64_t>(std::max(picWidth, 1)) * sar.num,
                           static_cast<int64_t>(std::max(picHeight, 1)) * sar.den};
    const int64_t common = std::gcd(aspect.num, aspect.den);
    aspect.num /= common;
    aspect.den /= common;
    return aspect;
}

// a x num / den, to the nearest whole number (all positive).
int64_t ScaleRounded(int64_t a, int64_t num, int64_t den) {
    return (a * num + den / 2) / den;
}

// The whole picture at the largest size the area holds, its sides rounded to the nearest pixel (never to
// an even number: one source pixel to one screen pixel at the picture's own size).
TDisplayRect display_rect_for_picture(int xleft, int ytop, int areaWidth, int areaHeight, int picWidth,
                                      int picHeight, AVRational sar, float givenAspect) {
    int64_t w = 0;
    int64_t h = areaHeight;
    if (givenAspect > 0.0f) {
        w = std::llround(static_cast<double>(h) * givenAspect);
        if (w > areaWidth) {
            w = areaWidth;
            h = std::llround(static_cast<double>(w) / givenAspect);
        }
    } else {
        const TAspectFraction aspect = OwnAspect(picWidth, picHeight, sar);
        w = ScaleRounded(h, aspect.num, aspect.den);
        if (w > areaWidth) {
            w = areaWidth;
            h = ScaleRounded(w, aspect.den, aspect.num);
        }
    }
    const int x = static_cast<int>((areaWidth - w) / 2);
    const int y = static_cast<int>((areaHeight - h) / 2);
    return TDisplayRect{xleft + x, ytop + y, std::max(static_cast<int>(w), 1), std::max(static_cast<int>(h), 1)};
}

void DefaultWindowSize(int picWidth, int picHeight, AVRational sar, int& AWidth, int& AHeight) {
    const TDisplayRect rect =
        display_rect_for_picture(0, 0, 32767, picHeight, picWidth, picHeight, sar, 0.0f);
    AWidth = rect.w;
    AHeight = rect.h;
}

float OutputAspect(float aspectRatio, int areaWidth, int areaHeight) {
    if (!(aspectRatio >= 0.0f) && areaWidth != 0 && areaHeight != 0) {
        return static_cast<float>(areaWidth) / static_cast<float>(areaHeight);
    }
    return aspectRatio > 0.0f ? aspectRatio : 0.0f;
}

TBorderRects BorderRects(int xleft, int ytop, int AWidth, int AHeight, const TDisplayRect& r) {
    const int left = std::max(r.x, 0);
    const int right = std::max(AWidth - (r.x + r.w), 0);
    const int top = std::max(r.y, 0);
    const int bottom = std::max(AHeight - (r.y + r.h), 0);
    TBorderRects b;
    b.r[0] = {xleft, ytop, left, AHeight};
    b.r[1] = {xleft + AWidth - right, ytop, right, AHeight};
    b.r[2] = {xleft + left, ytop, AWidth - left - right, top};
    b.r[3] = {xleft + left, ytop + AHeight - bottom, AWidth - left - right, bottom};
    return b;
}

double compute_target_delay(double delay, const TSyncFacts& f) {
    if (f.videoMaster) {
        return delay;
    }
    const double diff = f.diff;
    const double sync_threshold = std::max(0.01, std::min(0.1, delay));
    if (std::isnan(diff) || std::fabs(diff) >= f.maxFrameDuration) {
        return delay;
    }
    if (diff <= -sync_threshold) {
        return std::max(0.0, delay + diff);
    }
    if (diff >= sync_threshold && delay > 0.1) {
        return delay + diff;
    }
    if (diff >= sync_threshold) {
        if (f.externalMaster && f.externalSpeed != 1.0) {
            return delay / f.externalSpeed;
        }
        return 2 * delay;
    }
    return delay;
}

double ComputePictureDuration(const TVideoPicture& vp, const TVideoPicture& next,
                              double maxFrameDuration) {
    if (vp.serial != next.serial) {
        return 0.0;
    }
    const double d = next.pts - vp.pts;
    if (!std::isnan(d) && d > 0 && d <= maxFrameDuration) {
        return d;
    }
    return vp.duration;
}

uint32_t SubtitlePaletteEntry(uint32_t rgba) {
    const int a = static_cast<int>(rgba >> 24 & 0xFF);
    const int r = static_cast<int>(rgba >> 16 & 0xFF);
    const int g = static_cast<int>(rgba >> 8 & 0xFF);
    const int b = static_cast<int>(rgba & 0xFF);
    const int y = (263 * r + 517 * g + 101 * b + 16896) >> 10;
    const int u = ((-152 * r - 298 * g + 450 * b + 511) >> 10) + 128;
    const int v = ((450 * r - 377 * g - 74 * b + 511) >> 10) + 128;
    return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(y) << 16 | static_cast<uint32_t>(u) << 8 |
           static_cast<uint32_t>(v);
}

namespace {

struct TBlendSource {
    const uint8_t* indices;
    int pitch;
    const uint32_t* palette;
    uint32_t Entry(int x, int y) const { return palette[indices[static_cast<ptrdiff_t>(y) * pitch + x]]; }
};

int Alpha(uint32_t entry) {
    return static_cast<int>(entry >> 24);
}

int Chroma(uint32_t entry, int plane) {
    return plane == 1 ? static_cast<int>(entry >> 8 & 0xFF) : static_cast<int>(entry & 0xFF);
}

}  // namespace

void blend_subtitle_rect(uint8_t* const data[3], const int linesize[3], const AVSubtitleRect& rect, int W,
                         int H) {
    if (!rect.data[0] || !rect.data[1]) {
        return;
    }
    const int dstw = std::clamp(rect.w, 0, W);
    const int dsth = std::clamp(rect.h, 0, H);
    const int dstx = rect.x < 0 ? 0 : std::min(rect.x, W - dstw);
    const int dsty = rect.y < 0 ? 0 : std::min(rect.y, H - dsth);
    // Palette indices, one byte per pixel, rows of the rectangle's own line size (its width when none).
    const TBlendSource src{rect.data[0], rect.linesize[0] > 0 ? rect.linesize[0] : rect.w,
                           reinterpret_cast<const uint32_t*>(rect.data[1])};
    for (int y = 0; y < dsth; ++y) {
        uint8_t* lum = data[0] + static_cast<ptrdiff_t>(dsty + y) * linesize[0] + dstx;
        for (int x = 0; x < dstw; ++x) {
            const uint32_t e = src.Entry(x, y);
            const int a = Alpha(e);
            lum[x] = static_cast<uint8_t>(((255 - a) * lum[x] + a * static_cast<int>(e >> 16 & 0xFF)) / 255);
        }
    }
    // Chroma: each sample at half resolution covers the luma pixels of its 2x2 block that lie inside the
    // rectangle; every covered sample is blended once.
    const int cx0 = dstx >> 1;
    const int cy0 = dsty >> 1;
    const int cx1 = (dstx + dstw - 1) >> 1;
    const int cy1 = (dsty + dsth - 1) >> 1;
    if (dstw <= 0 || dsth <= 0) {
        return;
    }
    for (int plane = 1; plane <= 2; ++plane) {
        for (int cy = cy0; cy <= cy1; ++cy) {
            uint8_t* row = data[plane] + static_cast<ptrdiff_t>(cy) * linesize[plane];
            for (int cx = cx0; cx <= cx1; ++cx) {
                int n = 0;
                int alphaSum = 0;
                int valueSum = 0;
                for (int dy = 0; dy < 2; ++dy) {
                    for (int dx = 0; dx < 2; ++dx) {
                        const int lx = cx * 2 + dx - dstx;
                        const int ly = cy * 2 + dy - dsty;
                        if (lx < 0 || ly < 0 || lx >= dstw || ly >= dsth) {
                            continue;
                        }
                        const uint32_t e = src.Entry(lx, ly);
                        ++n;
                        alphaSum += Alpha(e);
                        valueSum += Chroma(e, plane);
                    }
                }
                const int a = alphaSum >> 2;
                const int c = row[cx];
                row[cx] = static_cast<uint8_t>((n * (255 - a) * c + a * valueSum) / (255 * n));
            }
        }
    }
}

void duplicate_right_column(uint8_t* const planes[3], const int pitches[3], int AWidth, int AHeight) {
    for (int plane = 0; plane < 3; ++plane) {
        const int width = plane == 0 ? AWidth : (AWidth + 1) / 2;
        const int height = plane == 0 ? AHeight : (AHeight + 1) / 2;
        if (!planes[plane] || pitches[plane] <= width || width <= 0) {
            continue;
        }
        for (int y = 0; y < height; ++y) {
            uint8_t* row = planes[plane] + static_cast<ptrdiff_t>(y) * pitches[plane];
            row[width] = row[width - 1];
        }
    }
}

bool CopyIntoOverlayLayout(const TAVPicture& source, AVPixelFormat AFormat, const TAVPicture& dest, int AWidth,
                           int AHeight, int AFlags, TSwsPtr& keptScaler) {
    // By the plain layouts, so that the library leaves the range as it is.
    const AVPixelFormat format = PlainFormat(AFormat);
    if (format == AV_PIX_FMT_YUV420P) {
        ff::av_image_copy(const_cast<uint8_t**>(dest.data), const_cast<int*>(dest.linesize),
                          const_cast<const uint8_t**>(source.data), source.linesize, format, AWidth, AHeight);
        return true;
    }
    SwsContext* scaler = KeepScaler(keptScaler, AWidth, AHeight, format, AWidth, AHeight, AV_PIX_FMT_YUV420P, AFlags);
    if (!scaler) {
        return false;
    }
    ff::sws_scale(scaler, source.data, source.linesize, 0, AHeight, dest.data, dest.linesize);
    return true;
}

int attach_filter_chain(AVFilterGraph* graph, const char* filters, AVFilterContext* source,
                        AVFilterContext* sink) {
    const unsigned nb_filters = graph->nb_filters;
    AVFilterInOut* outputs = nullptr;
    AVFilterInOut* inputs = nullptr;
    int ret = 0;
    if (filters) {
        outputs = ff::avfilter_inout_alloc();
        inputs = ff::avfilter_inout_alloc();
        if (!outputs || !inputs) {
            ff::avfilter_inout_free(&outputs);
            ff::avfilter_inout_free(&inputs);
            return AVERROR(ENOMEM);
        }
        outputs->name = ff::av_strdup("in");
        outputs->filter_ctx = source;
        outputs->pad_idx = 0;
        outputs->next = nullptr;
        inputs->name = ff::av_strdup("out");
        inputs->filter_ctx = sink;
        inputs->pad_idx = 0;
        inputs->next = nullptr;
        ret = ff::avfilter_graph_parse_ptr(graph, filters, &inputs, &outputs, nullptr);
    } else {
        ret = ff::avfilter_link(source, 0, sink, 0);
    }
    if (ret >= 0) {
        // The filters just added go first, so that the graph's own filters are configured after them.
        for (unsigned i = 0; i < graph->nb_filters - nb_filters; ++i) {
            std::swap(graph->filters[i], graph->filters[i + nb_filters]);
        }
        ret = ff::avfilter_graph_config(graph, nullptr);
    }
    ff::avfilter_inout_free(&outputs);
    ff::avfilter_inout_free(&inputs);
    return ret;
}

// The decoder thread.

TVideoDecoderState::~TVideoDecoderState() {
    if (graph && ff::avfilter_graph_free) {
        ff::avfilter_graph_free(&graph);
    }
    for (AVFrame** picture : {&deinterlaced, &unturned, &upright}) {
        FreeOwnPicture(*picture);
    }
}

void TCustomPlayer::StartVideoThread(TVideoState* is) {
    is->video_tid = std::make_unique<TFileThread>("video", [this, is] { do_video_thread(is); });
    is->video_tid->Start();
}

namespace {

// The decoder leaves out what CatchUpDiscard says while it catches up (with frame threads too: each
// packet is decoded with the settings it was sent with), and decodes everything again once back in time.
// True when it starts or stops skipping.
bool UpdateCatchUp(AVCodecContext* avctx, TVideoDecoderState& d, const TCatchUp& next) {
    const bool changed = next.skipping != d.catchUp.skipping;
    d.catchUp = next;
    const TCatchUpDiscard discard = CatchUpDiscard(next.skipping, d.ownLoopFilter);
    avctx->skip_frame = discard.skipFrame;
    avctx->skip_loop_filter = discard.skipLoopFilter;
    return changed;
}

}  // namespace

void TCustomPlayer::do_video_thread(TVideoState* is) {
    std::unique_ptr<AVFrame, TFrameDeleter> frame(ff::av_frame_alloc());
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!frame || !pkt) {
        DoErrLog("Error: video decoder out of memory", false);
        return;
    }
    TVideoDecoderState d;
    d.deinterlace = is->settings.deinterlace;
    d.earlyFrames = std::move(is->earlyFrames);
    d.keepDecoderAtFlush = is->earlyDecoderAdopted;
    d.ownLoopFilter = is->videoAvctx->skip_loop_filter;
    AVStream* st = is->video_st;
    d.tb = st->time_base;
    d.frame_rate = ff::av_guess_frame_rate(is->ic, st, nullptr);
    d.orientation = StreamOrientation(st);
    if (is->settings.disableVideoFilter) {
        d.outW = is->videoAvctx->width;
        d.outH = is->videoAvctx->height;
        d.outFormat = is->videoAvctx->pix_fmt;
    }
    int serial = 0;
    for (;;) {
        is->SleepWhilePaused(
            [is] { return !is->paused || is->videoq.abort_request || is->seek.paused || is->open_paused; });
        int ret = get_video_frame(is, d, frame.get(), pkt.get(), serial);
        if (ret < 0) {
            FFLogger().Log(this, llError, Format("Error: get_video_frame() return %d", ret));
            break;
        }
        if (ret == 0 || DropBeforeSeekTarget(is, d, frame.get(), serial)) {
            continue;
        }
        if (is->settings.disableVideoFilter) {
            const double duration = Duration(d.frame_rate);
            const double pts = FramePts(frame.get(), d.tb);
            ret = queue_picture(is, d, UprightPicture(d, deinterlace_picture(d, frame.get())), pts, duration,
                                frame->pkt_pos, serial);
            ff::av_frame_unref(frame.get());
        } else {
            ret = FilterAndQueue(is, d, frame.get(), serial);
        }
        if (ret < 0) {
            break;
        }
        AfterVideoFrame(is);
        if (d.endAfterPicture) {
            d.endAfterPicture = false;
            is->video_finished = serial;
        }
    }
    // Readers of FilterGraph must not use the graph once it is freed with the decoder's state.
    is->filters.FilterGraph = nullptr;
    is->filters.in_video_filter = nullptr;
    is->filters.out_video_filter = nullptr;
}

void TCustomPlayer::MarkFirstPictureAfterSeek(TVideoState* is) {
    if (is->seek.done && is->seek.flushed) {
        is->seek.done = 0;
        is->seek.paused = 2;
    }
}

void TCustomPlayer::AfterVideoFrame(TVideoState* is) {
    MarkFirstPictureAfterSeek(is);
    FPictEvent.SetEvent();
    is->EndEventDone = 0;
    if (FSeeking && !is->seek.req) {
        FSeeking = false;
    }
}

int TCustomPlayer::get_video_frame(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, AVPacket* pkt,
                                   int& serial) {
    if (!d.packet_pending && !d.earlyFrames.empty() && !d.keepDecoderAtFlush) {
        ff::av_frame_move_ref(frame, d.earlyFrames.front().get());
        d.earlyFrames.pop_front();
        serial = d.pkt_serial;
        return FinishVideoFrame(is, d, frame, serial);
    }
    if (!d.packet_pending) {
        ff::av_packet_unref(pkt);
        bool flush = false;
        if (packet_queue_get(&is->videoq, pkt, 1, &d.pkt_serial, &flush) < 0) {
            return -1;
        }
        serial = d.pkt_serial;
        if (flush) {
            if (d.keepDecoderAtFlush) {
                d.keepDecoderAtFlush = false;
            } else {
                ff::avcodec_flush_buffers(is->videoAvctx.get());
                d.earlyFrames.clear();
            }
            // The pictures after a flush (a seek's target first) are all decoded until they fall behind.
            UpdateCatchUp(is->videoAvctx.get(), d, TCatchUp{});
            d.beforeTarget.reset();
            is->seek.flushed = 1;
            return 0;
        }
        d.packetWasEos = !pkt->data && pkt->size == 0;
        if (!d.packetWasEos && is->video_finished == serial) {
            // The input went on past where its end was met (a file still being written): the run goes on.
            is->video_finished = 0;
        }
        // The end-of-stream packet drains the decoder.
        if (ff::avcodec_send_packet(is->videoAvctx.get(), d.packetWasEos ? nullptr : pkt) < 0 &&
            !d.packetWasEos) {
            return 0;
        }
        d.packet_pending = true;
    }
    serial = d.pkt_serial;
    const int ret = ff::avcodec_receive_frame(is->videoAvctx.get(), frame);
    if (ret < 0) {
        d.packet_pending = false;
        if (ret == AVERROR_EOF) {
            // A drained decoder takes packets again only after a flush.
            ff::avcodec_flush_buffers(is->videoAvctx.get());
            int targetSerial = serial;
            if (d.beforeTarget && is->seek.targetVideoSerial.compare_exchange_strong(targetSerial, -1)) {
                // Every picture of the run was before the target: the last one is shown, then it ends.
                ff::av_frame_move_ref(frame, d.beforeTarget.get());
                d.beforeTarget.reset();
                d.endAfterPicture = true;
                return 1;
            }
            is->video_finished = serial;
        }
        // The end is reported by the play thread, the only one that reports positions (two reporters
        // could hand the owner a position lower than the one before); it looks now, paused or not.
        if (d.packetWasEos && !is->EndEventDone) {
            is->endCheckDue = true;
            WakePlayLoop();
        }
        return 0;
    }
    const int shown = FinishVideoFrame(is, d, frame, serial);
    // A picture landing a seek, or a still picture, is never skipped.
    const bool maySkip = is->seek.targetVideoSerial != serial &&
                         !(is->video_st.load()->disposition & AV_DISPOSITION_ATTACHED_PIC);
    if (UpdateCatchUp(is->videoAvctx.get(), d, NextCatchUp(d.catchUp, d.lastLate, maySkip))) {
        FFLogger().Log(this, llInfo,
                       d.catchUp.skipping ? "The video decoder is behind: pictures no other needs are skipped"
                                          : "The video decoder is in time: every picture is decoded");
    }
    return shown;
}

TCatchUp NextCatchUp(const TCatchUp& state, bool late, bool maySkip) {
    TCatchUp next;
    if (!maySkip) {
        return next;
    }
    next.lateInARow = late ? std::min(state.lateInARow + 1, TCatchUp::kLateToSkip) : 0;
    next.inTimeInARow = late ? 0 : std::min(state.inTimeInARow + 1, TCatchUp::kInTimeToDecodeAll);
    next.skipping = state.skipping ? next.inTimeInARow < TCatchUp::kInTimeToDecodeAll
                                   : next.lateInARow >= TCatchUp::kLateToSkip;
    return next;
}

TCatchUpDiscard CatchUpDiscard(bool skipping, AVDiscard ownLoopFilter) {
    TCatchUpDiscard discard;
    discard.skipFrame = skipping ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    discard.skipLoopFilter = skipping ? AVDISCARD_ALL : ownLoopFilter;
    return discard;
}

// A decoded picture's time and aspect; 0 when it is dropped as late, 1 to show it.
int TCustomPlayer::FinishVideoFrame(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial) {
    if (settings_.decoderReorderPts == -1) {
        frame->pts = frame->best_effort_timestamp;
    } else if (settings_.decoderReorderPts == 0) {
        frame->pts = frame->pkt_dts;
    }
    AVStream* st = is->video_st;
    frame->sample_aspect_ratio = ff::av_guess_sample_aspect_ratio(is->ic, st, frame);
    d.lastLate = DropEarly(is, frame, serial);
    const double now = GetSystemTime();
    if (d.lastLate && LateDropGoesOn(now - d.lastQueuedTime)) {
        is->frame_drops_early = is->frame_drops_early + 1;
        ff::av_frame_unref(frame);
        return 0;
    }
    d.lastQueuedTime = now;
    return 1;
}

// A seek lands on the key frame at or before its target: the pictures that end before the target are
// decoded but not shown, so that the first one shown is the one due at the target. The last of them is
// kept for a run that ends before the target.
bool TCustomPlayer::DropBeforeSeekTarget(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial) {
    int targetSerial = serial;
    if (is->seek.targetVideoSerial != serial) {
        return false;
    }
    const double target = is->seek.target;
    const double pts = frame->pts == AV_NOPTS_VALUE
                           ? NAN
                           : av_q2d(is->video_st.load()->time_base) * static_cast<double>(frame->pts);
    const double duration = Duration(d.frame_rate);
    // A picture that ends on the target (within the rounding of times in seconds) is before it.
    if (std::isnan(pts) || std::isnan(target) || pts + duration > target + TSeekRequest::kTargetRounding) {
        // Reached (or no time to tell): the rest of the run is shown as it comes.
        is->seek.targetVideoSerial.compare_exchange_strong(targetSerial, -1);
        d.beforeTarget.reset();
        return false;
    }
    if (!d.beforeTarget) {
        d.beforeTarget.reset(ff::av_frame_alloc());
    }
    if (d.beforeTarget) {
        ff::av_frame_unref(d.beforeTarget.get());
        ff::av_frame_move_ref(d.beforeTarget.get(), frame);
    } else {
        ff::av_frame_unref(frame);
    }
    return true;
}

bool TCustomPlayer::DropEarly(TVideoState* is, const AVFrame* frame, int serial) {
    const bool allowed =
        settings_.framedrop > 0 ||
        (settings_.framedrop < 0 && master_sync_kind(is) != AV_SYNC_VIDEO_MASTER && !is->step);
    if (!allowed || frame->pts == AV_NOPTS_VALUE) {
        return false;
    }
    AVStream* st = is->video_st;
    const double dpts = av_q2d(st->time_base) * static_cast<double>(frame->pts);
    const double diff = dpts - master_clock_value(is);
    const double duration = Duration(ff::av_guess_frame_rate(is->ic, st, nullptr));
    return !std::isnan(diff) && std::fabs(diff) < kNoSyncThreshold &&
           LateForQueue(diff, duration, is->frame_last_filter_delay) && serial == ClockSerial(&is->vidclk) &&
           is->videoq.nb_packets > 0;
}

bool LateForQueue(double diff, double duration, double filterDelay) {
    return diff + std::max(duration, 0.0) - filterDelay < 0;
}

bool LateDropGoesOn(double sinceQueued) {
    return !(sinceQueued >= kLongestLateDropRun);
}

int TCustomPlayer::FilterAndQueue(TVideoState* is, TVideoDecoderState& d, AVFrame* frame, int serial) {
    const std::string filters = settings_.videoFilters.Load();
    const bool changed =
        d.last_w != frame->width || d.last_h != frame->height || d.last_format != frame->format ||
        (d.last_serial != serial && settings_.resetFilterAfterSeeking) || d.lastFilters != filters;
    std::unique_lock graphLock(is->filters.commandLock);
    if (changed) {
        if (!(d.last_format == -2 && d.last_serial == -1)) {
            FFLogger().Log(this, llInfo,
                           Format("Video frame changed from size:%dx%d format:%s serial:%d to size:%dx%d "
                                  "format:%s serial:%d",
                                  d.last_w, d.last_h, PixFmtName(d.last_format), d.last_serial, frame->width,
                                  frame->height, PixFmtName(frame->format), serial));
        }
        is->filters.FilterGraph = nullptr;
        is->filters.in_video_filter = nullptr;
        is->filters.out_video_filter = nullptr;
        ff::avfilter_graph_free(&d.graph);
        d.graph = ff::avfilter_graph_alloc();
        const int ret = d.graph ? configure_video_filters(d.graph, is, filters, frame) : AVERROR(ENOMEM);
        if (ret < 0) {
            PushQuitEvent(is);
            FFLogger().Log(this, llError, print_error("configure_video_filters() failed", ret));
            ff::av_frame_unref(frame);
            return ret;
        }
        is->filters.FilterGraph = d.graph;
        d.last_w = frame->width;
        d.last_h = frame->height;
        d.last_format = frame->format;
        d.last_serial = serial;
        d.lastFilters = filters;
        AVFilterContext* sink = is->filters.out_video_filter;
        d.frame_rate = ff::av_buffersink_get_frame_rate(sink);
        d.outW = ff::av_buffersink_get_w(sink);
        d.outH = ff::av_buffersink_get_h(sink);
        d.outFormat = ff::av_buffersink_get_format(sink);
    }
    int ret = ff::av_buffersrc_add_frame(is->filters.in_video_filter, frame);
    graphLock.unlock();
    if (ret < 0) {
        ff::av_frame_unref(frame);
        return ret;
    }
    while (ret >= 0) {
        is->frame_last_returned_time = GetSystemTime();
        {
            std::lock_guard sinkLock(is->filters.commandLock);
            ret = ff::av_buffersink_get_frame_flags(is->filters.out_video_filter, frame, 0);
        }
        if (ret < 0) {
            if (ret == AVERROR_EOF) {
                is->video_finished = serial;
            }
            ret = 0;
            break;
        }
        double delay = GetSystemTime() - is->frame_last_returned_time;
        if (std::fabs(delay) > 1.0) {
            delay = 0.0;
        }
        is->frame_last_filter_delay = delay;
        d.tb = ff::av_buffersink_get_time_base(is->filters.out_video_filter);
        const double duration = Duration(d.frame_rate);
        const double pts = FramePts(frame, d.tb);
        ret = queue_picture(is, d, deinterlace_picture(d, frame), pts, duration, frame->pkt_pos, serial);
        ff::av_frame_unref(frame);
    }
    return ret;
}

int TCustomPlayer::configure_video_filters(AVFilterGraph* graph, TVideoState* is, const std::string& vfilters,
                                           AVFrame* frame) {
    AVStream* st = is->video_st;
    const AVRational fr = ff::av_guess_frame_rate(is->ic, st, nullptr);
    graph->scale_sws_opts = ff::av_strdup(Format("flags=%lld", static_cast<long long>(Fsws_flags)).c_str());
    const AVCodecContext* codecpar = is->videoAvctx.get();
    std::string args =
        Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width, frame->height,
               frame->format, st->time_base.num, st->time_base.den, codecpar->sample_aspect_ratio.num,
               std::max(codecpar->sample_aspect_ratio.den, 1));
    if (fr.num && fr.den) {
        args += Format(":frame_rate=%d/%d", fr.num, fr.den);
    }
    AVFilterContext* src = nullptr;
    AVFilterContext* sink = nullptr;
    int ret = ff::avfilter_graph_create_filter(&src, ff::avfilter_get_by_name("buffer"), "ffplay_buffer",
                                               args.c_str(), nullptr, graph);
    if (ret < 0) {
        return ret;
    }
    ret = ff::avfilter_graph_create_filter(&sink, ff::avfilter_get_by_name("buffersink"), "ffplay_buffersink",
                                           nullptr, nullptr, graph);
    if (ret < 0) {
        return ret;
    }
    // The output takes these as they are (a conversion to 4:2:0 would lose chroma, and one from a
    // full-range format its range's precision); the picture's colour goes with each.
    const int pix_fmts[] = {AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUV422P,
                            AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUVJ444P};
    ret = ff::av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(pix_fmts), sizeof(pix_fmts),
                             AV_OPT_SEARCH_CHILDREN);
    if (ret < 0) {
        return ret;
    }
    // Pictures of odd sides go out whole: the output and the overlays take them as they are.
    AVFilterContext* chainEnd = sink;
    ret = InsertUprightFilters(graph, StreamOrientation(st), chainEnd);
    if (ret < 0) {
        return ret;
    }
    if (!vfilters.empty()) {
        FFLogger().Log(this, llInfo, Format("Parse filters: %s", vfilters.c_str()));
    }
    ret = attach_filter_chain(graph, vfilters.empty() ? nullptr : vfilters.c_str(), src, chainEnd);
    if (ret < 0) {
        return ret;
    }
    is->filters.in_video_filter = src;
    is->filters.out_video_filter = sink;
    return 0;
}

// The filters that turn the picture upright go after the user's chain, just before the output. chainEnd
// is where the user's chain now ends.
int TCustomPlayer::InsertUprightFilters(AVFilterGraph* graph, const TPictureOrientation& orientation,
                                        AVFilterContext*& chainEnd) {
    const std::vector<TOrientationFilter> filters = OrientationFilters(orientation);
    // Made from the last to the first, each linked in front of the one made before it.
    for (auto f = filters.rbegin(); f != filters.rend(); ++f) {
        AVFilterContext* filter = nullptr;
        const std::string name = "upright_" + f->name;
        int ret = ff::avfilter_graph_create_filter(&filter, ff::avfilter_get_by_name(f->name.c_str()),
                                                   name.c_str(), f->args.empty() ? nullptr : f->args.c_str(),
                                                   nullptr, graph);
        if (ret < 0) {
            return ret;
        }
        ret = ff::avfilter_link(filter, 0, chainEnd, 0);
        if (ret < 0) {
            return ret;
        }
        chainEnd = filter;
    }
    return 0;
}

AVFrame* TCustomPlayer::deinterlace_picture(TVideoDecoderState& d, AVFrame* frame) {
    if (!d.deinterlace) {
        return frame;
    }
    const int size = ff::av_image_get_buffer_size(static_cast<AVPixelFormat>(d.outFormat), d.outW, d.outH, 1);
    if (PlainFormat(static_cast<AVPixelFormat>(d.outFormat)) != AV_PIX_FMT_YUV420P || size <= 0 ||
        PlainFormat(static_cast<AVPixelFormat>(frame->format)) != AV_PIX_FMT_YUV420P) {
        FFLogger().Log(this, llError, "deinterlacing failed.");
        d.deinterlace = false;
        return frame;
    }
    AVFrame* out = d.deinterlaced;
    if (!out || out->width != d.outW || out->height != d.outH) {
        if (!out) {
            out = d.deinterlaced = ff::av_frame_alloc();
        } else if (out->data[0]) {
            ff::av_freep(&out->data[0]);
        }
        if (!out ||
            ff::av_image_alloc(out->data, out->linesize, d.outW, d.outH, AV_PIX_FMT_YUV420P, 16) < 0) {
            FFLogger().Log(this, llError, "deinterlace buffer malloc error.");
            d.deinterlace = false;
            if (out) {
                out->data[0] = nullptr;
                out->width = 0;
            }
            return frame;
        }
        out->width = d.outW;
        out->height = d.outH;
        out->format = AV_PIX_FMT_YUV420P;
    }
    // The deinterlacer takes even widths and heights in fours: the lines and the column past those are
    // copied as they are.
    const int width = d.outW & ~1;
    const int height = d.outH & ~3;
    if (width != d.outW || height != d.outH) {
        ff::av_image_copy(out->data, out->linesize, const_cast<const uint8_t**>(frame->data), frame->linesize,
                          AV_PIX_FMT_YUV420P, d.outW, d.outH);
    }
    if (!DeinterlaceYuv420p(out->data, out->linesize, frame->data, frame->linesize, width, height)) {
        FFLogger().Log(this, llError, "deinterlacing failed.");
        d.deinterlace = false;
        return frame;
    }
    out->format = frame->format;
    out->colorspace = frame->colorspace;
    out->color_range = frame->color_range;
    out->sample_aspect_ratio = frame->sample_aspect_ratio;
    out->pts = frame->pts;
    return out;
}

// Without a filter graph: the picture turned upright by hand, from YUV420P (the overlays' format).
AVFrame* TCustomPlayer::UprightPicture(TVideoDecoderState& d, AVFrame* frame) {
    if (d.orientation.Upright()) {
        return frame;
    }
    const int w = frame->width;
    const int h = frame->height;
    AVFrame* yuv = frame;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    // Decided before the turn, as the rule of an untagged picture goes by its decoded size.
    const TPictureColour colour = ResolveColour(frame->colorspace, frame->color_range, format, w, h);
    if (PlainFormat(format) != AV_PIX_FMT_YUV420P) {
        yuv = KeepOwnPicture(d.unturned, w, h);
        // The plain layout keeps the samples' range, which the colour names.
        SwsContext* scaler = yuv ? KeepScaler(d.toYuv420p, w, h, PlainFormat(format), w, h, AV_PIX_FMT_YUV420P,
                                              Fsws_flags)
                                 : nullptr;
        if (!scaler) {
            FFLogger().Log(this, llError, "The picture could not be turned upright.");
            return frame;
        }
        ff::sws_scale(scaler, frame->data, frame->linesize, 0, h, yuv->data, yuv->linesize);
    }
    int uw = 0;
    int uh = 0;
    UprightSize(d.orientation, w, h, uw, uh);
    AVFrame* out = KeepOwnPicture(d.upright, uw, uh);
    if (!out) {
        FFLogger().Log(this, llError, "The picture could not be turned upright.");
        return frame;
    }
    // The chroma planes of a 4:2:0 picture are half its size, rounded up, on each side.
    for (int plane = 0; plane < 3; ++plane) {
        const int pw = plane == 0 ? w : (w + 1) / 2;
        const int ph = plane == 0 ? h : (h + 1) / 2;
        OrientPlane(yuv->data[plane], yuv->linesize[plane], pw, ph, 1, out->data[plane], out->linesize[plane],
                    d.orientation);
    }
    out->colorspace = colour.matrix;
    out->color_range = colour.range;
    out->sample_aspect_ratio = frame->sample_aspect_ratio;
    UprightSampleAspect(d.orientation, out->sample_aspect_ratio.num, out->sample_aspect_ratio.den);
    out->pts = frame->pts;
    return out;
}

// The picture queue.

// The hooks' time of a picture: its own, else a best effort from the picture before it (one picture's
// duration on) or, for the first, from the stream's start.
double TCustomPlayer::VideoHookTime(TVideoState* is, TVideoDecoderState& d, double pts, double duration) {
    if (!std::isnan(pts)) {
        d.hookPts = pts;
    } else if (!std::isnan(d.hookPts)) {
        d.hookPts += duration > 0.0 ? duration : 0.0;
    } else {
        const AVStream* st = is->video_st;
        d.hookPts = st && st->start_time != AV_NOPTS_VALUE
                        ? static_cast<double>(st->start_time) * av_q2d(st->time_base)
                        : static_cast<double>(is->StartTime) / AV_TIME_BASE;
    }
    return d.hookPts;
}

int TCustomPlayer::queue_picture(TVideoState* is, TVideoDecoderState& d, AVFrame* src_frame, double pts,
                                 double duration, int64_t pos, int serial) {
    {
        // Woken when the play thread takes a picture and when the queue is aborted (both under
        // pictq.mutex): a wait in time slices would wake this thread several times for each picture.
        std::unique_lock lock(is->pictq.mutex);
        is->pictq.cond.wait(
            lock, [is] { return is->pictq.size < VIDEO_PICTURE_QUEUE_SIZE - 1 || is->videoq.abort_request; });
    }
    if (is->videoq.abort_request) {
        return -1;
    }
    TVideoPicture* vp = &is->pictq.queue[is->pictq.windex];
    vp->sar = src_frame->sample_aspect_ratio;
    vp->colour = ResolveColour(src_frame->colorspace, src_frame->color_range,
                               static_cast<AVPixelFormat>(src_frame->format), src_frame->width, src_frame->height);
    const int width = src_frame->width;
    const int height = src_frame->height;
    if (!vp->bmp || !vp->allocated || vp->width != width || vp->height != height) {
        if (!RequestOverlay(is, vp, width, height)) {
            return -1;
        }
    }
    if (!vp->bmp) {
        return 0;
    }
    if (FillOverlay(is, vp, src_frame, VideoHookTime(is, d, pts, duration)) < 0) {
        return -1;
    }
    vp->pts = pts;
    vp->duration = duration;
    vp->pos = pos;
    vp->serial = serial;
    is->pictq.windex = (is->pictq.windex + 1) % VIDEO_PICTURE_QUEUE_SIZE;
    bool wasEmpty = false;
    {
        std::lock_guard lock(is->pictq.mutex);
        // The first picture after a seek is marked before the play thread can see it, so that a paused
        // refresh shows it instead of taking it for a picture from before the seek.
        MarkFirstPictureAfterSeek(is);
        wasEmpty = is->pictq.size == 0;
        ++is->pictq.size;
    }
    is->pictq.totalSize = is->pictq.totalSize + 1;
    // Only a play thread that found the queue empty waits for a picture; with one queued it sleeps until
    // that one is due, and the pass that shows it looks at the next (PlayLoopWaitAfterShown). A paused
    // loop sleeps until woken: a picture queued meanwhile may be the one a paused seek shows.
    if (wasEmpty || is->paused) {
        WakePlayLoop();
    }
    return 0;
}

// Asks the play thread for an overlay of the picture's size and waits for it. False when the queue was
// aborted meanwhile.
bool TCustomPlayer::RequestOverlay(TVideoState* is, TVideoPicture* vp, int width, int height) {
    vp->allocated = 0;
    vp->abort_allocate = 0;
    vp->width = width;
    vp->height = height;
    SDL_Event event{};
    event.type = kAllocEvent;
    event.user.data1 = is;
    if (FSDLLoader->SDL_PushEvent(&event) < 0) {
        FFLogger().Log(this, llError, "The picture could not be queued: the event queue is full");
        return false;
    }
    // The play loop sees SDL's queue only when it wakes.
    WakePlayLoop();
    std::unique_lock lock(is->pictq.mutex);
    while (!vp->allocated && !is->videoq.abort_request && !vp->abort_allocate) {
        is->pictq.cond.wait_for(lock, std::chrono::milliseconds(kAllocWaitSliceMs));
    }
    if (is->videoq.abort_request) {
        lock.unlock();
        SDL_Event taken{};
        const Uint32 mask = 1u << kAllocEvent;
        if (FSDLLoader->SDL_PeepEvents(&taken, 1, SDL_GETEVENT, mask) != 1) {
            // The play thread is making the overlay: wait for its answer or for the file's end.
            lock.lock();
            while (!vp->allocated && !vp->abort_allocate && !is->abort_request) {
                is->pictq.cond.wait_for(lock, std::chrono::milliseconds(kAllocWaitSliceMs));
            }
        }
        return false;
    }
    return true;
}

// With no hook to see the overlay, no flip and the filter graph's YUV420P picture (the overlay's format)
// in buffers of the codec libraries, the slot keeps a reference to the picture, which the output draws
// into the window from there: no copy into the overlay. Otherwise the slot's reference is dropped and the
// overlay is filled.
bool TCustomPlayer::KeepFrameReference(TVideoState* is, TVideoPicture* vp, AVFrame* src_frame) {
    if (vp->frame) {
        ff::av_frame_unref(vp->frame.get());
    }
    const bool reference = !is->settings.disableVideoFilter && !settings_.videoHook && !settings_.frameHook &&
                           !settings_.verticalFlip && src_frame->buf[0] &&
                           OutputFormat(static_cast<AVPixelFormat>(src_frame->format)) && !vp->bmp->hw_overlay;
    if (!reference) {
        return false;
    }
    if (!vp->frame) {
        vp->frame.reset(ff::av_frame_alloc());
    }
    return vp->frame && ff::av_frame_ref(vp->frame.get(), src_frame) >= 0;
}

int TCustomPlayer::FillOverlay(TVideoState* is, TVideoPicture* vp, AVFrame* src_frame, double hookPts) {
    if (KeepFrameReference(is, vp, src_frame)) {
        return 0;
    }
    SDL_Overlay* bmp = vp->bmp;
    FSDLLoader->SDL_LockYUVOverlay(bmp);
    TAVPicture pict;
    OverlayPicture(bmp, pict);
    uint8_t* savedData[4];
    int savedLinesize[4];
    std::copy_n(src_frame->data, 4, savedData);
    std::copy_n(src_frame->linesize, 4, savedLinesize);
    if (settings_.verticalFlip) {
        src_frame->data[0] += static_cast<ptrdiff_t>(src_frame->linesize[0]) * (vp->height - 1);
        src_frame->data[1] += static_cast<ptrdiff_t>(src_frame->linesize[1]) * ((vp->height + 1) / 2 - 1);
        src_frame->data[2] += static_cast<ptrdiff_t>(src_frame->linesize[2]) * ((vp->height + 1) / 2 - 1);
        for (int i = 0; i < 3; ++i) {
            src_frame->linesize[i] = -src_frame->linesize[i];
        }
    }
    TAVPicture source;
    std::copy_n(src_frame->data, 4, source.data);
    std::copy_n(src_frame->linesize, 4, source.linesize);
    const auto srcFormat = static_cast<AVPixelFormat>(src_frame->format);
    // The hook's RGB comes and goes back by the picture's own colour, the overlay's.
    FHookConverter.SetColour({src_frame->colorspace, src_frame->color_range});
    int result = 0;
    const bool filtered = !is->settings.disableVideoFilter;
    // Unfiltered, a hook that takes the picture writes the overlay itself; filtered, it works on the copy.
    const bool hookWrote = !filtered && settings_.videoHook &&
                           DoVideoHook(FHookConverter, this, OnVideoHook, source, pict, hookPts, is->StartTime,
                                       vp->width, vp->height, AV_PIX_FMT_YUV420P, srcFormat);
    if (!hookWrote &&
        !CopyIntoOverlayLayout(source, srcFormat, pict, vp->width, vp->height, Fsws_flags, is->img_convert_ctx)) {
        FFLogger().Log(this, llError, "Cannot initialize the conversion context.");
        result = -1;
    } else if (filtered && settings_.videoHook) {
        DoVideoHook(FHookConverter, this, OnVideoHook, source, pict, hookPts, is->StartTime, vp->width, vp->height,
                    AV_PIX_FMT_YUV420P, srcFormat);
    }
    if (result == 0) {
        if (settings_.frameHook) {
            DoFrameHook(this, OnFrameHook, pict, AV_PIX_FMT_YUV420P, vp->width, vp->height, hookPts,
                        is->StartTime);
        }
        duplicate_right_column(pict.data, pict.linesize, vp->width, vp->height);
    }
    FSDLLoader->SDL_UnlockYUVOverlay(bmp);
    std::copy_n(savedData, 4, src_frame->data);
    std::copy_n(savedLinesize, 4, src_frame->linesize);
    return result;
}

// On the play thread: makes the overlay that the decoder asked for.
void TCustomPlayer::alloc_picture() {
    TVideoState* is = FVideoState;
    if (!is) {
        return;
    }
    TVideoPicture* vp = &is->pictq.queue[is->pictq.windex];
    free_picture(vp);
    video_open(is, false, vp);
    FFrameWidth = vp->width;
    FFrameHeight = vp->height;
    SDL_Surface* screen = sdlHost_->Screen();
    // The overlay's sides are even, as its half-size chroma planes need: a picture of an odd side fills
    // all but its last column or line, which the picture's own last one repeats into.
    const int overlayWidth = (vp->width + 1) & ~1;
    const int overlayHeight = (vp->height + 1) & ~1;
    SDL_Overlay* bmp =
        screen ? FSDLLoader->SDL_CreateYUVOverlay(overlayWidth, overlayHeight, kYV12Overlay, screen) : nullptr;
    if (bmp) {
        FSDLLoader->SDL_LockYUVOverlay(bmp);
        FSDLLoader->SDL_UnlockYUVOverlay(bmp);
    }
    vp->bmp = bmp;
    const bool good = bmp && bmp->pitches[0] >= overlayWidth &&
                      std::llabs(static_cast<long long>(bmp->pixels[1] - bmp->pixels[0])) >=
                          static_cast<long long>(overlayHeight) * bmp->pitches[0];
    if (good) {
        std::lock_guard lock(is->pictq.mutex);
        vp->allocated = 1;
        is->pictq.cond.notify_all();
        return;
    }
    if (bmp) {
        FFLogger().Log(this, llFatal,
                       Format("Error: the video system does not support an image size of %dx%d pixels. Try "
                              "using -lowres or -vf \"scale=w:h\" to reduce the image size.",
                              vp->width, vp->height));
    } else {
        const char* error = screen ? FSDLLoader->SDL_GetError() : "there is no output surface";
        FFLogger().Log(this, llFatal, Format("SDL_CreateYUVOverlay() error: %s", error ? error : ""));
    }
    free_picture(vp);
    {
        std::lock_guard lock(is->pictq.mutex);
        vp->abort_allocate = 1;
        is->pictq.cond.notify_all();
    }
    // The file closes through the play loop's quit, so that the loop ends with it.
    PushQuitEvent(is);
}
