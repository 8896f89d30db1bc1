// Pictures become RGB by the colour matrix and range they name: the rule for what they leave untagged, and
// the converters' colours for each matrix and range, given by the tags or by a full-range format, at the
// picture's own size, enlarged (the one-pass converter) and shrunk (the library's filter), for 4:2:0,
// 4:2:2 and 4:4:4 chroma.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/tools/DisplayScaler.h"
#include "engine/tools/FormatConverter.h"
#include "engine/tools/PictureColour.h"
#include "tests/engine/EngineTestSupport.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

struct Rgb {
    int r, g, b;
};

// Unsaturated colours, whose Y'CbCr lies well inside every range.
const Rgb kColours[] = {{200, 100, 50}, {30, 30, 30}, {60, 140, 200}, {180, 180, 90}, {128, 128, 128}};

// Y'CbCr of a colour by a matrix's luma weights, in limited or full range.
void ToYuv(const Rgb& AColour, AVColorSpace AMatrix, bool AFull, uint8_t& AY, uint8_t& AU, uint8_t& AV) {
    double kr = 0.0;
    double kb = 0.0;
    MatrixWeights(AMatrix, kr, kb);
    const double r = AColour.r / 255.0;
    const double g = AColour.g / 255.0;
    const double b = AColour.b / 255.0;
    const double y = kr * r + (1.0 - kr - kb) * g + kb * b;
    const double u = (b - y) / (2.0 * (1.0 - kb));
    const double v = (r - y) / (2.0 * (1.0 - kr));
    const auto byte = [](double AValue) { return static_cast<uint8_t>(std::clamp(std::lround(AValue), 0L, 255L)); };
    AY = byte(AFull ? y * 255.0 : 16.0 + y * 219.0);
    AU = byte(128.0 + u * (AFull ? 255.0 : 224.0));
    AV = byte(128.0 + v * (AFull ? 255.0 : 224.0));
}

// A flat picture of one colour in a planar YUV format, in memory of its own.
struct FlatPicture {
    FlatPicture(AVPixelFormat AFormat, int AWidth, int AHeight, uint8_t AY, uint8_t AU, uint8_t AV) {
        const int size = ff::av_image_get_buffer_size(AFormat, AWidth, AHeight, 1);
        bytes.assign(static_cast<size_t>(size) + 64, 0);
        ff::av_image_fill_arrays(picture.data, picture.linesize, bytes.data(), AFormat, AWidth, AHeight, 1);
        int shiftX = 0;
        int shiftY = 0;
        PlanarYUV8(PlainFormat(AFormat), shiftX, shiftY);
        const uint8_t values[3] = {AY, AU, AV};
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? AHeight : (AHeight + (1 << shiftY) - 1) >> shiftY;
            std::fill_n(picture.data[plane], static_cast<size_t>(rows) * picture.linesize[plane], values[plane]);
        }
    }
    std::vector<uint8_t> bytes;
    TAVPicture picture;
};

struct ColourCase {
    const char* Name;
    AVColorSpace matrix;      // the tag
    AVColorRange range;       // the tag
    AVPixelFormat Format;     // the picture's format
    AVColorSpace MeantMatrix;  // what the picture was made with
    bool MeantFull;
};

const ColourCase kCases[] = {
    {"BT.601 limited", AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M, false},
    {"BT.601 (470BG) full by tag", AVCOL_SPC_BT470BG, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_SMPTE170M,
     true},
    {"BT.601 full by format", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P,
     AVCOL_SPC_SMPTE170M, true},
    {"BT.709 limited", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, false},
    {"BT.709 full by tag", AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT709, true},
    {"BT.709 full by format", AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, AVCOL_SPC_BT709,
     true},
    {"BT.2020 limited", AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, false},
    {"BT.2020 full", AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, AVCOL_SPC_BT2020_NCL, true},
    {"BT.709 4:2:2", AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV422P, AVCOL_SPC_BT709, false},
    {"BT.709 4:4:4 full by format", AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ444P,
     AVCOL_SPC_BT709, true},
    {"untagged small: BT.601", AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P,
     AVCOL_SPC_SMPTE170M, false},
};

// The picture's sizes: own, enlarged (one pass on a 32-bit surface) and shrunk (the library's filter).
struct SizeCase {
    const char* Name;
    int Width;
    int Height;
};
constexpr int kWidth = 64;
constexpr int kHeight = 36;
const SizeCase kSizes[] = {{"own size", kWidth, kHeight}, {"enlarged", 97, 55}, {"shrunk", 31, 17}};

Rgb PixelAt(const std::vector<uint8_t>& ASurface, int APitch, int AX, int AY, AVPixelFormat AFormat) {
    const uint8_t* p = ASurface.data() + static_cast<ptrdiff_t>(AY) * APitch + AX * 4;
    return AFormat == AV_PIX_FMT_RGB0 ? Rgb{p[0], p[1], p[2]} : Rgb{p[2], p[1], p[0]};
}

