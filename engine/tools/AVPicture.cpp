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

SwsContext* KeepScaler(TSwsPtr& AScaler, int ASrcW, int ASrcH, AVPixelFormat ASrcFormat, int ADstW, int ADstH,
                       AVPixelFormat ADstFormat, int AFlags) {
    AScaler.reset(ff::sws_getCachedContext(AScaler.release(), ASrcW, ASrcH, ASrcFormat, ADstW, ADstH,
                                           ADstFormat, AFlags, nullptr, nullptr, nullptr));
    return AScaler.get();
}
