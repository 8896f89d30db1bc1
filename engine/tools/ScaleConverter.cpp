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
// Samples repeated before and after a filtered line, as far as the taps reach past its ends.
constexpr int kPad = TScaleConverter::kMaxTaps / 2 + 1;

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

// ACount bytes of the weighted sum of ATaps lines (ALines), weights in 64ths, rounded and clamped to a byte.
__attribute__((target("ssse3"))) void BlendLines(const uint8_t* const* ALines, const int* AWeights, int ATaps,
                                                 uint8_t* AOut, int ACount) {
    const __m128i round = _mm_set1_epi16(kWeightOne / 2);
    int x = 0;
    for (; x + 16 <= ACount; x += 16) {
        __m128i lo = round;
        __m128i hi = round;
        for (int k = 0; k < ATaps; k += 2) {
            const __m128i weights = _mm_set1_epi16(
                static_cast<short>((AWeights[k + 1] << 8) | (AWeights[k] & 0xFF)));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ALines[k] + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ALines[k + 1] + x));
            lo = _mm_add_epi16(lo, _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), weights));
            hi = _mm_add_epi16(hi, _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), weights));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(AOut + x),
                         _mm_packus_epi16(_mm_srai_epi16(lo, kWeightBits), _mm_srai_epi16(hi, kWeightBits)));
    }
    for (; x < ACount; ++x) {
        int sum = kWeightOne / 2;
        for (int k = 0; k < ATaps; ++k) {
            sum += ALines[k][x] * AWeights[k];
        }
        AOut[x] = static_cast<uint8_t>(std::clamp(sum >> kWeightBits, 0, 255));
    }
}

// Eight samples of a line in 64ths, each the weighted taps of source bytes that the shuffles pick, clamped
// to the samples' range (the bicubic's lobes overshoot at edges).
__attribute__((target("ssse3"))) __m128i Samples(const uint8_t* ALine, int AStart,
                                                 const uint8_t (*AShuffles)[16], const int8_t (*AWeights)[16],
                                                 int APairs) {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ALine + AStart));
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < APairs; ++k) {
        const __m128i pairs =
            _mm_shuffle_epi8(window, _mm_load_si128(reinterpret_cast<const __m128i*>(AShuffles[k])));
        sum = _mm_add_epi16(sum, _mm_maddubs_epi16(pairs, _mm_load_si128(reinterpret_cast<const __m128i*>(AWeights[k]))));
    }
    return _mm_min_epi16(_mm_max_epi16(sum, _mm_setzero_si128()), _mm_set1_epi16(255 * kWeightOne));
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
    MatrixWeights(AColour.matrix, red, blue);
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

namespace {

// The library's bicubic (B = 0, C = 0.6) at a distance of AX samples.
double Bicubic(double AX) {
    constexpr double kC = 0.6;
    const double x = std::fabs(AX);
    if (x < 1.0) {
        return (2.0 - kC) * x * x * x + (kC - 3.0) * x * x + 1.0;
    }
    if (x < 2.0) {
        return -kC * x * x * x + 5.0 * kC * x * x - 8.0 * kC * x + 4.0 * kC;
    }
    return 0.0;
}

// Pairs of taps the filter of this size change takes: two for the bicubic's four, more for a shrink,
// whose filter is stretched by the factor.
int TapPairs(int ASource, int ATarget) {
    const double reach = ATarget >= ASource ? 2.0 : 2.0 * ASource / ATarget;
    return static_cast<int>(std::ceil(reach - 1e-9));
}

}  // namespace

