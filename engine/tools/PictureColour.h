// The colour matrix and range by which a YUV picture becomes RGB, as its frame names them.
//
// A frame tags its matrix (`colorspace`) and its range (`color_range`); a full-range pixel format
// (yuvj420p and its kin) says full range by itself. What a picture leaves untagged follows the rule of
// ffmpeg's SDL output and mpv: BT.709 from 1280 columns or with more than 576 lines, BT.601 otherwise,
// and limited range.
#pragma once

#include "engine/tools/AVPicture.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

struct TPictureColour {
    AVColorSpace matrix = AVCOL_SPC_UNSPECIFIED;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;

    bool operator==(const TPictureColour&) const = default;
    bool FullRange() const { return range == AVCOL_RANGE_JPEG; }
};

// The matrix and range of a picture of this pixel format and size with these tags, every part decided: the
// matrix one of those the converters know (BT.601 for any other), the range limited or full.
TPictureColour ResolveColour(AVColorSpace matrix, AVColorRange range, AVPixelFormat format, int width,
                             int height);

// The same layout with the range left to the colour: yuvj420p is yuv420p, and so on; others as they are.
AVPixelFormat PlainFormat(AVPixelFormat format);

// The luma weights of red and blue (Kr, Kb) of a resolved matrix.
void MatrixWeights(AVColorSpace matrix, double& red, double& blue);

// Sets a scaler from a YUV picture of this colour: to RGB it converts by its matrix and range; to YUV it
// keeps both. False when the scaler refuses.
bool ApplyColour(SwsContext* scaler, const TPictureColour& colour);

// Whether the format is a planar YUV format of 8-bit samples, and its chroma planes' size as shifts of the
// picture's (one for a half side).
bool PlanarYUV8(AVPixelFormat format, int& shiftX, int& shiftY);

// A scaler kept while its sizes, formats, flags and colour stay; made anew, with the colour set, when any
// of them changed.
class TColourScaler {
public:
    // Null when the scaler cannot be made for these.
    SwsContext* Keep(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH, AVPixelFormat dstFormat,
                     int flags, const TPictureColour& colour);
    SwsContext* Get() const { return scaler_.get(); }
    void Reset();

private:
    struct TKey {
        int srcW = 0;
        int srcH = 0;
        AVPixelFormat srcFormat = AV_PIX_FMT_NONE;
        int dstW = 0;
        int dstH = 0;
        AVPixelFormat dstFormat = AV_PIX_FMT_NONE;
        int flags = 0;
        TPictureColour colour;
        bool operator==(const TKey&) const = default;
    };
    TSwsPtr scaler_;
    TKey key_;
};
