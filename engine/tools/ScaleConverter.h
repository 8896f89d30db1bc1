// Enlarges a YUV 4:2:0 picture and converts it to 32-bit RGB in one pass, line by line, straight into the
// target's pixels.
//
// The codec libraries' scaler does this in two passes (a scaled YUV picture, then its colour conversion),
// for its one-pass RGB output with a vertical filter runs in plain C. Here each target line is the blend
// of two source lines (in a line of its own, which also keeps every read inside memory of ours), and then
// eight target pixels at a time take their two neighbouring source pixels by one byte shuffle, are
// weighted bilinearly and converted (by the picture's matrix and range) with 16-bit vector arithmetic.
// Two taps are no prefilter, so a shrink on either side is not taken (Prepare says false), nor is a
// processor without SSSE3.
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

    // False when this size change, or this processor, is not one the converter can do. The picture
    // converts by AColour's matrix and range (a resolved colour).
    bool Prepare(int ASrcWidth, int ASrcHeight, int AWidth, int AHeight, TOrder AOrder,
                 const TPictureColour& AColour);
    // Draws the picture prepared for into AWidth x AHeight pixels at ATarget, APitch bytes a line apart;
    // nothing outside them is written.
    void Draw(const TAVPicture& APicture, uint8_t* ATarget, int APitch);

private:
    // One source line (or chroma column pair) for a target line or column: the first of the two source
    // samples and the second's weight in 64ths.
    struct TTap {
        int Index = 0;
        int weight = 0;
    };
    // Eight target pixels of a line: where their source bytes start, which bytes they take (pairs) and
    // the pairs' weights.
    struct alignas(16) TGroup {
        uint8_t lumaShuffle[16];
        uint8_t lumaWeights[16];
        uint8_t chromaShuffle[16];
        uint8_t chromaWeights[16];
        int lumaStart = 0;
        int chromaStart = 0;
    };

    static TFactors Factors(const TPictureColour& AColour);
    static std::vector<TTap> Taps(int ASource, int ATarget);
    bool MakeGroups();
    void DrawLine(uint8_t* ATarget);

    int srcWidth_ = 0;
    int srcHeight_ = 0;
    int width_ = 0;
    int height_ = 0;
    TOrder order_ = TOrder::BGR;
    TFactors factors_;
    bool prepared_ = false;
    std::vector<TTap> lumaRows_;
    std::vector<TTap> chromaRows_;
    std::vector<TGroup> groups_;
    // The blended source lines of one target line, with slack for the shuffle's sixteen-byte reads.
    std::vector<uint8_t> lines_[3];
    // The last group's pixels when the width is no whole number of groups.
    std::vector<uint32_t> tail_;
};
