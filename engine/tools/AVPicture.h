// An FFmpeg picture as plane pointers and line sizes, and the owners of what the picture converters take
// from the codec libraries: a picture buffer and a scaler context.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/pixfmt.h>
}

struct AVFrame;
struct SwsContext;

// An FFmpeg picture: plane pointers and line sizes, as at the start of an AVFrame.
struct TAVPicture {
    uint8_t* data[8] = {};
    int linesize[8] = {};
};

// Owners of a buffer from the codec libraries' allocator, of a scaler context and of a frame. Once the
// libraries are unloaded none of them can be given back any more, and they are then left as they are.
struct TBufferDeleter {
    void operator()(uint8_t* buffer) const;
};
struct TSwsDeleter {
    void operator()(SwsContext* context) const;
};
struct TFrameDeleter {
    void operator()(AVFrame* frame) const;
};
using TBufferPtr = std::unique_ptr<uint8_t, TBufferDeleter>;
using TSwsPtr = std::unique_ptr<SwsContext, TSwsDeleter>;
using TFrameOwner = std::unique_ptr<AVFrame, TFrameDeleter>;

// The scaler kept in scaler for these sizes, formats and flags, made anew when any of them changed (the
// library frees the one it replaces); none when it cannot be made.
SwsContext* KeepScaler(TSwsPtr& scaler, int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                       AVPixelFormat dstFormat, int AFlags);
