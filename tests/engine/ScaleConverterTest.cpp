// The scale converter's pixels: the colours of the codec libraries' own conversion, a ramp that stays a
// ramp at the new size, and every target pixel written, nothing past them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/tools/ScaleConverter.h"
#include "tests/engine/EngineTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// Fill byte for the target surface: a byte that still holds it after Draw was never written, so
// the checks below can find writes past a line's pixels or past the last line.
constexpr uint8_t kUntouched = 0xAB;
// The library's default conversion.
const TPictureColour kBT601{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG};

// A YUV 4:2:0 picture: luma from the position, chroma the same everywhere.
template <class LumaFn, class ChromaFn>
enginetest::YUVPicture Picture(int AWidth, int AHeight, LumaFn ALuma, ChromaFn AChroma) {
    return enginetest::YUVPicture(AWidth, AHeight, [&](int plane, int x, int y) -> uint8_t {
        return static_cast<uint8_t>(plane == 0 ? ALuma(x, y) : AChroma(plane));
    });
}

// One pixel of a flat colour as the library converts it at the same size.
uint32_t LibraryPixel(uint8_t AY, uint8_t AU, uint8_t AV) {
    // Same size in and out, so the library only converts colour and does not scale; the chroma
    // planes of this 16x2 picture are 8x1.
    const enginetest::YUVPicture flat = Picture(
        16, 2, [&](int, int) { return AY; }, [&](int plane) { return plane == 1 ? AU : AV; });
    // Thirty-two 32-bit pixels, two rows of 16, each row 64 bytes, which matches the pitch given
    // to the library.
    std::vector<uint32_t> out(32);
    // BGR0 leaves the fourth byte 0, while the converter writes 0xFF there, so only the three
    // colour bytes of this pixel are compared.
    SwsContext* sws = ff::sws_getContext(16, 2, AV_PIX_FMT_YUV420P, 16, 2, AV_PIX_FMT_BGR0, SWS_FAST_BILINEAR,
                                         nullptr, nullptr, nullptr);
    uint8_t* target[4] = {reinterpret_cast<uint8_t*>(out.data()), nullptr, nullptr, nullptr};
    const int pitch[4] = {16 * 4, 0, 0, 0};
    ff::sws_scale(sws, flat.picture.data, flat.picture.linesize, 0, 2, target, pitch);
    ff::sws_freeContext(sws);
    // An inner pixel of the first row; in a flat picture it stands for every pixel.
    return out[5];
}

// Takes the byte at bit AShift (0, 8 or 16); for example, 0x00C08040 with shift 8 gives 0x80.
int Channel(uint32_t APixel, int AShift) {
    return static_cast<int>((APixel >> AShift) & 0xFF);
}

