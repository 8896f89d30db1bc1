// Clips recorded on their side carry a display matrix; their pictures are shown upright everywhere a
// picture or its size leaves the engine: the window, the default output size, the size reported at open,
// the video hook, the snapshot and the frame decoder's bitmaps. The clip has four coloured quarters, so
// each of the eight turns puts a different colour in each corner.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/Bitmap.h"
#include "engine/tools/PictureOrientation.h"
#include "engine/play/FFPlayPipeline.h"
#include "engine/tools/FrameDecoder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/engine/XTestHost.h"
#include "tests/support/Fixtures.h"

namespace {

constexpr uint32_t kRed = 0xFF0000;
constexpr uint32_t kGreen = 0x00FF00;
constexpr uint32_t kBlue = 0x0000FF;
constexpr uint32_t kYellow = 0xFFFF00;

using playertest::BitmapQuarters;
using playertest::Quarters;
using playertest::ReadQuarters;

struct Turn {
    const char* Name;
    const char* File;
    int a, b, c, d;  // the display matrix's 2x2 part
    bool Sideways;   // shown 180x320 instead of 320x180
    Quarters Shown;  // top left, top right, bottom left, bottom right
};

// The decoded picture is red, green above blue, yellow.
const Turn kTurns[] = {
    {"no turn", "upright_turn_none.mp4", 1, 0, 0, 1, false, {kRed, kGreen, kBlue, kYellow}},
    {"quarter turn clockwise", "upright_turn_clockwise.mp4", 0, 1, -1, 0, true,
     {kBlue, kRed, kYellow, kGreen}},
    {"half turn", "upright_turn_half.mp4", -1, 0, 0, -1, false, {kYellow, kBlue, kGreen, kRed}},
    {"quarter turn anticlockwise", "upright_turn_anticlockwise.mp4", 0, -1, 1, 0, true,
     {kGreen, kYellow, kRed, kBlue}},
    {"mirrored left to right", "upright_turn_hflip.mp4", -1, 0, 0, 1, false, {kGreen, kRed, kYellow, kBlue}},
    {"mirrored top to bottom", "upright_turn_vflip.mp4", 1, 0, 0, -1, false, {kBlue, kYellow, kRed, kGreen}},
    {"mirrored on the diagonal", "upright_turn_transpose.mp4", 0, 1, 1, 0, true,
     {kRed, kBlue, kGreen, kYellow}},
    {"mirrored on the other diagonal", "upright_turn_antitranspose.mp4", 0, -1, -1, 0, true,
     {kYellow, kGreen, kBlue, kRed}},
};

std::filesystem::path ClipOf(const Turn& ATurn) {
    return playertest::TurnedQuartersClip(ATurn.File, ATurn.a, ATurn.b, ATurn.c, ATurn.d);
}

// The same clip turned by the ffmpeg tool's own rotation tag, as a recording program writes it; the
// tool itself shows it turned a quarter anticlockwise.
std::filesystem::path ToolRotatedClip() {
    const std::filesystem::path base = ClipOf(kTurns[0]);
    return testsupport::MakeFixture("upright_turn_rotate_tag_90.mp4", {"-i", base.string(), "-c", "copy",
                                                                       "-metadata:s:v", "rotate=90", "{out}"});
}

// The shown quarters against the expected, within what decoding moves a colour.
::testing::AssertionResult QuartersAre(const Quarters& AShown, const Quarters& AExpected) {
    return playertest::QuartersNear(AShown, AExpected, 48);
}

int ShownWidth(const Turn& ATurn) {
    return ATurn.Sideways ? 180 : 320;
}
int ShownHeight(const Turn& ATurn) {
    return ATurn.Sideways ? 320 : 180;
}

}  // namespace

