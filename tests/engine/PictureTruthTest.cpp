// Pictures of odd and even sides, tiny and large, shown in a window of exactly their size: every screen
// pixel is the one decoded pixel at its place (read back from the real X window and compared with ffmpeg's
// own decode of the file), and the snapshot holds the window's picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/Bitmap.h"
#include "engine/play/FFPlayPipeline.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/engine/XTestHost.h"
#include "tests/support/Fixtures.h"
#include "tests/support/PrivateXServer.h"

namespace {

struct SizeCase {
    const char* Name;
    int Width;
    int Height;
};

void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.Width << "x" << c.Height;
}

const SizeCase kSizes[] = {
    {"tiny_3x3", 3, 3},          {"tiny_2x2", 2, 2},          {"odd_17x9", 17, 9},
    {"even_320x180", 320, 180},  {"odd_321x181", 321, 181},   {"odd_641x361", 641, 361},
    {"even_640x360", 640, 360},  {"odd_1917x1079", 1917, 1079}, {"even_1920x1080", 1920, 1080},
};

std::string Size(int AWidth, int AHeight) {
    return std::to_string(AWidth) + "x" + std::to_string(AHeight);
}

// Grey levels that differ from each neighbour (no chroma, so every way of spreading chroma gives the
// same pixels): a picture moved or resampled by one column or line is far off.
std::filesystem::path DetailClip(const SizeCase& c) {
    return testsupport::MakeFixture(
        std::string("own_size_detail_") + c.Name + ".mkv",
        {"-f", "lavfi", "-i",
         "color=c=black:s=" + Size(c.Width, c.Height) + ":r=5:d=0.4,format=gray,geq=lum='mod(X*67+Y*29\\,200)+28'",
         "-pix_fmt", "yuv420p", "-c:v", "ffv1", "{out}"});
}

// Saturated colours with one-pixel edges: a red column and a yellow line across a colour test picture.
std::filesystem::path ColourEdgeClip(const SizeCase& c) {
    const std::string source = Size(c.Width + 1, c.Height + 1);
    return testsupport::MakeFixture(
        std::string("own_size_edges_") + c.Name + ".mkv",
        {"-f", "lavfi", "-i",
         "testsrc2=s=" + source + ":r=5:d=0.4,format=rgb24,crop=" + std::to_string(c.Width) + ":" +
             std::to_string(c.Height) + ":0:0,drawbox=x=iw/2:y=0:w=1:h=ih:c=red:t=fill,"
             "drawbox=x=0:y=ih/3:w=iw:h=1:c=yellow:t=fill",
         "-pix_fmt", "yuv420p", "-c:v", "ffv1", "{out}"});
}

// ffmpeg's own decode of the clip's first picture as 0xRRGGBB, row by row; empty when it failed.
std::vector<uint32_t> FfmpegPicture(const std::filesystem::path& clip) {
    const std::filesystem::path raw = clip.string() + ".rgb";
    if (!std::filesystem::exists(raw) &&
        testsupport::RunProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", clip.string(), "-frames:v",
                                 "1", "-sws_flags", "bicubic+accurate_rnd+full_chroma_int", "-f", "rawvideo",
                                 "-pix_fmt", "rgb24", raw.string()}) != 0) {
        return {};
    }
    std::ifstream in(raw, std::ios::binary);
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<uint32_t> pixels;
    for (size_t i = 0; i + 2 < bytes.size(); i += 3) {
        pixels.push_back(static_cast<uint32_t>(bytes[i]) << 16 | static_cast<uint32_t>(bytes[i + 1]) << 8 | bytes[i + 2]);
    }
    return pixels;
}

std::vector<uint32_t> BitmapPixels(const TBitmap& ABitmap) {
    std::vector<uint32_t> pixels;
    for (int y = 0; y < ABitmap.Height(); ++y) {
        const uint8_t* line = ABitmap.ScanLine(y);
        for (int x = 0; x < ABitmap.Width(); ++x) {
            const uint8_t* p = line + static_cast<ptrdiff_t>(x) * 4;
            pixels.push_back(static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0]);
        }
    }
    return pixels;
}