// Sample centres are matched: target sample i sits at source position (i + 1/2) * ASource / ATarget - 1/2.
// Its taps are the bicubic at each source sample's distance (in target samples when shrinking), rounded to
// 64ths so that they sum to 64 exactly.
std::vector<TScaleConverter::TTap> TScaleConverter::Taps(int ASource, int ATarget) {
    const int count = 2 * TapPairs(ASource, ATarget);
    if (count > kMaxTaps) {
        return {};
    }
    const double scale = std::min(1.0, static_cast<double>(ATarget) / ASource);
    std::vector<TTap> taps(static_cast<size_t>(ATarget));
    for (int i = 0; i < ATarget; ++i) {
        const double position = (i + 0.5) * ASource / ATarget - 0.5;
        TTap& tap = taps[static_cast<size_t>(i)];
        tap.first = static_cast<int>(std::floor(position)) - (count / 2 - 1);
        double raw[kMaxTaps] = {};
        double total = 0.0;
        for (int k = 0; k < count; ++k) {
            raw[k] = Bicubic((tap.first + k - position) * scale);
            total += raw[k];
        }
        int sum = 0;
        int largest = 0;
        for (int k = 0; k < count; ++k) {
            tap.weights[k] = static_cast<int>(std::lround(raw[k] / total * kWeightOne));
            sum += tap.weights[k];
            largest = tap.weights[k] > tap.weights[largest] ? k : largest;
        }
        tap.weights[largest] += kWeightOne - sum;
    }
    return taps;
}

bool TScaleConverter::MakeGroups() {
    const std::vector<TTap> luma = Taps(srcWidth_, width_);
    const std::vector<TTap> chroma = Taps(chromaWidth_, width_);
    if (luma.empty() || chroma.empty()) {
        return false;
    }
    lumaPairs_ = TapPairs(srcWidth_, width_);
    chromaPairs_ = TapPairs(chromaWidth_, width_);
    groups_.assign(static_cast<size_t>((width_ + kGroup - 1) / kGroup), TGroup{});
    for (size_t g = 0; g < groups_.size(); ++g) {
        TGroup& group = groups_[g];
        const size_t first = g * kGroup;
        group.lumaStart = kPad + luma[first].first;
        group.chromaStart = kPad + chroma[first].first;
        for (size_t k = 0; k < kGroup; ++k) {
            // The last group repeats its last pixel past the width; those are never stored.
            const size_t x = std::min(first + k, static_cast<size_t>(width_ - 1));
            const int lumaOffset = kPad + luma[x].first - group.lumaStart;
            const int chromaOffset = kPad + chroma[x].first - group.chromaStart;
            if (lumaOffset + 2 * lumaPairs_ > kWindow || chromaOffset + 2 * chromaPairs_ > kWindow) {
                return false;
            }
            for (int pair = 0; pair < kMaxTaps / 2; ++pair) {
                group.lumaShuffle[pair][2 * k] = static_cast<uint8_t>(std::min(lumaOffset + 2 * pair, kWindow - 1));
                group.lumaShuffle[pair][2 * k + 1] =
                    static_cast<uint8_t>(std::min(lumaOffset + 2 * pair + 1, kWindow - 1));
                group.lumaWeights[pair][2 * k] = static_cast<int8_t>(luma[x].weights[2 * pair]);
                group.lumaWeights[pair][2 * k + 1] = static_cast<int8_t>(luma[x].weights[2 * pair + 1]);
                group.chromaShuffle[pair][2 * k] =
                    static_cast<uint8_t>(std::min(chromaOffset + 2 * pair, kWindow - 1));
                group.chromaShuffle[pair][2 * k + 1] =
                    static_cast<uint8_t>(std::min(chromaOffset + 2 * pair + 1, kWindow - 1));
                group.chromaWeights[pair][2 * k] = static_cast<int8_t>(chroma[x].weights[2 * pair]);
                group.chromaWeights[pair][2 * k + 1] = static_cast<int8_t>(chroma[x].weights[2 * pair + 1]);
            }
        }
    }
    return true;
}