class ScaleConverterTest : public ::testing::Test {
protected:
    // Every test calls ff:: functions or Prepare, and those need the player libraries loaded
    // first.
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

TEST_F(ScaleConverterTest, AFlatColourKeepsTheLibrarysConversionAtEverySize) {
    struct Colour {
        uint8_t Y, U, V;
    };
    // Besides saturated colours, the list covers black (16) and white (235) at neutral chroma, the
    // ends of the limited luma range, and mid grey.
    for (const Colour c : {Colour{81, 90, 240}, Colour{41, 240, 110}, Colour{145, 54, 34},
                           Colour{16, 128, 128}, Colour{235, 128, 128}, Colour{128, 128, 128}}) {
        const uint32_t expected = LibraryPixel(c.Y, c.U, c.V);
        const enginetest::YUVPicture flat = Picture(
            32, 18, [&](int, int) { return c.Y; }, [&](int plane) { return plane == 1 ? c.U : c.V; });
        // From 32x18 to widths 40, 63 and 100 at height 27: horizontal enlargements of 1.25 to
        // 3.125 (63 is odd), vertical 1.5.
        for (const int width : {40, 63, 100}) {
            TScaleConverter converter;
            ASSERT_TRUE(converter.Prepare(AV_PIX_FMT_YUV420P, 32, 18, width, 27, TScaleConverter::TOrder::BGR, kBT601));
            std::vector<uint32_t> out(static_cast<size_t>(width) * 27);
            converter.Draw(flat.picture, reinterpret_cast<uint8_t*>(out.data()), width * 4);
            for (const uint32_t pixel : out) {
                for (const int shift : {0, 8, 16}) {
                    // Each colour byte may differ from the library's by 1 at most; in the message,
                    // byte 0 is blue and byte 2 is red.
                    ASSERT_LE(std::abs(Channel(pixel, shift) - Channel(expected, shift)), 1)
                        << int{c.Y} << "/" << int{c.U} << "/" << int{c.V} << " at width " << width
                        << ", byte " << shift / 8;
                }
                // The top byte is 0xFF in every pixel, unlike the library's BGR0, so it is checked
                // apart from the expected colour.
                ASSERT_EQ(pixel >> 24, 0xFFu);
            }
        }
    }
}

TEST_F(ScaleConverterTest, RedFirstOrderSwapsRedAndBlue) {
    const enginetest::YUVPicture red = Picture(
        24, 6, [](int, int) { return 81; }, [](int plane) { return plane == 1 ? 90 : 240; });
    std::vector<uint32_t> bgr(32 * 8);
    std::vector<uint32_t> rgb(32 * 8);
    TScaleConverter converter;
    // One converter is prepared twice, so the second Prepare must take over the new order; in BGR
    // red sits at shift 16, in RGB at shift 0.
    ASSERT_TRUE(converter.Prepare(AV_PIX_FMT_YUV420P, 24, 6, 32, 8, TScaleConverter::TOrder::BGR, kBT601));
    converter.Draw(red.picture, reinterpret_cast<uint8_t*>(bgr.data()), 32 * 4);
    ASSERT_TRUE(converter.Prepare(AV_PIX_FMT_YUV420P, 24, 6, 32, 8, TScaleConverter::TOrder::RGB, kBT601));
    converter.Draw(red.picture, reinterpret_cast<uint8_t*>(rgb.data()), 32 * 4);
    EXPECT_GT(Channel(bgr[0], 16), 200);
    EXPECT_LT(Channel(bgr[0], 0), 40);
    EXPECT_GT(Channel(rgb[0], 0), 200);
    EXPECT_LT(Channel(rgb[0], 16), 40);
}

// A left-to-right luma ramp stays one: never falling, each pixel near the source value at its position.
TEST_F(ScaleConverterTest, ARampStaysARampWhenEnlarged) {
    // Luma 16 + x for x up to 199 reaches 215, inside the 16..235 range, so no sample of the ramp
    // is clipped.
    const int srcWidth = 200;
    const enginetest::YUVPicture ramp = Picture(
        srcWidth, 20, [](int x, int) { return 16 + x; }, [](int) { return 128; });
    for (const int width : {200, 201, 333}) {
        TScaleConverter converter;
        ASSERT_TRUE(converter.Prepare(AV_PIX_FMT_YUV420P, srcWidth, 20, width, 31, TScaleConverter::TOrder::BGR, kBT601));
        std::vector<uint32_t> out(static_cast<size_t>(width) * 31);
        converter.Draw(ramp.picture, reinterpret_cast<uint8_t*>(out.data()), width * 4);
        for (int y = 0; y < 31; ++y) {
            // Starting at -1 lets the first pixel of each row pass the never-falling check.
            int last = -1;
            for (int x = 0; x < width; ++x) {
                const int green = Channel(out[static_cast<size_t>(y) * width + x], 8);
                ASSERT_GE(green, last) << "width " << width << " at " << x << "," << y;
                last = green;
                // The source luma at this pixel's centre, and the colour the library gives it.
                const double position = (x + 0.5) * srcWidth / width - 0.5;
                // Positions before the first source centre or after the last are clamped; for
                // example, width 333 at x = 0 gives 0.5 * 200 / 333 - 0.5 ≈ -0.2, taken as 0.
                const double luma = 16 + std::min(std::max(position, 0.0), srcWidth - 1.0);
                // Grey with neutral chroma comes out equal in all channels, and limited-range luma
                // 16..235 spreads to 0..255; for example, luma 125.5 gives 127.5.
                const double expected = (luma - 16) * 255.0 / 219.0;
                ASSERT_NEAR(green, expected, 3.0) << "width " << width << " at " << x << "," << y;
            }
        }
    }
}

TEST_F(ScaleConverterTest, WritesEveryPixelOfItsAreaAndNothingPastIt) {
    const uint32_t expected = LibraryPixel(126, 128, 128);
    // The widths sit around eight (7, 8, 9) and leave remainders (17, 61). The source is 2/3 as
    // wide: width 1 gives 0, which max raises to 1.
    for (const int width : {1, 7, 8, 9, 17, 61}) {
        // Enlarged by about half.
        const int srcWidth = std::max(1, 2 * width / 3);
        const enginetest::YUVPicture grey = Picture(
            srcWidth, 7, [](int, int) { return 126; }, [](int) { return 128; });
        // Twelve bytes of padding after each line's pixels, plus 64 bytes after the last line,
        // give room for overruns to show.
        const int pitch = width * 4 + 12;
        const int height = 11;
        std::vector<uint8_t> surface(static_cast<size_t>(pitch) * height + 64, kUntouched);
        TScaleConverter converter;
        ASSERT_TRUE(converter.Prepare(AV_PIX_FMT_YUV420P, srcWidth, 7, width, height, TScaleConverter::TOrder::BGR, kBT601));
        converter.Draw(grey.picture, surface.data(), pitch);
        for (int y = 0; y < height; ++y) {
            for (int b = 0; b < pitch; ++b) {
                const uint8_t value = surface[static_cast<size_t>(y) * pitch + b];
                if (b < width * 4) {
                    // Bytes 0 to 2 of a pixel follow the library's colour; byte 3 must be 0xFF.
                    const int want = b % 4 == 3 ? 0xFF : Channel(expected, 8 * (b % 4));
                    ASSERT_LE(std::abs(value - want), 1) << "width " << width << ", byte " << b;
                } else {
                    ASSERT_EQ(value, kUntouched) << "width " << width << ", byte " << b << " of line " << y;
                }
            }
        }
        // The 64 spare bytes after the last line must all still hold the fill byte.
        for (size_t b = static_cast<size_t>(pitch) * height; b < surface.size(); ++b) {
            ASSERT_EQ(surface[b], kUntouched) << "width " << width << ", after the last line";
        }
    }
}

// Eight target pixels take their source bytes, all their taps, from one window of sixteen: a shrink below
// about 0.7, where the stretched filter's taps reach too far, is left to the library's scaler.
TEST_F(ScaleConverterTest, TakesWhatItsWindowReachesAndRefusesLargerShrinks) {
    TScaleConverter converter;
    const auto prepare = [&](int AFromW, int AFromH, int AToW, int AToH) {
        return converter.Prepare(AV_PIX_FMT_YUV420P, AFromW, AFromH, AToW, AToH, TScaleConverter::TOrder::BGR, kBT601);
    };
    EXPECT_TRUE(prepare(1280, 720, 1920, 1080));
    // 1856/1920 ≈ 0.97 and 1440/1920 = 0.75 are both accepted; 1248/1920 = 0.65 is refused.
    EXPECT_TRUE(prepare(1920, 1080, 1856, 1044));
    EXPECT_TRUE(prepare(1920, 1080, 1440, 810));
    EXPECT_FALSE(prepare(1920, 1080, 1248, 702));
    // A shrink on one axis alone is refused too: height halved here, width to a third on the next
    // line.
    EXPECT_FALSE(prepare(1920, 1080, 1920, 540));
    EXPECT_FALSE(prepare(1920, 1080, 640, 1080));
    // 4:2:2 and 4:4:4 too, not a format of other samples.
    EXPECT_TRUE(converter.Prepare(AV_PIX_FMT_YUV444P, 640, 360, 960, 540, TScaleConverter::TOrder::BGR, kBT601));
    EXPECT_TRUE(converter.Prepare(AV_PIX_FMT_YUV422P, 640, 360, 960, 540, TScaleConverter::TOrder::BGR, kBT601));
    // A 10-bit 4:2:0 format is refused even for an enlargement.
    EXPECT_FALSE(converter.Prepare(AV_PIX_FMT_YUV420P10LE, 640, 360, 960, 540, TScaleConverter::TOrder::BGR, kBT601));
}

}  // namespace
