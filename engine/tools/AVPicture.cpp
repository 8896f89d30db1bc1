/*
 * Gives codec-library objects back through the bound entry points, and leaves them as they are
 * once those entry points are unbound. KeepScaler keeps one scaler context per owner and reuses it
 * while its parameters stay the same.
 */
#include "engine/tools/AVPicture.h"

#include "engine/load/FFAPI.h"

void TBufferDeleter::operator()(uint8_t* buffer) const {
    if (ff::av_free) {
        ff::av_free(buffer);
    }
}

void TSwsDeleter::operator()(SwsContext* context) const {
    if (ff::sws_freeContext) {
        ff::sws_freeContext(context);
    }
}

void TFrameDeleter::operator()(AVFrame* frame) const {
    if (frame && ff::av_frame_free) {
        ff::av_frame_free(&frame);
    }
}

SwsContext* KeepScaler(TSwsPtr& scaler, int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                       AVPixelFormat dstFormat, int AFlags) {
    // release hands the context to sws_getCachedContext, which returns it unchanged or frees it
    // and returns a new one or null.
    scaler.reset(ff::sws_getCachedContext(scaler.release(), srcW, srcH, srcFormat, dstW, dstH,
                                           dstFormat, AFlags, nullptr, nullptr, nullptr));
    return scaler.get();
}
