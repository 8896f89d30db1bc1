// Subtitle decoding: the subtitle decoder thread turns bitmap subtitles into subpictures whose palette
// is already in the picture's colour space, so that the output blends them straight into the overlay.
#include <chrono>
#include <cmath>
#include <thread>

#include "engine/load/FFLog.h"
#include "engine/load/FFUtils.h"
#include "engine/load/FFAPI.h"
#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayVideo.h"

namespace {

constexpr int kWaitSliceMs = 10;

// Rewrites each rectangle's palette in place, entry by entry through SubtitlePaletteEntry; a
// rectangle with no palette (data[1] null) is left as it is.
void ConvertPalettes(AVSubtitle& sub) {
    for (unsigned i = 0; i < sub.num_rects; ++i) {
        AVSubtitleRect* rect = sub.rects[i];
        auto* palette = reinterpret_cast<uint32_t*>(rect->data[1]);
        if (!palette) {
            continue;
        }
        for (int j = 0; j < rect->nb_colors; ++j) {
            palette[j] = SubtitlePaletteEntry(palette[j]);
        }
    }
}

}  // namespace

void TCustomPlayer::StartSubtitleThread(TVideoState* is) {
    is->subtitle_tid = std::make_unique<TFileThread>("subtitle", [this, is] { do_subtitle_thread(is); });
    is->subtitle_tid->Start();
}

// Resetting to an empty AVSubtitle after freeing leaves the slot with no rectangles, so a later
// free of the same slot finds nothing to release.
void TCustomPlayer::free_subtitle_picture(TSubPicture* sp) {
    if (ff::avsubtitle_free) {
        ff::avsubtitle_free(&sp->sub);
    }
    sp->sub = AVSubtitle{};
}

void TCustomPlayer::do_subtitle_thread(TVideoState* is) {
    TPacketPtr pkt(ff::av_packet_alloc());
    if (!pkt) {
        return;
    }
    for (;;) {
        is->SleepWhilePaused([is] {
            return !is->paused || is->subtitleq.abort_request || is->seek.paused || is->open_paused;
        });
        ff::av_packet_unref(pkt.get());
        int serial = 0;
        bool flush = false;
        // Blocks until a packet arrives; a negative result means the queue was aborted and the
        // thread ends. A flush packet only resets the decoder.
        if (packet_queue_get(&is->subtitleq, pkt.get(), 1, &serial, &flush) < 0) {
            return;
        }
        if (flush) {
            ff::avcodec_flush_buffers(is->subtitleAvctx.get());
            continue;
        }
        {
            std::unique_lock lock(is->subpq.mutex);
            // Waits in 10 ms slices for a free slot, looking at the abort flag on each wake so
            // that a stopping player is never left waiting here.
            while (is->subpq.size >= SUBPICTURE_QUEUE_SIZE && !is->subtitleq.abort_request) {
                is->subpq.cond.wait_for(lock, std::chrono::milliseconds(kWaitSliceMs));
            }
        }
        if (is->subtitleq.abort_request) {
            return;
        }
        // The slot at windex is filled without the lock: the reader sees it only after size grows
        // under the mutex at the end of the pass.
        TSubPicture* sp = &is->subpq.queue[is->subpq.windex];
        double pts = 0.0;
        if (pkt->pts != AV_NOPTS_VALUE) {
            pts = av_q2d(is->subtitle_st.load()->time_base) * static_cast<double>(pkt->pts);
        }
        int got_subtitle = 0;
        ff::avcodec_decode_subtitle2(is->subtitleAvctx.get(), &sp->sub, &got_subtitle, pkt.get());
        if (!got_subtitle) {
            continue;
        }
        // Only bitmap subtitles (format 0) are queued; any other decoded subtitle is freed and its
        // slot reused.
        if (sp->sub.format != 0) {
            free_subtitle_picture(sp);
            continue;
        }
        if (sp->sub.pts != AV_NOPTS_VALUE) {
            // The decoder's pts is in AV_TIME_BASE units: 2500000 gives 2.5 s, replacing the
            // packet's time.
            pts = static_cast<double>(sp->sub.pts) / AV_TIME_BASE;
        }
        sp->pts = pts;
        sp->serial = serial;
        ConvertPalettes(sp->sub);
        is->subpq.windex = (is->subpq.windex + 1) % SUBPICTURE_QUEUE_SIZE;
        std::lock_guard lock(is->subpq.mutex);
        ++is->subpq.size;
    }
}
