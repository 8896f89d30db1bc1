// Converts a YUV picture to RGB at its own size on the scaler's slice threads: the picture is cut into
// bands of lines that are converted at once, one a thread, so that a large picture's conversion holds its
// caller for a share of its time, and the cores the decoder leaves idle do the rest.
//
// Only a picture large enough to pay for the threads' hand-over is cut (a band of at least
// kBandPixels pixels), into at most as many bands as the process may use cores. Each band is converted
// by the same code as a whole picture, from an even line, so the pixels are those of one pass.
#pragma once

#include <cstdint>

#include "engine/tools/AVPicture.h"
#include "engine/tools/PictureColour.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

class TSliceConverter {
public:
    // The fewest pixels of a band worth a thread of its own.
    static constexpr int64_t kBandPixels = 3'000'000;

    // The bands a picture of this size is cut into on this many cores (1: not cut).
    static int Bands(int width, int height, int cores);

    // Readies a converter of pictures of this size and format to the RGB format, by colour. False when the
    // picture is not worth cutting here (one band) or the library cannot: the caller converts it whole.
    bool Keep(int width, int height, AVPixelFormat sourceFormat, AVPixelFormat targetFormat, int flags,
              const TPictureColour& colour);
    // Converts the picture into the target's first plane (pitch bytes a line). False when the library
    // refused; the target may then hold part of the picture.
    bool Convert(const TAVPicture& picture, uint8_t* target, int pitch);
    void Reset();

private:
    struct TKey {
        int width = 0;
        int height = 0;
        AVPixelFormat source = AV_PIX_FMT_NONE;
        AVPixelFormat target = AV_PIX_FMT_NONE;
        int flags = 0;
        TPictureColour colour;
        bool operator==(const TKey&) const = default;
    };
    TSwsPtr scaler_;
    TFrameOwner source_;
    TFrameOwner target_;
    TKey key_;
    bool kept_ = false;  // key_ was answered (by a scaler, or by none)
};

// The cores this process may run on (at least 1).
int UsableCores();
