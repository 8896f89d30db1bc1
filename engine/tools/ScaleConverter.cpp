#include "engine/tools/ScaleConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

namespace {

// Weights are in 64ths: a pixel (at most 255) times a weight fits the byte products' 16-bit sums.
constexpr int kWeightBits = 6;
constexpr int kWeightOne = 1 << kWeightBits;
constexpr int kGroup = 8;
// The shuffle reads this many source bytes from a group's start.
constexpr int kWindow = 16;
constexpr int kLineSlack = 2 * kWindow;

// The conversion's factors suit the vector's rounded high multiply (x * f / 32768): from samples in
// 64ths to the colour in 8ths, so that the last rounding shift is by three.
constexpr double kFactorScale = 32768.0 * 8 / kWeightOne;
constexpr short kChromaOffset = 128 * kWeightOne;
constexpr short kColourRound = 4;  // half of the last shift's step
constexpr int kColourShift = 3;

bool HasSSSE3() {
    static const bool kHas = __builtin_cpu_supports("ssse3");
    return kHas;
}

// One line of ALines' blend of two source lines, AWeight 64ths of the second.
__attribute__((target("ssse3"))) void BlendLine(const uint8_t* AFirst, const uint8_t* ASecond, int AWeight,
                                                uint8_t* AOut, int ACount) {
    if (AWeight == 0) {
        std::memcpy(AOut, AFirst, static_cast<size_t>(ACount));
        return;
    }
    const __m128i weights = _mm_set1_epi16(static_cast<short>((AWeight << 8) | (kWeightOne - AWeight)));
    const __m128i round = _mm_set1_epi16(kWeightOne / 2);
    int x = 0;
    for (; x + 16 <= ACount; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AFirst + x));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ASecond + x));
        const __m128i lo = _mm_srai_epi16(
            _mm_add_epi16(_mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), weights), round), kWeightBits);
        const __m128i hi = _mm_srai_epi16(
            _mm_add_epi16(_mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), weights), round), kWeightBits);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut + x), _mm_packus_epi16(lo, hi));
    }
    for (; x < ACount; ++x) {
        AOut[x] = static_cast<uint8_t>(
            (AFirst[x] * (kWeightOne - AWeight) + ASecond[x] * AWeight + kWeightOne / 2) >> kWeightBits);
    }
}

// Eight samples of a line in 64ths: each the weighted pair of source bytes that the shuffle picks.
__attribute__((target("ssse3"))) __m128i Samples(const uint8_t* ALine, int AStart, const uint8_t* AShuffle,
                                                 const uint8_t* AWeights) {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ALine + AStart));
    const __m128i pairs =
        _mm_shuffle_epi8(window, _mm_load_si128(reinterpret_cast<const __m128i*>(AShuffle)));
    return _mm_maddubs_epi16(pairs, _mm_load_si128(reinterpret_cast<const __m128i*>(AWeights)));
}

// Eight pixels from their Y, U and V in 64ths, as bytes (first, second, third, 255) in two halves. Into an
// aligned target they go around the cache: the surface is read next by the X server, not by this thread.
__attribute__((target("ssse3"))) void ConvertGroup(__m128i AY, __m128i AU, __m128i AV,
                                                   const TScaleConverter::TFactors& AFactors, bool ARedFirst,
                                                   uint8_t* AOut, bool AStream) {
    const __m128i y = _mm_mulhrs_epi16(_mm_sub_epi16(AY, _mm_set1_epi16(AFactors.lumaOffset)),
                                       _mm_set1_epi16(AFactors.luma));
    const __m128i u = _mm_sub_epi16(AU, _mm_set1_epi16(kChromaOffset));
    const __m128i v = _mm_sub_epi16(AV, _mm_set1_epi16(kChromaOffset));
    const __m128i round = _mm_set1_epi16(kColourRound);
    const __m128i yr = _mm_add_epi16(y, round);
    const __m128i r =
        _mm_srai_epi16(_mm_add_epi16(yr, _mm_mulhrs_epi16(v, _mm_set1_epi16(AFactors.redV))), kColourShift);
    const __m128i g = _mm_srai_epi16(
        _mm_sub_epi16(_mm_sub_epi16(yr, _mm_mulhrs_epi16(u, _mm_set1_epi16(AFactors.greenU))),
                      _mm_mulhrs_epi16(v, _mm_set1_epi16(AFactors.greenV))),
        kColourShift);
    const __m128i b =
        _mm_srai_epi16(_mm_add_epi16(yr, _mm_mulhrs_epi16(u, _mm_set1_epi16(AFactors.blueU))), kColourShift);
    const __m128i first = _mm_packus_epi16(ARedFirst ? r : b, ARedFirst ? r : b);
    const __m128i third = _mm_packus_epi16(ARedFirst ? b : r, ARedFirst ? b : r);
    const __m128i green = _mm_packus_epi16(g, g);
    const __m128i firstSecond = _mm_unpacklo_epi8(first, green);
    const __m128i thirdFourth = _mm_unpacklo_epi8(third, _mm_set1_epi8(static_cast<char>(0xFF)));
    const __m128i low = _mm_unpacklo_epi16(firstSecond, thirdFourth);
    const __m128i high = _mm_unpackhi_epi16(firstSecond, thirdFourth);
    if (AStream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(AOut), low);
        _mm_stream_si128(reinterpret_cast<__m128i*>(AOut + 16), high);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut + 16), high);
    }
}

