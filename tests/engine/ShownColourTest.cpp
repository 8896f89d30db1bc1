// Clips made in each colour matrix and range, tagged as recorders tag them (or left untagged), are shown in
// their true colours: in the window at the picture's own size, enlarged and shrunk, in the snapshot, in
// the video hook's bitmap and in the frame decoder's bitmaps. Each clip has four unsaturated quarters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/Bitmap.h"
#include "engine/play/FFPlayPipeline.h"
#include "engine/tools/FrameDecoder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/engine/XTestHost.h"
#include "tests/support/Fixtures.h"

namespace {

// The quarters' true colours: top left, top right, bottom left, bottom right.
constexpr uint32_t kQuarters[4] = {0xC86432, 0x1E1E1E, 0x3C8CC8, 0xB4B45A};
constexpr int kTolerance = 3;

struct ClipCase {
    const char* Name;
    int Width;
    int Height;
    // How the RGB quarters become YUV, and how the file is encoded and tagged.
    const char* matrix;  // the scale filter's out_color_matrix
    const char* range;   // its out_range
    const char* PixelFormat;
    std::vector<std::string> Encode;
};

void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.Name;
}

const std::vector<std::string> kH264 = {"-c:v", "libx264", "-qp", "0"};
const std::vector<std::string> kVP9 = {"-c:v", "libvpx-vp9", "-lossless", "1"};

std::vector<std::string> Join(std::vector<std::string> AFirst, const std::vector<std::string>& ASecond) {
    AFirst.insert(AFirst.end(), ASecond.begin(), ASecond.end());
    return AFirst;
}

const ClipCase kClips[] = {
    {"h264_bt601_limited", 640, 360, "bt601", "tv", "yuv420p", Join(kH264, {"-colorspace", "smpte170m", "-color_range", "tv"})},
    {"h264_bt709_limited", 640, 360, "bt709", "tv", "yuv420p", Join(kH264, {"-colorspace", "bt709", "-color_range", "tv"})},
    // Decoded as yuvj420p: the range from the format.
    {"h264_bt709_full", 640, 360, "bt709", "pc", "yuv420p", Join(kH264, {"-colorspace", "bt709", "-color_range", "pc"})},
    {"vp9_bt709_limited", 640, 360, "bt709", "tv", "yuv420p", Join(kVP9, {"-colorspace", "bt709", "-color_range", "tv"})},
    // Decoded as yuv420p: the range from the frame's tag alone.
    {"vp9_bt709_full", 640, 360, "bt709", "pc", "yuv420p", Join(kVP9, {"-colorspace", "bt709", "-color_range", "pc"})},
    {"vp9_bt601_full", 640, 360, "bt601", "pc", "yuv420p", Join(kVP9, {"-colorspace", "bt470bg", "-color_range", "pc"})},
    {"vp9_bt2020_limited", 640, 360, "bt2020", "tv", "yuv420p", Join(kVP9, {"-colorspace", "bt2020nc", "-color_range", "tv"})},
    {"mjpeg_full", 640, 360, "bt601", "pc", "yuvj420p", {"-c:v", "mjpeg", "-q:v", "1"}},
    {"h264_bt709_444", 640, 360, "bt709", "tv", "yuv444p", Join(kH264, {"-colorspace", "bt709", "-color_range", "tv"})},
    {"vp9_bt709_full_10bit", 640, 360, "bt709", "pc", "yuv420p10le", Join(kVP9, {"-colorspace", "bt709", "-color_range", "pc"})},
    {"h264_bt709_422_10bit", 640, 360, "bt709", "tv", "yuv422p10le", Join(kH264, {"-colorspace", "bt709", "-color_range", "tv"})},
    // Untagged: BT.709 from 1280 columns or with more than 576 lines, BT.601 otherwise.
    {"h264_untagged_small", 640, 360, "bt601", "tv", "yuv420p", kH264},
    {"h264_untagged_576_lines", 1024, 576, "bt601", "tv", "yuv420p", kH264},
    {"h264_untagged_578_lines", 1024, 578, "bt709", "tv", "yuv420p", kH264},
    {"h264_untagged_720_lines", 160, 720, "bt709", "tv", "yuv420p", kH264},
    {"h264_untagged_1280_columns", 1280, 360, "bt709", "tv", "yuv420p", kH264},
};

std::filesystem::path MakeClip(const ClipCase& c) {
    const std::string quarter = ":s=" + std::to_string(c.Width / 2) + "x" + std::to_string(c.Height / 2) +
                                ":r=25:d=0.4,format=rgb24";
    char colours[4][16];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(colours[i], sizeof(colours[i]), "0x%06X", kQuarters[i]);
    }
    const std::string graph = std::string("color=c=") + colours[0] + quarter + "[a];color=c=" + colours[1] + quarter +
                              "[b];color=c=" + colours[2] + quarter + "[c];color=c=" + colours[3] + quarter +
                              "[d];[a][b]hstack[top];[c][d]hstack[bottom];[top][bottom]vstack,scale=out_color_matrix=" +
                              c.matrix + ":out_range=" + c.range + ",format=" + c.PixelFormat + "[out0]";
    std::vector<std::string> args = {"-f", "lavfi", "-i", graph};
    args.insert(args.end(), c.Encode.begin(), c.Encode.end());
    args.push_back("{out}");
    return testsupport::MakeFixture(std::string("colour_") + c.Name + ".mkv", args);
}

using playertest::BitmapQuarters;
using playertest::Quarters;
using playertest::ReadQuarters;

::testing::AssertionResult TrueColours(const Quarters& AShown, int ATolerance = kTolerance) {
    return playertest::QuartersNear(AShown, {kQuarters[0], kQuarters[1], kQuarters[2], kQuarters[3]}, ATolerance);
}

