// A large picture is converted in bands of lines on the scaler's threads; the pixels must be exactly those
// of the same picture converted in one pass, at every colour and layout, including a picture of odd height
// and width whose last line and columns go their own ways.
#include <gtest/gtest.h>

#include <sched.h>

#include <cstdint>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/tools/DisplayScaler.h"
#include "engine/tools/SliceConverter.h"
#include "tests/engine/EngineTestSupport.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {

struct BandCase {
    int Width;
    int Height;
    int Cores;
    int Bands;
};

TEST(SliceConverterTest, CutsOnlyPicturesLargeEnoughIntoAtMostOneBandACore) {
    const BandCase cases[] = {
        {3840, 2160, 2, 2},   {3840, 2160, 8, 2}, {3840, 2160, 1, 1}, {7680, 4320, 4, 4},
        {7680, 4320, 16, 11}, {2560, 1440, 8, 1}, {1920, 1080, 8, 1}, {0, 0, 4, 1},
    };
    for (const BandCase& c : cases) {
        EXPECT_EQ(TSliceConverter::Bands(c.Width, c.Height, c.Cores), c.Bands)
            << c.Width << "x" << c.Height << " on " << c.Cores << " cores";
    }
}

// Samples that change at every pixel, so that a band converted from the wrong lines or with another
// colour shows.
enginetest::YUVPicture NoisePicture(int AWidth, int AHeight) {
    return enginetest::YUVPicture(AWidth, AHeight, [](int plane, int x, int y) -> uint8_t {
        uint32_t v =
            static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y + 7 * plane) * 2246822519u;
        v ^= v >> 15;
        return static_cast<uint8_t>(v);
    });
}

// Runs the calling thread on its first allowed core only while alive.
class OneCore {
public:
    OneCore() {
        sched_getaffinity(0, sizeof(saved_), &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof(one), &one);
    }
    ~OneCore() { sched_setaffinity(0, sizeof(saved_), &saved_); }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;

private:
    cpu_set_t saved_;
};

struct DrawCase {
    int Width;
    int Height;
    AVColorSpace Matrix;
    AVColorRange Range;
    AVPixelFormat Surface;
};

void PrintTo(const DrawCase& c, std::ostream* os) {
    *os << c.Width << "x" << c.Height << " matrix " << c.Matrix << " range " << c.Range
        << (c.Surface == AV_PIX_FMT_RGB0 ? " RGB0" : " BGR0");
}

class SliceConverterDrawTest : public ::testing::TestWithParam<DrawCase> {
protected:
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

std::vector<uint8_t> DrawAtOwnSize(const enginetest::YUVPicture& APicture, const DrawCase& c) {
    const int pitch = c.Width * 4 + 64;
    std::vector<uint8_t> surface(static_cast<size_t>(pitch) * c.Height, 0xAB);
    TDisplayScaler scaler;
    EXPECT_TRUE(scaler.Draw(APicture.picture, {AV_PIX_FMT_YUV420P, c.Width, c.Height, {c.Matrix, c.Range}},
                            {surface.data(), pitch, c.Width, c.Height, 4, c.Surface}));
    return surface;
}

TEST_P(SliceConverterDrawTest, BandsGiveThePixelsOfOnePass) {
    const DrawCase& c = GetParam();
    if (UsableCores() < 2) {
        GTEST_SKIP() << "one core: nothing is cut";
    }
    ASSERT_GE(TSliceConverter::Bands(c.Width, c.Height, UsableCores()), 2);
    // The library takes the picture in bands here (not only the rule above says so).
    TSliceConverter bands;
    ASSERT_TRUE(bands.Keep(c.Width & ~15, c.Height & ~1, AV_PIX_FMT_YUV420P, c.Surface, SWS_BICUBIC,
                           ResolveColour(c.Matrix, c.Range, AV_PIX_FMT_YUV420P, c.Width, c.Height)));
    const enginetest::YUVPicture picture = NoisePicture(c.Width, c.Height);
    std::vector<uint8_t> whole;
    {
        const OneCore one;
        ASSERT_EQ(UsableCores(), 1);
        whole = DrawAtOwnSize(picture, c);
    }
    const std::vector<uint8_t> banded = DrawAtOwnSize(picture, c);
    ASSERT_EQ(banded.size(), whole.size());
    const size_t pitch = static_cast<size_t>(c.Width) * 4 + 64;
    for (size_t i = 0; i < whole.size(); ++i) {
        ASSERT_EQ(banded[i], whole[i]) << "line " << i / pitch << ", byte " << i % pitch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Colours, SliceConverterDrawTest,
    ::testing::Values(DrawCase{3840, 2160, AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_BGR0},
                      DrawCase{3840, 2160, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_RGB0},
                      DrawCase{3840, 2160, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_JPEG, AV_PIX_FMT_BGR0},
                      DrawCase{3840, 2160, AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AV_PIX_FMT_BGR0},
                      // Odd sides: the last columns and the last line are converted apart.
                      DrawCase{3845, 2163, AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_BGR0}));

}  // namespace