short Factor(double AValue) {
    return static_cast<short>(std::lround(AValue * kFactorScale));
}

}  // namespace

// Y'CbCr to R'G'B' by the matrix's luma weights: R = Y + 2(1 - Kr) V, B = Y + 2(1 - Kb) U, and green from
// the rest of the luma; a limited range stretches luma by 255/219 and chroma by 255/224.
TScaleConverter::TFactors TScaleConverter::Factors(const TPictureColour& AColour) {
    double red = 0.0;
    double blue = 0.0;
    MatrixWeights(AColour.Matrix, red, blue);
    const double green = 1.0 - red - blue;
    const bool full = AColour.FullRange();
    const double luma = full ? 1.0 : 255.0 / 219.0;
    const double chroma = full ? 1.0 : 255.0 / 224.0;
    TFactors factors;
    factors.lumaOffset = static_cast<short>(full ? 0 : 16 * kWeightOne);
    factors.luma = Factor(luma);
    factors.redV = Factor(2.0 * (1.0 - red) * chroma);
    factors.greenU = Factor(2.0 * blue * (1.0 - blue) / green * chroma);
    factors.greenV = Factor(2.0 * red * (1.0 - red) / green * chroma);
    factors.blueU = Factor(2.0 * (1.0 - blue) * chroma);
    return factors;
}

// Sample centres are matched: target sample i sits at source position (i + 1/2) * ASource / ATarget - 1/2,
// taken at the first sample when before it and at the last when past it.
std::vector<TScaleConverter::TTap> TScaleConverter::Taps(int ASource, int ATarget) {
    std::vector<TTap> taps(static_cast<size_t>(ATarget));
    for (int i = 0; i < ATarget; ++i) {
        const int64_t position = std::max<int64_t>(
            (2 * i + 1) * int64_t{ASource} * kWeightOne / (2 * int64_t{ATarget}) - kWeightOne / 2, 0);
        TTap& tap = taps[static_cast<size_t>(i)];
        tap.Index = static_cast<int>(position >> kWeightBits);
        tap.weight = static_cast<int>(position & (kWeightOne - 1));
        if (tap.Index >= ASource - 1) {
            tap.Index = ASource - 1;
            tap.weight = 0;
        }
    }
    return taps;
}

bool TScaleConverter::MakeGroups() {
    const std::vector<TTap> luma = Taps(srcWidth_, width_);
    const std::vector<TTap> chroma = Taps((srcWidth_ + 1) / 2, width_);
    groups_.assign(static_cast<size_t>((width_ + kGroup - 1) / kGroup), TGroup{});
    for (size_t g = 0; g < groups_.size(); ++g) {
        TGroup& group = groups_[g];
        const size_t first = g * kGroup;
        group.lumaStart = luma[first].Index;
        group.chromaStart = chroma[first].Index;
        for (size_t k = 0; k < kGroup; ++k) {
            // The last group repeats its last pixel past the width; those are never stored.
            const size_t x = std::min(first + k, static_cast<size_t>(width_ - 1));
            const int lumaOffset = luma[x].Index - group.lumaStart;
            const int chromaOffset = chroma[x].Index - group.chromaStart;
            if (lumaOffset + 1 >= kWindow || chromaOffset + 1 >= kWindow) {
                return false;
            }
            group.lumaShuffle[2 * k] = static_cast<uint8_t>(lumaOffset);
            group.lumaShuffle[2 * k + 1] = static_cast<uint8_t>(lumaOffset + 1);
            group.lumaWeights[2 * k] = static_cast<uint8_t>(kWeightOne - luma[x].weight);
            group.lumaWeights[2 * k + 1] = static_cast<uint8_t>(luma[x].weight);
            group.chromaShuffle[2 * k] = static_cast<uint8_t>(chromaOffset);
            group.chromaShuffle[2 * k + 1] = static_cast<uint8_t>(chromaOffset + 1);
            group.chromaWeights[2 * k] = static_cast<uint8_t>(kWeightOne - chroma[x].weight);
            group.chromaWeights[2 * k + 1] = static_cast<uint8_t>(chroma[x].weight);
        }
    }
    return true;
}

