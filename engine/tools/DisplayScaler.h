// Puts a planar YUV picture of 8-bit samples (4:2:0, 4:2:2, 4:4:4) into an area of an RGB surface, at the
// area's size, converted by the picture's colour matrix and range.
//
// A picture shown at its own size is converted in one pass by the codec libraries' scaler, its chroma at
// its own resolution. A 4:2:0 picture shown at another size on a 32-bit surface is scaled (bicubic, a
// shrink prefiltered) and converted in one pass by the scale converter, straight into the surface.
// Otherwise (a shrink below the converter's reach, another surface depth, other chroma, an old
// processor) the picture is first scaled in YUV by the library's bicubic filter, which prefilters a
// shrink with as many taps as the factor needs, and then converted to RGB at its new size (by the scale
// converter at that size where it can, for its interpolated chroma): the library's RGB output with a
// vertical filter runs in plain C, while its YUV scaling has vector forms, so two passes take less time
// than its one.
//
// The vector colour conversion works on groups of up to sixteen pixels: given a width that is not a whole
// number of groups it writes past the end of each line (into the next line, or past the surface at the
// last one), reads past the end of the picture's lines, or leaves the last pixels out. So it converts the
// width rounded down to sixteen in place, and the last few columns through a picture one group wide of its
// own, from which they are copied. It works on pairs of lines too: the last line of an odd height goes
// through a plain-C path that rounds otherwise, and up to 4 off in some matrices, so that line is converted
// as a pair of its own.
//
// A large picture's whole groups are converted in bands of lines on the library's slice threads (see
// TSliceConverter), for the picture holds the thread that shows it for as long as it is being converted.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/tools/AVPicture.h"
#include "engine/tools/PictureColour.h"
#include "engine/tools/ScaleConverter.h"
#include "engine/tools/SliceConverter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

class TDisplayScaler {
public:
    struct TTarget {
        uint8_t* pixels = nullptr;  // the area's top left pixel
        int pitch = 0;              // bytes from one line of the surface to the next
        int width = 0;
        int height = 0;
        int bytesPerPixel = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
    };

    // The picture drawn: its pixel format (planar YUV, 8-bit samples), size and colour tags (what they
    // leave unset follows the rule of untagged pictures).
    struct TSource {
        AVPixelFormat format = AV_PIX_FMT_YUV420P;
        int width = 0;
        int height = 0;
        TPictureColour colour;
    };

    // The scaler's flags (filter and rounding); bicubic unless set, which prefilters a shrink.
    void SetScaleFlags(int AFlags) { flags_ = AFlags; }
    // False when the scaler cannot be set up for these sizes and formats; nothing is drawn then.
    bool Draw(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget);
    // Frees the scalers and pictures (the codec libraries must still be bound).
    void Reset();

private:
    // A picture in one buffer of the codec libraries' allocator, kept while its size and format stay.
    class TOwnedPicture {
    public:
        bool Ensure(int AWidth, int AHeight, AVPixelFormat AFormat);
        void Reset();
        const TAVPicture& Picture() const { return picture_; }

    private:
        TBufferPtr buffer_;
        TAVPicture picture_;
        int width_ = 0;
        int height_ = 0;
        AVPixelFormat format_ = AV_PIX_FMT_NONE;
    };

    // The scalers and pictures of one conversion of lines: the whole groups in place, the last columns
    // through a picture one group wide.
    struct TLines {
        TSliceConverter bands;  // the whole groups of a large picture, in bands on the slice threads
        TColourScaler whole;  // YUV to the surface's RGB, the area's width rounded down to the group
        TColourScaler edge;   // YUV to the surface's RGB, one group wide
        TOwnedPicture edgeSource;
        TOwnedPicture edgeTarget;
        void Reset();
    };

    // Converts a picture of the target's size (in a plain format, of a resolved colour) into the target.
    bool Convert(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget);
    bool ConvertLines(TLines& lines, const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget);
    // Converts the picture's columns from column (a multiple of the group) to the target's width.
    bool ConvertEdge(TLines& lines, const TAVPicture& APicture, const TSource& givenSource, int column,
                     const TTarget& givenTarget);
    // Converts the last line of a picture of odd height, through a picture of that line twice.
    bool ConvertBottom(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget);

    // Scales and converts in one pass through converter, when it can for these sizes and this surface.
    bool DrawInOnePass(TScaleConverter& converter, const TAVPicture& APicture, const TSource& givenSource,
                       const TTarget& givenTarget);

    int flags_ = SWS_BICUBIC;
    TScaleConverter onePass_;
    TScaleConverter sameSize_;  // converts what the library scaled, at its size
    TColourScaler scale_;    // the picture to the area's size, in YUV (only when the sizes differ)
    TOwnedPicture scaled_;
    TLines lines_;   // every line of an even height, all but the last of an odd one
    TLines bottom_;  // the last line of an odd height, twice
    TOwnedPicture bottomSource_;
    TOwnedPicture bottomTarget_;
};
