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

// ACount bytes of the weighted sum of taps lines (lines), weights in 64ths, rounded and clamped to a byte.
__attribute__((target("ssse3"))) void BlendLines(const uint8_t* const* lines, const int* tapWeights, int taps,
                                                 uint8_t* out, int ACount) {
    const __m128i round = _mm_set1_epi16(kWeightOne / 2);
    int x = 0;
    for (; x + 16 <= ACount; x += 16) {
        __m128i lo = round;
        __m128i hi = round;
        for (int k = 0; k < taps; k += 2) {
            const __m128i weights = _mm_set1_epi16(
                static_cast<short>((tapWeights[k + 1] << 8) | (tapWeights[k] & 0xFF)));
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[k] + x));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lines[k + 1] + x));
            lo = _mm_add_epi16(lo, _mm_maddubs_epi16(_mm_unpacklo_epi8(a, b), weights));
            hi = _mm_add_epi16(hi, _mm_maddubs_epi16(_mm_unpackhi_epi8(a, b), weights));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                         _mm_packus_epi16(_mm_srai_epi16(lo, kWeightBits), _mm_srai_epi16(hi, kWeightBits)));
    }
    for (; x < ACount; ++x) {
        int sum = kWeightOne / 2;
        for (int k = 0; k < taps; ++k) {
            sum += lines[k][x] * tapWeights[k];
        }
        out[x] = static_cast<uint8_t>(std::clamp(sum >> kWeightBits, 0, 255));
    }
}

// Eight samples of a line in 64ths, each the weighted taps of source bytes that the shuffles pick, clamped
// to the samples' range (the bicubic's lobes overshoot at edges).
__attribute__((target("ssse3"))) __m128i Samples(const uint8_t* line, int start,
                                                 const uint8_t (*shuffles)[16], const int8_t (*tapWeights)[16],
                                                 int pairCount) {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + start));
    __m128i sum = _mm_setzero_si128();
    for (int k = 0; k < pairCount; ++k) {
        const __m128i pairs =
            _mm_shuffle_epi8(window, _mm_load_si128(reinterpret_cast<const __m128i*>(shuffles[k])));
        sum = _mm_add_epi16(sum, _mm_maddubs_epi16(pairs, _mm_load_si128(reinterpret_cast<const __m128i*>(tapWeights[k]))));
    }
    return _mm_min_epi16(_mm_max_epi16(sum, _mm_setzero_si128()), _mm_set1_epi16(255 * kWeightOne));
}

// Eight pixels from their Y, U and V in 64ths, as bytes (first, second, third, 255) in two halves. Into an
// aligned target they go around the cache: the surface is read next by the X server, not by this thread.
__attribute__((target("ssse3"))) void ConvertGroup(__m128i yRaw, __m128i uRaw, __m128i vRaw,
                                                   const TScaleConverter::TFactors& factors, bool redFirst,
                                                   uint8_t* out, bool stream) {
    const __m128i y = _mm_mulhrs_epi16(_mm_sub_epi16(yRaw, _mm_set1_epi16(factors.lumaOffset)),
                                       _mm_set1_epi16(factors.luma));
    const __m128i u = _mm_sub_epi16(uRaw, _mm_set1_epi16(kChromaOffset));
    const __m128i v = _mm_sub_epi16(vRaw, _mm_set1_epi16(kChromaOffset));
    const __m128i round = _mm_set1_epi16(kColourRound);
    const __m128i yr = _mm_add_epi16(y, round);
    const __m128i r =
        _mm_srai_epi16(_mm_add_epi16(yr, _mm_mulhrs_epi16(v, _mm_set1_epi16(factors.redV))), kColourShift);
    const __m128i g = _mm_srai_epi16(
        _mm_sub_epi16(_mm_sub_epi16(yr, _mm_mulhrs_epi16(u, _mm_set1_epi16(factors.greenU))),
                      _mm_mulhrs_epi16(v, _mm_set1_epi16(factors.greenV))),
        kColourShift);
    const __m128i b =
        _mm_srai_epi16(_mm_add_epi16(yr, _mm_mulhrs_epi16(u, _mm_set1_epi16(factors.blueU))), kColourShift);
    const __m128i first = _mm_packus_epi16(redFirst ? r : b, redFirst ? r : b);
    const __m128i third = _mm_packus_epi16(redFirst ? b : r, redFirst ? b : r);
    const __m128i green = _mm_packus_epi16(g, g);
    const __m128i firstSecond = _mm_unpacklo_epi8(first, green);
    const __m128i thirdFourth = _mm_unpacklo_epi8(third, _mm_set1_epi8(static_cast<char>(0xFF)));
    const __m128i low = _mm_unpacklo_epi16(firstSecond, thirdFourth);
    const __m128i high = _mm_unpackhi_epi16(firstSecond, thirdFourth);
    if (stream) {
        _mm_stream_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_stream_si128(reinterpret_cast<__m128i*>(out + 16), high);
    } else {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), high);
    }
}

short Factor(double AValue) {
    return static_cast<short>(std::lround(AValue * kFactorScale));
}

}  // namespace