bool TScaleConverter::Prepare(int ASrcWidth, int ASrcHeight, int AWidth, int AHeight, TOrder AOrder,
                              const TPictureColour& AColour) {
    factors_ = Factors(AColour);
    if (prepared_ && srcWidth_ == ASrcWidth && srcHeight_ == ASrcHeight && width_ == AWidth &&
        height_ == AHeight && order_ == AOrder) {
        return true;
    }
    prepared_ = false;
    // Two taps are enough to enlarge; a shrink needs a prefilter of as many taps as the factor takes.
    if (!HasSSSE3() || ASrcWidth <= 0 || ASrcHeight <= 0 || AWidth < ASrcWidth || AHeight < ASrcHeight) {
        return false;
    }
    srcWidth_ = ASrcWidth;
    srcHeight_ = ASrcHeight;
    width_ = AWidth;
    height_ = AHeight;
    order_ = AOrder;
    if (!MakeGroups()) {
        return false;
    }
    lumaRows_ = Taps(srcHeight_, height_);
    chromaRows_ = Taps((srcHeight_ + 1) / 2, height_);
    lines_[0].assign(static_cast<size_t>(srcWidth_ + kLineSlack), 0);
    lines_[1].assign(static_cast<size_t>((srcWidth_ + 1) / 2 + kLineSlack), 0);
    lines_[2].assign(lines_[1].size(), 0);
    tail_.assign(kGroup, 0);
    prepared_ = true;
    return true;
}

__attribute__((target("ssse3"))) void TScaleConverter::DrawLine(uint8_t* ATarget) {
    const bool redFirst = order_ == TOrder::RGB;
    const bool stream = reinterpret_cast<uintptr_t>(ATarget) % 16 == 0;
    const int whole = width_ / kGroup;
    for (size_t g = 0; g < groups_.size(); ++g) {
        const TGroup& group = groups_[g];
        const __m128i y = Samples(lines_[0].data(), group.lumaStart, group.lumaShuffle, group.lumaWeights);
        const __m128i u =
            Samples(lines_[1].data(), group.chromaStart, group.chromaShuffle, group.chromaWeights);
        const __m128i v =
            Samples(lines_[2].data(), group.chromaStart, group.chromaShuffle, group.chromaWeights);
        if (static_cast<int>(g) < whole) {
            ConvertGroup(y, u, v, factors_, redFirst, ATarget + g * kGroup * 4, stream);
        } else {
            ConvertGroup(y, u, v, factors_, redFirst, reinterpret_cast<uint8_t*>(tail_.data()), false);
            std::memcpy(ATarget + g * kGroup * 4, tail_.data(),
                        static_cast<size_t>(width_ - whole * kGroup) * 4);
        }
    }
}

void TScaleConverter::Draw(const TAVPicture& APicture, uint8_t* ATarget, int APitch) {
    if (!prepared_) {
        return;
    }
    const int chromaWidth = (srcWidth_ + 1) / 2;
    const int chromaHeight = (srcHeight_ + 1) / 2;
    for (int row = 0; row < height_; ++row) {
        const TTap& luma = lumaRows_[static_cast<size_t>(row)];
        const TTap& chroma = chromaRows_[static_cast<size_t>(row)];
        const int lumaNext = std::min(luma.Index + 1, srcHeight_ - 1);
        const int chromaNext = std::min(chroma.Index + 1, chromaHeight - 1);
        BlendLine(APicture.data[0] + static_cast<ptrdiff_t>(luma.Index) * APicture.linesize[0],
                  APicture.data[0] + static_cast<ptrdiff_t>(lumaNext) * APicture.linesize[0], luma.weight,
                  lines_[0].data(), srcWidth_);
        for (int plane = 1; plane < 3; ++plane) {
            BlendLine(APicture.data[plane] + static_cast<ptrdiff_t>(chroma.Index) * APicture.linesize[plane],
                      APicture.data[plane] + static_cast<ptrdiff_t>(chromaNext) * APicture.linesize[plane],
                      chroma.weight, lines_[plane].data(), chromaWidth);
        }
        DrawLine(ATarget + static_cast<ptrdiff_t>(row) * APitch);
    }
    // The streamed stores are seen by whoever reads the surface next.
    _mm_sfence();
}
