#include "engine/tools/SliceConverter.h"

#include <sched.h>

#include <algorithm>

#include "engine/load/FFAPI.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace {

// The frames only lend the library the caller's planes: their buffers free nothing.
void LentBufferFree(void*, uint8_t*) {}

// A frame over planes the caller owns, in the form the library's frame interface takes (it references
// the frame's buffers instead of copying the planes when it has some).
bool LendPlanes(AVFrame* frame, const TAVPicture& APicture, int AWidth, int AHeight, AVPixelFormat AFormat) {
    ff::av_frame_unref(frame);
    frame->buf[0] = ff::av_buffer_create(APicture.data[0], 1, LentBufferFree, nullptr, 0);
    if (!frame->buf[0]) {
        return false;
    }
    std::copy_n(APicture.data, 4, frame->data);
    std::copy_n(APicture.linesize, 4, frame->linesize);
    frame->width = AWidth;
    frame->height = AHeight;
    frame->format = AFormat;
    return true;
}

bool SetOptions(SwsContext* scaler, int AWidth, int AHeight, AVPixelFormat sourceFormat,
                AVPixelFormat targetFormat, int AFlags, int bands) {
    const struct {
        const char* name;
        int64_t value;
    } options[] = {{"srcw", AWidth},      {"srch", AHeight}, {"src_format", sourceFormat},
                   {"dstw", AWidth},      {"dsth", AHeight}, {"dst_format", targetFormat},
                   {"sws_flags", AFlags}, {"threads", bands}};
    for (const auto& option : options) {
        if (ff::av_opt_set_int(scaler, option.name, option.value, 0) < 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return 1;
    }
    return std::max(CPU_COUNT(&set), 1);
}

int TSliceConverter::Bands(int AWidth, int AHeight, int cores) {
    const int64_t pixels = static_cast<int64_t>(std::max(AWidth, 0)) * std::max(AHeight, 0);
    return static_cast<int>(std::clamp<int64_t>(pixels / kBandPixels, 1, std::max(cores, 1)));
}

bool TSliceConverter::Keep(int AWidth, int AHeight, AVPixelFormat sourceFormat, AVPixelFormat targetFormat,
                           int AFlags, const TPictureColour& colour) {
    const TKey key{AWidth, AHeight, sourceFormat, targetFormat, AFlags, colour};
    // Kept for a picture that is not cut as well, so that it is not asked again for every picture.
    if (kept_ && key == key_) {
        return scaler_ != nullptr;
    }
    Reset();
    kept_ = true;
    key_ = key;
    const int bands = Bands(AWidth, AHeight, UsableCores());
    if (bands < 2) {
        return false;
    }
    scaler_.reset(ff::sws_alloc_context());
    source_.reset(ff::av_frame_alloc());
    target_.reset(ff::av_frame_alloc());
    // The colour is set after the start, which hands it to every band's own scaler.
    if (!scaler_ || !source_ || !target_ ||
        !SetOptions(scaler_.get(), AWidth, AHeight, sourceFormat, targetFormat, AFlags, bands) ||
        ff::sws_init_context(scaler_.get(), nullptr, nullptr) < 0 || !ApplyColour(scaler_.get(), colour)) {
        scaler_.reset();
        return false;
    }
    return true;
}

bool TSliceConverter::Convert(const TAVPicture& APicture, uint8_t* target, int pitch) {
    if (!scaler_) {
        return false;
    }
    TAVPicture out;
    out.data[0] = target;
    out.linesize[0] = pitch;
    const bool lent = LendPlanes(source_.get(), APicture, key_.width, key_.height, key_.source) &&
                      LendPlanes(target_.get(), out, key_.width, key_.height, key_.target);
    const bool converted = lent && ff::sws_scale_frame(scaler_.get(), target_.get(), source_.get()) >= 0;
    ff::av_frame_unref(source_.get());
    ff::av_frame_unref(target_.get());
    return converted;
}

void TSliceConverter::Reset() {
    scaler_.reset();
    source_.reset();
    target_.reset();
    key_ = TKey{};
    kept_ = false;
}