// A 2x2 picture turned by each matrix lands its four pixels in the corners the turn puts them; the
// picture of 3x2 pixels of several bytes each comes out 2x3 when turned a quarter.
TEST(PictureOrientation, EachDisplayMatrixTurnsThePixelsIntoPlace) {
    for (const Turn& t : kTurns) {
        SCOPED_TRACE(t.Name);
        const int32_t one = 1 << 16;
        const int32_t matrix[9] = {t.a * one, t.b * one, 0, t.c * one, t.d * one, 0, 0, 0, 1 << 30};
        const TPictureOrientation orientation = OrientationFromMatrix(matrix);
        EXPECT_EQ(orientation.SwapsSides(), t.Sideways);
        EXPECT_EQ(orientation.Upright(), t.a == 1 && t.d == 1);
        // One byte per pixel, rows padded to 4 bytes.
        const uint8_t source[8] = {1, 2, 0, 0, 3, 4, 0, 0};
        uint8_t turned[8] = {};
        OrientPlane(source, 4, 2, 2, 1, turned, 4, orientation);
        const auto colourOf = [](uint8_t AIndex) {
            const uint32_t colours[] = {0, kRed, kGreen, kBlue, kYellow};
            return colours[AIndex];
        };
        EXPECT_TRUE(QuartersAre({colourOf(turned[0]), colourOf(turned[1]), colourOf(turned[4]),
                                 colourOf(turned[5])},
                                t.Shown));
    }
}

TEST(PictureOrientation, WidePixelsAndNearlyRightAngles) {
    // 3x2 pixels of 3 bytes (24-bit), numbered 1..6 in each byte; turned a quarter clockwise it is 2x3:
    // 4 1 / 5 2 / 6 3.
    std::vector<uint8_t> source;
    for (int pixel = 1; pixel <= 6; ++pixel) {
        for (const int scale : {1, 10, 20}) {
            source.push_back(static_cast<uint8_t>(pixel * scale));
        }
    }
    // Just off a right angle, as a recording's rounding leaves it, counts as the quarter turn.
    const int32_t nearlyClockwise[9] = {120, 65530, 0, -65530, 120, 0, 0, 0, 1 << 30};
    const TPictureOrientation clockwise = OrientationFromMatrix(nearlyClockwise);
    EXPECT_TRUE(clockwise.transpose && clockwise.hflip && !clockwise.vflip);
    std::vector<uint8_t> turned(6 * 3);
    OrientPlane(source.data(), 9, 3, 2, 3, turned.data(), 6, clockwise);
    const int expected[] = {4, 1, 5, 2, 6, 3};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(turned[i * 3], expected[i]) << i;
        EXPECT_EQ(turned[i * 3 + 1], expected[i] * 10) << i;
        EXPECT_EQ(turned[i * 3 + 2], expected[i] * 20) << i;
    }
}

namespace {

class UprightVideo : public playertest::WindowPlayerTest {
protected:
    void SetUp() override {
        enginetest::KeepXServer();
        WindowPlayerTest::SetUp();
        player->OnFileOpen = [this](TObject*, const int64_t&, int AWidth, int AHeight, int&, int&) {
            openedWidth = AWidth;
            openedHeight = AHeight;
        };
        player->SetVideoHook(true);
        player->OnVideoHook = [this](TObject*, TObject* ABitmap, const int64_t&, bool& AUpdate) {
            AUpdate = false;
            auto* bitmap = dynamic_cast<TBitmap*>(ABitmap);
            std::lock_guard lock(hookLock);
            if (bitmap && !hookSeen) {
                hookSeen = true;
                hookWidth = bitmap->Width();
                hookHeight = bitmap->Height();
                hookQuarters = BitmapQuarters(*bitmap);
            }
        };
        window = std::make_unique<enginetest::XTestHost>(400, 400);
    }
    bool Until(const std::function<bool()>& ADone) {
        return playertest::WaitUntil([&] {
            window->Pump();
            return ADone();
        });
    }
    Quarters WindowQuarters() {
        const TRect r = Pipeline(*player).SDLHost().DisplayRect();
        return ReadQuarters(r.right - r.left, r.bottom - r.top,
                            [&](int x, int y) { return window->Pixel(r.left + x, r.top + y); });
    }