::testing::AssertionResult Near(const Rgb& AShown, const Rgb& ATrue, int ATolerance) {
    if (std::abs(AShown.r - ATrue.r) <= ATolerance && std::abs(AShown.g - ATrue.g) <= ATolerance &&
        std::abs(AShown.b - ATrue.b) <= ATolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "shown (" << AShown.r << "," << AShown.g << "," << AShown.b
                                         << "), true (" << ATrue.r << "," << ATrue.g << "," << ATrue.b << ")";
}

class PictureColourTest : public ::testing::Test {
protected:
    void SetUp() override { enginetest::LoadPlayerLibraries(); }
};

}  // namespace

// BT.709 from 1280 columns or with more than 576 lines, BT.601 otherwise: the rule of ffmpeg's SDL output
// and mpv, around both edges.
TEST_F(PictureColourTest, UntaggedPicturesFollowThePlayersRule) {
    struct Rule {
        int Width;
        int Height;
        AVColorSpace matrix;
    };
    for (const Rule& rule : {Rule{640, 360, AVCOL_SPC_SMPTE170M}, Rule{720, 576, AVCOL_SPC_SMPTE170M},
                             Rule{1024, 576, AVCOL_SPC_SMPTE170M}, Rule{1279, 576, AVCOL_SPC_SMPTE170M},
                             Rule{1024, 577, AVCOL_SPC_BT709}, Rule{1024, 578, AVCOL_SPC_BT709},
                             Rule{720, 719, AVCOL_SPC_BT709}, Rule{160, 720, AVCOL_SPC_BT709},
                             Rule{1280, 536, AVCOL_SPC_BT709}, Rule{1280, 2, AVCOL_SPC_BT709},
                             Rule{1279, 2, AVCOL_SPC_SMPTE170M}, Rule{1920, 1080, AVCOL_SPC_BT709},
                             Rule{2, 577, AVCOL_SPC_BT709}}) {
        const TPictureColour colour =
            ResolveColour(AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, rule.Width, rule.Height);
        EXPECT_EQ(colour.matrix, rule.matrix) << rule.Width << "x" << rule.Height;
        EXPECT_EQ(colour.range, AVCOL_RANGE_MPEG);
    }
    // A tag wins over the size; a full-range format or tag gives full range.
    EXPECT_EQ(ResolveColour(AVCOL_SPC_BT709, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, 320, 240).matrix,
              AVCOL_SPC_BT709);
    EXPECT_EQ(ResolveColour(AVCOL_SPC_SMPTE170M, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, 1920, 1080).matrix,
              AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(ResolveColour(AVCOL_SPC_BT2020_NCL, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUV420P, 3840, 2160).matrix,
              AVCOL_SPC_BT2020_NCL);
    EXPECT_TRUE(ResolveColour(AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED, AV_PIX_FMT_YUVJ420P, 320, 240)
                    .FullRange());
    EXPECT_TRUE(ResolveColour(AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_JPEG, AV_PIX_FMT_YUV420P, 320, 240).FullRange());
    // A matrix no converter knows is taken as BT.601, not guessed from the size.
    EXPECT_EQ(ResolveColour(AVCOL_SPC_YCGCO, AVCOL_RANGE_MPEG, AV_PIX_FMT_YUV420P, 1920, 1080).matrix,
              AVCOL_SPC_SMPTE170M);
}

// Every matrix and range, given by tag or format, at each size and on both byte orders: each pixel is the
// true colour within 3.
TEST_F(PictureColourTest, DisplayScalerShowsTheTrueColourOfEveryMatrixAndRange) {
    for (const ColourCase& c : kCases) {
        for (const Rgb& colour : kColours) {
            uint8_t y = 0;
            uint8_t u = 0;
            uint8_t v = 0;
            ToYuv(colour, c.MeantMatrix, c.MeantFull, y, u, v);
            const FlatPicture picture(c.Format, kWidth, kHeight, y, u, v);
            for (const SizeCase& size : kSizes) {
                for (const AVPixelFormat order : {AV_PIX_FMT_BGR0, AV_PIX_FMT_RGB0}) {
                    SCOPED_TRACE(std::string(c.Name) + ", " + size.Name + ", colour " + std::to_string(colour.r) +
                                 "," + std::to_string(colour.g) + "," + std::to_string(colour.b));
                    const int pitch = size.Width * 4;
                    std::vector<uint8_t> surface(static_cast<size_t>(pitch) * size.Height);
                    TDisplayScaler scaler;
                    ASSERT_TRUE(scaler.Draw(picture.picture, {c.Format, kWidth, kHeight, {c.matrix, c.range}},
                                            {surface.data(), pitch, size.Width, size.Height, 4, order}));
                    for (int py = 0; py < size.Height; py += 4) {
                        for (int px = 0; px < size.Width; px += 3) {
                            ASSERT_TRUE(Near(PixelAt(surface, pitch, px, py, order), colour, 3))
                                << "at " << px << "," << py;
                        }
                    }
                }
            }
        }
    }
}

// The format converter (snapshots, hooks, the frame decoder's bitmaps) converts by the colour it is
// given, and back into YUV by the same colour: a hook that draws nothing changes no colour.
TEST_F(PictureColourTest, FormatConverterGoesToRGBAndBackByThePicturesColour) {
    for (const ColourCase& c : kCases) {
        for (const Rgb& colour : kColours) {
            SCOPED_TRACE(std::string(c.Name) + ", colour " + std::to_string(colour.r) + "," +
                         std::to_string(colour.g) + "," + std::to_string(colour.b));
            uint8_t y = 0;
            uint8_t u = 0;
            uint8_t v = 0;
            ToYuv(colour, c.MeantMatrix, c.MeantFull, y, u, v);
            const FlatPicture picture(c.Format, kWidth, kHeight, y, u, v);
            TFormatConverter converter;
            converter.SetColour({c.matrix, c.range});
            ASSERT_TRUE(converter.PictureToRGB(picture.picture, c.Format, kWidth, kHeight));
            const TBitmap& bitmap = converter.Bitmap();
            const uint8_t* p = bitmap.ScanLine(kHeight / 2) + (kWidth / 2) * 4;
            ASSERT_TRUE(Near({p[2], p[1], p[0]}, colour, 3));
            const FlatPicture back(c.Format, kWidth, kHeight, 0, 0, 0);
            ASSERT_TRUE(converter.RGBToPicture(back.picture, c.Format, kWidth, kHeight));
            EXPECT_LE(std::abs(back.picture.data[0][0] - y), 2);
            EXPECT_LE(std::abs(back.picture.data[1][0] - u), 2);
            EXPECT_LE(std::abs(back.picture.data[2][0] - v), 2);
        }
    }
}

// A BT.601 picture at its own size is the library's own conversion, byte for byte, from a plain or a
// full-range format, untagged or tagged.
TEST_F(PictureColourTest, OwnSizeBT601EqualsTheLibrarysConversion) {
    // A whole number of the vector conversion's groups, as video widths are: past the last whole group the
    // library converts in plain C, which rounds otherwise, and the display scaler converts by the vector code.
    constexpr int kSide = 48;
    for (const AVPixelFormat format : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P}) {
        for (const AVColorSpace matrix : {AVCOL_SPC_UNSPECIFIED, AVCOL_SPC_SMPTE170M}) {
            SCOPED_TRACE(std::string(format == AV_PIX_FMT_YUV420P ? "yuv420p" : "yuvj420p") +
                         (matrix == AVCOL_SPC_UNSPECIFIED ? ", untagged" : ", tagged"));
            FlatPicture picture(format, kSide, kSide, 0, 0, 0);
            // Every sample different, across the whole range.
            for (int plane = 0; plane < 3; ++plane) {
                const int side = plane == 0 ? kSide : kSide / 2;
                for (int y = 0; y < side; ++y) {
                    for (int x = 0; x < side; ++x) {
                        picture.picture.data[plane][y * picture.picture.linesize[plane] + x] =
                            static_cast<uint8_t>((x * 37 + y * 91 + plane * 53) & 0xFF);
                    }
                }
            }
            const int pitch = kSide * 4;
            std::vector<uint8_t> ours(static_cast<size_t>(pitch) * kSide);
            std::vector<uint8_t> library(ours.size());
            TDisplayScaler scaler;
            ASSERT_TRUE(scaler.Draw(picture.picture, {format, kSide, kSide, {matrix, AVCOL_RANGE_UNSPECIFIED}},
                                    {ours.data(), pitch, kSide, kSide, 4, AV_PIX_FMT_BGR0}));
            SwsContext* sws = ff::sws_getContext(kSide, kSide, format, kSide, kSide, AV_PIX_FMT_BGR0, SWS_BICUBIC,
                                                 nullptr, nullptr, nullptr);
            ASSERT_NE(sws, nullptr);
            uint8_t* target[4] = {library.data(), nullptr, nullptr, nullptr};
            const int targetPitch[4] = {pitch, 0, 0, 0};
            ff::sws_scale(sws, picture.picture.data, picture.picture.linesize, 0, kSide, target, targetPitch);
            ff::sws_freeContext(sws);
            EXPECT_EQ(ours, library);
        }
    }
}