class ShownColour : public playertest::WindowPlayerTest, public ::testing::WithParamInterface<ClipCase> {
protected:
    void SetUp() override {
        enginetest::KeepXServer();
        WindowPlayerTest::SetUp();
        player->OnVideoHook = [this](TObject*, TObject* ABitmap, const int64_t&, bool& AUpdate) {
            AUpdate = false;
            auto* bitmap = dynamic_cast<TBitmap*>(ABitmap);
            std::lock_guard lock(hookLock);
            if (bitmap && !hookSeen) {
                hookSeen = true;
                hookQuarters = BitmapQuarters(*bitmap);
            }
        };
    }

    // The picture's quarters in a window of this size, which the picture fills.
    ::testing::AssertionResult ShownInWindow(enginetest::XTestHost& AWindow, int AWidth, int AHeight,
                                             int ATolerance = kTolerance) {
        AWindow.Resize(AWidth, AHeight);
        const TRect whole{0, 0, AWidth, AHeight};
        const auto shown = [&] {
            return ReadQuarters(AWidth, AHeight, [&](int x, int y) { return AWindow.Pixel(x, y); });
        };
        const bool good = playertest::WaitUntil([&] {
            AWindow.Pump();
            return Pipeline(*player).SDLHost().DisplayRect() == whole && TrueColours(shown(), ATolerance);
        });
        if (good) {
            return ::testing::AssertionSuccess();
        }
        const TRect r = Pipeline(*player).SDLHost().DisplayRect();
        return TrueColours(shown(), ATolerance) << " in " << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }

    void ExpectTrueColoursEverywhere(enginetest::XTestHost& window, const ClipCase& c);

    std::mutex hookLock;
    bool hookSeen = false;
    Quarters hookQuarters{};
};

}  // namespace

// The window at the picture's own size, enlarged by half and shrunk to half; the snapshot and the video
// hook's bitmap of the picture shown.
TEST_P(ShownColour, EveryOutputShowsTheTrueColours) {
    const ClipCase& c = GetParam();
    const std::filesystem::path clip = MakeClip(c);
    player->SetVideoHook(true);
    enginetest::XTestHost window(c.Width, c.Height);
    ASSERT_TRUE(player->Open(clip.string(), &window, true)) << player->LastErrMsg();
    ExpectTrueColoursEverywhere(window, c);
}

// Without the filter graph the decoder's picture goes into the overlay by the library's scaler: the
// samples keep their range, which the colour names.
TEST_P(ShownColour, WithoutFilteringTheColoursStay) {
    const ClipCase& c = GetParam();
    const std::filesystem::path clip = MakeClip(c);
    player->SetDisableVideoFilter(true);
    player->SetVideoHook(true);
    enginetest::XTestHost window(c.Width, c.Height);
    ASSERT_TRUE(player->Open(clip.string(), &window, true)) << player->LastErrMsg();
    ExpectTrueColoursEverywhere(window, c);
}

// A user's filter chain that works in RGB makes the graph convert there and back, by the picture's own
// colour. The library's 8-bit conversions lose up to 4 on that round trip; another matrix on either way
// would be 9 off on these quarters.
TEST_P(ShownColour, AFilterChainThroughRGBKeepsTheColours) {
    const ClipCase& c = GetParam();
    player->SetVideoFilters("format=rgb24,hflip,hflip");
    enginetest::XTestHost window(c.Width, c.Height);
    ASSERT_TRUE(player->Open(MakeClip(c).string(), &window, true)) << player->LastErrMsg();
    EXPECT_TRUE(ShownInWindow(window, c.Width, c.Height, 6)) << "own size";
    player->Stop(true);
}

void ShownColour::ExpectTrueColoursEverywhere(enginetest::XTestHost& window, const ClipCase& c) {
    ASSERT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        std::lock_guard lock(hookLock);
        return hookSeen;
    }));
    {
        std::lock_guard lock(hookLock);
        EXPECT_TRUE(TrueColours(hookQuarters)) << "video hook";
    }
    EXPECT_TRUE(ShownInWindow(window, c.Width, c.Height)) << "own size";
    EXPECT_TRUE(TrueColours(BitmapQuarters(player->CurrentFrame()))) << "snapshot";
    EXPECT_TRUE(ShownInWindow(window, c.Width / 2, c.Height / 2)) << "shrunk to half";
    EXPECT_TRUE(ShownInWindow(window, c.Width * 3 / 10, c.Height * 3 / 10)) << "shrunk to 0.3";
    // The enlarged window must fit the test screen (1280x1024).
    if (c.Height * 3 / 2 <= 1000 && c.Width * 3 / 2 <= 1280) {
        EXPECT_TRUE(ShownInWindow(window, c.Width * 3 / 2, c.Height * 3 / 2)) << "enlarged by half";
    }
    player->Stop(true);
}

TEST_P(ShownColour, FrameDecoderBitmapsHaveTheTrueColours) {
    const ClipCase& c = GetParam();
    for (const int bits : {32, 24}) {
        TFFDecoder d;
        d.SetBitmapBitsPixel(bits);
        ASSERT_TRUE(d.LoadFile(MakeClip(c).string())) << d.LastErrMsg();
        ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        TBitmap bitmap;
        ASSERT_TRUE(d.CopyToBitmap(bitmap)) << d.LastErrMsg();
        EXPECT_TRUE(TrueColours(BitmapQuarters(bitmap))) << bits << " bits";
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, ShownColour, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<ClipCase>& AInfo) { return std::string(AInfo.param.Name); });