// Y'CbCr to R'G'B' by the matrix's luma weights: R = Y + 2(1 - Kr) V, B = Y + 2(1 - Kb) U, and green from
// the rest of the luma; a limited range stretches luma by 255/219 and chroma by 255/224.
TScaleConverter::TFactors TScaleConverter::Factors(const TPictureColour& colour) {
    double red = 0.0;
    double blue = 0.0;
    MatrixWeights(colour.matrix, red, blue);
    const double green = 1.0 - red - blue;
    const bool full = colour.FullRange();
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

// The library's bicubic (B = 0, C = 0.6) at distance samples from the centre.
double Bicubic(double distance) {
    constexpr double kC = 0.6;
    const double x = std::fabs(distance);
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
int TapPairs(int source, int target) {
    const double reach = target >= source ? 2.0 : 2.0 * source / target;
    return static_cast<int>(std::ceil(reach - 1e-9));
}

}  // namespace

// Sample centres are matched: target sample i sits at source position (i + 1/2) * source / target - 1/2.
// Its taps are the bicubic at each source sample's distance (in target samples when shrinking), rounded to
// 64ths so that they sum to 64 exactly.
std::vector<TScaleConverter::TTap> TScaleConverter::Taps(int source, int target) {
    const int count = 2 * TapPairs(source, target);
    if (count > kMaxTaps) {
        return {};
    }
    const double scale = std::min(1.0, static_cast<double>(target) / source);
    std::vector<TTap> taps(static_cast<size_t>(target));
    for (int i = 0; i < target; ++i) {
        const double position = (i + 0.5) * source / target - 0.5;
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

bool TScaleConverter::Prepare(AVPixelFormat AFormat, int srcWidth, int srcHeight, int AWidth, int AHeight,
                              TOrder order, const TPictureColour& colour) {
    factors_ = Factors(colour);
    if (prepared_ && format_ == AFormat && srcWidth_ == srcWidth && srcHeight_ == srcHeight && width_ == AWidth &&
        height_ == AHeight && order_ == order) {
        return true;
    }
    prepared_ = false;
    int shiftX = 0;
    int shiftY = 0;
    if (!HasSSSE3() || !PlanarYUV8(AFormat, shiftX, shiftY) || shiftX > 1 || shiftY > 1 || srcWidth <= 0 ||
        srcHeight <= 0 || AWidth <= 0 || AHeight <= 0) {
        return false;
    }
    format_ = AFormat;
    chromaWidth_ = (srcWidth + (1 << shiftX) - 1) >> shiftX;
    chromaHeight_ = (srcHeight + (1 << shiftY) - 1) >> shiftY;
    srcWidth_ = srcWidth;
    srcHeight_ = srcHeight;
    width_ = AWidth;
    height_ = AHeight;
    order_ = order;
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

__attribute__((target("ssse3"))) void TScaleConverter::DrawLine(uint8_t* target) {
    const bool redFirst = order_ == TOrder::RGB;
    const bool stream = reinterpret_cast<uintptr_t>(target) % 16 == 0;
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
            ConvertGroup(y, u, v, factors_, redFirst, target + g * kGroup * 4, stream);
        } else {
            ConvertGroup(y, u, v, factors_, redFirst, reinterpret_cast<uint8_t*>(tail_.data()), false);
            std::memcpy(target + g * kGroup * 4, tail_.data(), static_cast<size_t>(width_ - whole * kGroup) * 4);
        }
    }
}

void TScaleConverter::FilterLine(const TAVPicture& APicture, int plane, int sourceHeight, int taps,
                                 const TTap& tap) {
    const uint8_t* rows[kMaxTaps] = {};
    for (int k = 0; k < taps; ++k) {
        const int row = std::clamp(tap.first + k, 0, sourceHeight - 1);
        rows[k] = APicture.data[plane] + static_cast<ptrdiff_t>(row) * APicture.linesize[plane];
    }
    const int width = plane == 0 ? srcWidth_ : chromaWidth_;
    uint8_t* line = lines_[plane].data();
    BlendLines(rows, tap.weights, taps, line + kPad, width);
    // The edge samples repeat outward, where the taps of the first and last columns reach.
    std::memset(line, line[kPad], kPad);
    std::memset(line + kPad + width, line[kPad + width - 1], lines_[plane].size() - kPad - width);
}

void TScaleConverter::Draw(const TAVPicture& APicture, uint8_t* target, int pitch) {
    if (!prepared_) {
        return;
    }
    for (int row = 0; row < height_; ++row) {
        FilterLine(APicture, 0, srcHeight_, lumaRowTaps_, lumaRows_[static_cast<size_t>(row)]);
        for (int plane = 1; plane < 3; ++plane) {
            FilterLine(APicture, plane, chromaHeight_, chromaRowTaps_, chromaRows_[static_cast<size_t>(row)]);
        }
        DrawLine(target + static_cast<ptrdiff_t>(row) * pitch);
    }
    // The streamed stores are seen by whoever reads the surface next.
    _mm_sfence();
}
