// Scales a planar YUV picture (4:2:0, 4:2:2, 4:4:4) and converts it to 32-bit RGB in one pass, line by line, straight into the
// target's pixels.
//
// The codec libraries' scaler does this in two passes (a scaled YUV picture, then its colour conversion),
// for its one-pass RGB output with a vertical filter runs in plain C. Here each target line is the
// weighted sum of a few source lines (in a line of its own, its ends repeated outward, which also keeps
// every read inside memory of ours), and then eight target pixels at a time take their source pixels by
// byte shuffles, are weighted and converted (by the picture's matrix and range) with 16-bit vector
// arithmetic. The filter is bicubic (as the library's, B = 0, C = 0.6), stretched by the factor when
// shrinking so that a shrink is prefiltered; chroma is interpolated to every target pixel. Eight target
// pixels and their taps must lie within sixteen source bytes, so a shrink below about 0.8 is not taken
// (Prepare says false), nor is a processor without SSSE3.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/tools/AVPicture.h"
#include "engine/tools/PictureColour.h"

class TScaleConverter {
public:
    // The byte order of a target pixel in memory; the fourth byte is set to 255.
    enum class TOrder { BGR, RGB };

    // The conversion's factors, for the vector's rounded high multiply: luma's offset in 64ths, then the
    // products that take Y, U and V in 64ths to the colour in 8ths.
    struct TFactors {
        short lumaOffset = 0;
        short luma = 0;
        short redV = 0;
        short greenU = 0;
        short greenV = 0;
        short blueU = 0;
    };

    // False when this size change, this format, or this processor, is not one the converter can do. The
    // picture is planar YUV of 8-bit samples, 4:2:0, 4:2:2 or 4:4:4 (a plain format: the range comes
    // with colour, a resolved colour, whose matrix it converts by).
    bool Prepare(AVPixelFormat AFormat, int srcWidth, int srcHeight, int AWidth, int AHeight, TOrder order,
                 const TPictureColour& colour);
    // Draws the picture prepared for into AWidth x AHeight pixels at target, pitch bytes a line apart;
    // nothing outside them is written.
    void Draw(const TAVPicture& APicture, uint8_t* target, int pitch);

    // The most taps of the filter: the bicubic's four, stretched for a shrink down to about 0.8.
    static constexpr int kMaxTaps = 6;

private:
    // The source samples of one target line or column: the first (it may lie before the picture, whose
    // edge sample repeats there) and the weights of kMaxTaps samples from it, in 64ths, summing to 64.
    struct TTap {
        int first = 0;
        int weights[kMaxTaps] = {};
    };
    // Eight target pixels of a line, for each pair of taps: which source bytes they take (from the
    // group's start) and the bytes' weights.
    struct alignas(16) TGroup {
        uint8_t lumaShuffle[kMaxTaps / 2][16];
        int8_t lumaWeights[kMaxTaps / 2][16];
        uint8_t chromaShuffle[kMaxTaps / 2][16];
        int8_t chromaWeights[kMaxTaps / 2][16];
        int lumaStart = 0;
        int chromaStart = 0;
    };

    static TFactors Factors(const TPictureColour& colour);
    // The taps of each target sample; empty when the factor needs more than kMaxTaps.
    static std::vector<TTap> Taps(int source, int target);
    bool MakeGroups();
    // One target line's source line of plane, filtered from the picture's lines by tap, into lines_.
    void FilterLine(const TAVPicture& APicture, int plane, int sourceHeight, int taps, const TTap& tap);
    void DrawLine(uint8_t* target);

    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    int chromaWidth_ = 0;
    int chromaHeight_ = 0;
    int srcWidth_ = 0;
    int srcHeight_ = 0;
    int width_ = 0;
    int height_ = 0;
    TOrder order_ = TOrder::BGR;
    TFactors factors_;
    bool prepared_ = false;
    std::vector<TTap> lumaRows_;
    std::vector<TTap> chromaRows_;
    int lumaRowTaps_ = 0;
    int chromaRowTaps_ = 0;
    int lumaPairs_ = 0;    // pairs of taps along a line
    int chromaPairs_ = 0;
    std::vector<TGroup> groups_;
    // The filtered source lines of one target line, from kPad bytes on, the ends repeated into the pad
    // and slack on both sides for the taps and the shuffle's sixteen-byte reads.
    std::vector<uint8_t> lines_[3];
    // The last group's pixels when the width is no whole number of groups.
    std::vector<uint32_t> tail_;
};