    // Plays the clip and checks every place its picture and size come out.
    void ExpectShownUpright(const std::filesystem::path& AClip, int AWidth, int AHeight,
                            const Quarters& AShown) {
        {
            std::lock_guard lock(hookLock);
            hookSeen = false;
        }
        openedWidth = openedHeight = 0;
        // The window still shows the clip played before; cleared, it can only show this clip's picture.
        window->ExposeAll();
        ASSERT_TRUE(player->Open(AClip.string(), window.get(), true)) << player->LastErrMsg();
        EXPECT_EQ(openedWidth, AWidth);
        EXPECT_EQ(openedHeight, AHeight);
        EXPECT_EQ(player->DefaultWidth(), AWidth);
        EXPECT_EQ(player->DefaultHeight(), AHeight);
        // The window shows the picture in its own aspect: a tall picture is tall in the window too.
        ASSERT_TRUE(Until([&] { return QuartersAre(WindowQuarters(), AShown); }))
            << QuartersAre(WindowQuarters(), AShown);
        const TRect r = Pipeline(*player).SDLHost().DisplayRect();
        EXPECT_EQ(r.right - r.left > r.bottom - r.top, AWidth > AHeight);
        EXPECT_EQ(player->FrameWidth(), AWidth);
        EXPECT_EQ(player->FrameHeight(), AHeight);
        {
            std::lock_guard lock(hookLock);
            ASSERT_TRUE(hookSeen);
            EXPECT_EQ(hookWidth, AWidth);
            EXPECT_EQ(hookHeight, AHeight);
            EXPECT_TRUE(QuartersAre(hookQuarters, AShown)) << "video hook";
        }
        const TBitmap& snapshot = player->CurrentFrame();
        EXPECT_EQ(snapshot.Width(), AWidth);
        EXPECT_EQ(snapshot.Height(), AHeight);
        EXPECT_TRUE(QuartersAre(BitmapQuarters(snapshot), AShown)) << "snapshot";
        player->Stop(true);
    }

    std::unique_ptr<enginetest::XTestHost> window;
    int openedWidth = 0;
    int openedHeight = 0;
    std::mutex hookLock;
    bool hookSeen = false;
    int hookWidth = 0;
    int hookHeight = 0;
    Quarters hookQuarters{};
};

}  // namespace

// Through the filter graph and, with filtering off, through the engine's own turn.
TEST_F(UprightVideo, EachTurnIsShownUprightInEveryOutput) {
    for (const bool disableFilter : {false, true}) {
        player->SetDisableVideoFilter(disableFilter);
        for (const Turn& t : kTurns) {
            SCOPED_TRACE(std::string(t.Name) + (disableFilter ? ", without filtering" : ", filter graph"));
            ExpectShownUpright(ClipOf(t), ShownWidth(t), ShownHeight(t), t.Shown);
        }
    }
}

TEST_F(UprightVideo, RotationTagOfTheFfmpegToolIsShownAsTheToolShowsIt) {
    ExpectShownUpright(ToolRotatedClip(), 180, 320, {kGreen, kYellow, kRed, kBlue});
}

// A filter chain of the user's own is linked in with the turn.
TEST_F(UprightVideo, UserFilterChainWorksOnATurnedClip) {
    playertest::LogCapture log;
    player->SetVideoFilters("negate");
    const Turn& clockwise = kTurns[1];
    const auto negative = [](uint32_t AColour) { return ~AColour & 0xFFFFFF; };
    ExpectShownUpright(ClipOf(clockwise), 180, 320,
                       {negative(clockwise.Shown.TopLeft), negative(clockwise.Shown.TopRight),
                        negative(clockwise.Shown.BottomLeft), negative(clockwise.Shown.BottomRight)});
    EXPECT_FALSE(log.Contains("failed")) << log.All();
}

// The frame decoder keeps the decoded picture as it is, and turns the bitmaps made of it.
TEST(UprightFrameDecoder, BitmapsOfEachTurnAreUpright) {
    enginetest::LoadPlayerLibraries();
    for (const int bits : {32, 24}) {
        for (const Turn& t : kTurns) {
            SCOPED_TRACE(std::string(t.Name) + ", " + std::to_string(bits) + " bits");
            TFFDecoder d;
            d.SetBitmapBitsPixel(bits);
            ASSERT_TRUE(d.LoadFile(ClipOf(t).string())) << d.LastErrMsg();
            ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
            EXPECT_EQ(d.FrameInfo().Width, 320);
            EXPECT_EQ(d.FrameInfo().Height, 180);
            TBitmap bitmap;
            ASSERT_TRUE(d.CopyToBitmap(bitmap)) << d.LastErrMsg();
            EXPECT_EQ(bitmap.Width(), ShownWidth(t));
            EXPECT_EQ(bitmap.Height(), ShownHeight(t));
            EXPECT_TRUE(QuartersAre(BitmapQuarters(bitmap), t.Shown));
            const TDIB* dib = d.GetBitmapPtr();
            ASSERT_NE(dib, nullptr);
            EXPECT_EQ(dib->bmWidth, ShownWidth(t));
            EXPECT_EQ(dib->bmHeight, ShownHeight(t));
            EXPECT_EQ(dib->bmBitsPixel, bits);
        }
    }
}
