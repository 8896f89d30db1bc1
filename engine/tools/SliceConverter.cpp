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
bool LendPlanes(AVFrame* frame, const TAVPicture& picture, int width, int height, AVPixelFormat format) {
    ff::av_frame_unref(frame);
    frame->buf[0] = ff::av_buffer_create(picture.data[0], 1, LentBufferFree, nullptr, 0);
    if (!frame->buf[0]) {
        return false;
    }
    std::copy_n(picture.data, 4, frame->data);
    std::copy_n(picture.linesize, 4, frame->linesize);
    frame->width = width;
    frame->height = height;
    frame->format = format;
    return true;
}

bool SetOptions(SwsContext* scaler, int width, int height, AVPixelFormat sourceFormat,
                AVPixelFormat targetFormat, int flags, int bands) {
    const struct {
        const char* name;
        int64_t value;
    } options[] = {{"srcw", width},      {"srch", height}, {"src_format", sourceFormat},
                   {"dstw", width},      {"dsth", height}, {"dst_format", targetFormat},
                   {"sws_flags", flags}, {"threads", bands}};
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

int TSliceConverter::Bands(int width, int height, int cores) {
    const int64_t pixels = static_cast<int64_t>(std::max(width, 0)) * std::max(height, 0);
    return static_cast<int>(std::clamp<int64_t>(pixels / kBandPixels, 1, std::max(cores, 1)));
}

bool TSliceConverter::Keep(int width, int height, AVPixelFormat sourceFormat, AVPixelFormat targetFormat,
                           int flags, const TPictureColour& colour) {
    const TKey key{width, height, sourceFormat, targetFormat, flags, colour};
    // Kept for a picture that is not cut as well, so that it is not asked again for every picture.
    if (kept_ && key == key_) {
        return scaler_ != nullptr;
    }
    Reset();
    kept_ = true;
    key_ = key;
    const int bands = Bands(width, height, UsableCores());
    if (bands < 2) {
        return false;
    }
    scaler_.reset(ff::sws_alloc_context());
    source_.reset(ff::av_frame_alloc());
    target_.reset(ff::av_frame_alloc());
    // The colour is set after the start, which hands it to every band's own scaler.
    if (!scaler_ || !source_ || !target_ ||
        !SetOptions(scaler_.get(), width, height, sourceFormat, targetFormat, flags, bands) ||
        ff::sws_init_context(scaler_.get(), nullptr, nullptr) < 0 || !ApplyColour(scaler_.get(), colour)) {
        scaler_.reset();
        return false;
    }
    return true;
}

bool TSliceConverter::Convert(const TAVPicture& picture, uint8_t* target, int pitch) {
    if (!scaler_) {
        return false;
    }
    TAVPicture out;
    out.data[0] = target;
    out.linesize[0] = pitch;
    const bool lent = LendPlanes(source_.get(), picture, key_.width, key_.height, key_.source) &&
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