// Whether two pictures of width columns agree within tolerance in every channel of every pixel; a
// failure names how many pixels differ, the first and the largest difference.
::testing::AssertionResult SamePicture(const std::vector<uint32_t>& AShown, const std::vector<uint32_t>& ATruth,
                                       int width, int tolerance) {
    if (AShown.size() != ATruth.size() || AShown.empty()) {
        return ::testing::AssertionFailure() << AShown.size() << " pixels against " << ATruth.size();
    }
    int worst = 0;
    size_t worstAt = 0;
    size_t off = 0;
    for (size_t i = 0; i < AShown.size(); ++i) {
        int most = 0;
        for (const int shift : {16, 8, 0}) {
            most = std::max(most, std::abs(static_cast<int>(AShown[i] >> shift & 0xFF) -
                                           static_cast<int>(ATruth[i] >> shift & 0xFF)));
        }
        off += most > tolerance ? 1 : 0;
        if (most > worst) {
            worst = most;
            worstAt = i;
        }
    }
    if (off == 0) {
        return ::testing::AssertionSuccess();
    }
    std::ostringstream text;
    text << off << " of " << AShown.size() << " pixels off by more than " << tolerance << "; the most, " << worst
         << ", at " << worstAt % width << "," << worstAt / width << std::hex << ": " << AShown[worstAt] << " for "
         << ATruth[worstAt];
    return ::testing::AssertionFailure() << text.str();
}

// Each case on an X server of its own whose screen holds the largest picture whole (the shared test
// server's 1280x1024 does not), so that every pixel of the window can be read back.
class OwnSize : public playertest::WindowPlayerTest, public ::testing::WithParamInterface<SizeCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server_.Started());
        const char* display = std::getenv("DISPLAY");
        savedDisplay_ = display ? display : "";
        setenv("DISPLAY", server_.Display().c_str(), 1);
        WindowPlayerTest::SetUp();
    }
    void TearDown() override {
        WindowPlayerTest::TearDown();
        window.reset();
        setenv("DISPLAY", savedDisplay_.c_str(), 1);
    }

    // Plays the clip paused in a window of its size until the first picture fills it whole.
    ::testing::AssertionResult ShowFirstPicture(const std::filesystem::path& clip) {
        const SizeCase& c = GetParam();
        window = std::make_unique<enginetest::XTestHost>(c.Width, c.Height);
        if (!player->Open(clip.string(), window.get(), true)) {
            return ::testing::AssertionFailure() << player->LastErrMsg();
        }
        const TRect whole{0, 0, c.Width, c.Height};
        const bool shown = playertest::WaitUntil([&] {
            window->Pump();
            if (!(Pipeline(*player).SDLHost().DisplayRect() == whole)) {
                return false;
            }
            // The snapshot is black until the first picture is converted. The window shows its own grey
            // background, then the video mode's black, until the X server has drawn the picture, which on a
            // busy machine may come a little after the snapshot.
            const std::vector<uint32_t> snapshot = BitmapPixels(player->CurrentFrame());
            const std::vector<uint32_t> shown = window->Pixels();
            return std::any_of(snapshot.begin(), snapshot.end(), [](uint32_t p) { return p != 0; }) &&
                   std::any_of(shown.begin(), shown.end(),
                               [](uint32_t p) { return (p & 0xFFFFFF) != 0 && (p & 0xFFFFFF) != 0x808080; });
        });
        if (!shown) {
            const TRect r = Pipeline(*player).SDLHost().DisplayRect();
            return ::testing::AssertionFailure()
                   << "the picture never filled the window: shown in " << r.left << "," << r.top << "," << r.right
                   << "," << r.bottom;
        }
        return ::testing::AssertionSuccess();
    }

    testsupport::PrivateXServer server_{{"2000x1200x24"}};
    std::string savedDisplay_;
    std::unique_ptr<enginetest::XTestHost> window;
};

}  // namespace

// One source pixel to one screen pixel: the window's pixels are ffmpeg's decode of the file.
TEST_P(OwnSize, EveryPixelIsTheDecodedOne) {
    const SizeCase& c = GetParam();
    const std::filesystem::path clip = DetailClip(c);
    const std::vector<uint32_t> truth = FfmpegPicture(clip);
    ASSERT_EQ(truth.size(), static_cast<size_t>(c.Width) * c.Height);
    ASSERT_TRUE(ShowFirstPicture(clip));
    EXPECT_TRUE(SamePicture(window->Pixels(), truth, c.Width, 2)) << "window";
    EXPECT_TRUE(SamePicture(BitmapPixels(player->CurrentFrame()), truth, c.Width, 2)) << "snapshot";
}

// The snapshot is the window's picture, chroma and all, on saturated one-pixel edges.
TEST_P(OwnSize, TheSnapshotIsTheWindowsPicture) {
    const SizeCase& c = GetParam();
    ASSERT_TRUE(ShowFirstPicture(ColourEdgeClip(c)));
    EXPECT_TRUE(SamePicture(BitmapPixels(player->CurrentFrame()), window->Pixels(), c.Width, 2));
}

INSTANTIATE_TEST_SUITE_P(Sizes, OwnSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& AInfo) { return std::string(AInfo.param.Name); });