bool TScaleConverter::Prepare(AVPixelFormat AFormat, int ASrcWidth, int ASrcHeight, int AWidth, int AHeight,
                              TOrder AOrder, const TPictureColour& AColour) {
    factors_ = Factors(AColour);
    if (prepared_ && format_ == AFormat && srcWidth_ == ASrcWidth && srcHeight_ == ASrcHeight && width_ == AWidth &&
        height_ == AHeight && order_ == AOrder) {
        return true;
    }
    prepared_ = false;
    int shiftX = 0;
    int shiftY = 0;
    if (!HasSSSE3() || !PlanarYUV8(AFormat, shiftX, shiftY) || shiftX > 1 || shiftY > 1 || ASrcWidth <= 0 ||
        ASrcHeight <= 0 || AWidth <= 0 || AHeight <= 0) {
        return false;
    }
    format_ = AFormat;
    chromaWidth_ = (ASrcWidth + (1 << shiftX) - 1) >> shiftX;
    chromaHeight_ = (ASrcHeight + (1 << shiftY) - 1) >> shiftY;
    srcWidth_ = ASrcWidth;
    srcHeight_ = ASrcHeight;
    width_ = AWidth;
    height_ = AHeight;
    order_ = AOrder;
    if (!MakeGroups()) {
        return false;
    }
    lumaRows_ = Taps(srcHeight_, height_);
    chromaRows_ = Taps(chromaHeight_, height_);
    if (lumaRows_.empty() || chromaRows_.empty()) {
        return false;
    }
    lumaRowTaps_ = 2 * TapPairs(srcHeight_, height_);
    chromaRowTaps_ = 2 * TapPairs(chromaHeight_, height_);
    lines_[0].assign(static_cast<size_t>(srcWidth_ + 2 * kPad + kLineSlack), 0);
    lines_[1].assign(static_cast<size_t>(chromaWidth_ + 2 * kPad + kLineSlack), 0);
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
        const __m128i y =
            Samples(lines_[0].data(), group.lumaStart, group.lumaShuffle, group.lumaWeights, lumaPairs_);
        const __m128i u =
            Samples(lines_[1].data(), group.chromaStart, group.chromaShuffle, group.chromaWeights, chromaPairs_);
        const __m128i v =
            Samples(lines_[2].data(), group.chromaStart, group.chromaShuffle, group.chromaWeights, chromaPairs_);
        if (static_cast<int>(g) < whole) {
            ConvertGroup(y, u, v, factors_, redFirst, ATarget + g * kGroup * 4, stream);
        } else {
            ConvertGroup(y, u, v, factors_, redFirst, reinterpret_cast<uint8_t*>(tail_.data()), false);
            std::memcpy(ATarget + g * kGroup * 4, tail_.data(), static_cast<size_t>(width_ - whole * kGroup) * 4);
        }
    }
}

void TScaleConverter::FilterLine(const TAVPicture& APicture, int APlane, int ASourceHeight, int ATaps,
                                 const TTap& ATap) {
    const uint8_t* rows[kMaxTaps] = {};
    for (int k = 0; k < ATaps; ++k) {
        const int row = std::clamp(ATap.first + k, 0, ASourceHeight - 1);
        rows[k] = APicture.data[APlane] + static_cast<ptrdiff_t>(row) * APicture.linesize[APlane];
    }
    const int width = APlane == 0 ? srcWidth_ : chromaWidth_;
    uint8_t* line = lines_[APlane].data();
    BlendLines(rows, ATap.weights, ATaps, line + kPad, width);
    // The edge samples repeat outward, where the taps of the first and last columns reach.
    std::memset(line, line[kPad], kPad);
    std::memset(line + kPad + width, line[kPad + width - 1], lines_[APlane].size() - kPad - width);
}

void TScaleConverter::Draw(const TAVPicture& APicture, uint8_t* ATarget, int APitch) {
    if (!prepared_) {
        return;
    }
    for (int row = 0; row < height_; ++row) {
        FilterLine(APicture, 0, srcHeight_, lumaRowTaps_, lumaRows_[static_cast<size_t>(row)]);
        for (int plane = 1; plane < 3; ++plane) {
            FilterLine(APicture, plane, chromaHeight_, chromaRowTaps_, chromaRows_[static_cast<size_t>(row)]);
        }
        DrawLine(ATarget + static_cast<ptrdiff_t>(row) * APitch);
    }
    // The streamed stores are seen by whoever reads the surface next.
    _mm_sfence();
}
