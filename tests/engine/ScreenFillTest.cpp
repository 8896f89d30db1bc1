#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/load/AVLibLoader.h"
#include "engine/load/libsdl.h"
#include "engine/play/ScreenFill.h"

namespace {

// A software surface of the given pixel size whose rows start on 4-byte boundaries, as SDL lays them out,
// with padding after each row: a fill must leave the padding alone.
struct TestSurface {
    explicit TestSurface(int bytes) {
        format.BitsPerPixel = static_cast<Uint8>(8 * bytes);
        format.BytesPerPixel = static_cast<Uint8>(bytes);
        // An 8-bit surface has colours by palette; SDL fills one without a palette only with 0.
        if (bytes == 1) {
            palette.ncolors = static_cast<int>(colours.size());
            palette.colors = colours.data();
            format.palette = &palette;
        }
        surface.format = &format;
        surface.w = kWidth;
        surface.h = kHeight;
        surface.pitch = static_cast<Uint16>((kWidth * bytes + 3) / 4 * 4 + 8);
        pixels.assign(static_cast<size_t>(surface.pitch) * kHeight, 0x5A);
        surface.pixels = pixels.data();
        surface.clip_rect.w = kWidth;
        surface.clip_rect.h = kHeight;
        surface.refcount = 1;
    }
    static constexpr int kWidth = 37;
    static constexpr int kHeight = 23;
    std::vector<SDL_Color> colours = std::vector<SDL_Color>(256);
    SDL_Palette palette{};
    SDL_PixelFormat format{};
    SDL_Surface surface{};
    std::vector<uint8_t> pixels;
};

struct FillCase {
    const char* what;
    int x, y, w, h;
};

constexpr FillCase kFills[] = {
    {"inside", 4, 3, 9, 5},
    {"one-pixel bar", 20, 2, 1, 17},
    {"one-pixel line", 0, 11, 37, 1},
    {"over the left and top", -3, -2, 8, 6},
    {"over the right and bottom", 33, 20, 9, 9},
    {"the whole surface", 0, 0, 37, 23},
    {"outside", 40, 5, 3, 3},
    {"no width", 5, 5, 0, 4},
    {"no height", 5, 5, 4, 0},
};

}  // namespace

// The pixels written straight into the surface are the ones SDL_FillRect writes, at every pixel size,
// clipped to the surface's clipping rectangle; with the surface's lock unavailable the fills go through
// SDL and give the same. The surface is locked at the first fill, once, and unlocked at the end.
TEST(ScreenFill, WritesWhatSDLFillRectWrites) {
    TSDLLoader loader;
    ASSERT_TRUE(loader.Load("", kSDLLibraryFile)) << loader.LastErrMsg();
    const uint32_t colour = 0xA1B2C3D4;
    for (int bytes = 1; bytes <= 4; ++bytes) {
        for (const bool clipped : {false, true}) {
            for (const bool lockable : {true, false}) {
                SCOPED_TRACE(testing::Message() << bytes << " bytes a pixel" << (clipped ? ", clipped" : "")
                                                << (lockable ? "" : ", no lock"));
                TestSurface bySDL(bytes);
                TestSurface direct(bytes);
                if (clipped) {
                    for (TestSurface* s : {&bySDL, &direct}) {
                        s->surface.clip_rect = SDL_Rect{3, 2, 30, 18};
                    }
                }
                const auto lock = loader.SDL_LockSurface;
                if (!lockable) {
                    loader.SDL_LockSurface = nullptr;
                }
                {
                    TScreenFill fill(loader, &direct.surface);
                    // Nothing filled yet: the surface is not locked (on the X11 screen a lock can wait
                    // for the server).
                    fill(5, 5, 0, 4, colour);
                    EXPECT_EQ(direct.surface.locked, 0);
                    for (const FillCase& c : kFills) {
                        fill(c.x, c.y, c.w, c.h, colour);
                    }
                    EXPECT_EQ(fill.Direct(), lockable);
                    EXPECT_EQ(direct.surface.locked, lockable ? 1 : 0);
                }
                loader.SDL_LockSurface = lock;
                for (const FillCase& c : kFills) {
                    SDL_Rect rect{static_cast<Sint16>(c.x), static_cast<Sint16>(c.y),
                                  static_cast<Uint16>(c.w), static_cast<Uint16>(c.h)};
                    if (c.w > 0 && c.h > 0) {
                        loader.SDL_FillRect(&bySDL.surface, &rect, colour);
                    }
                }
                EXPECT_EQ(direct.surface.locked, 0);
                EXPECT_TRUE(direct.pixels == bySDL.pixels);
            }
        }
    }
    loader.Unload();
}
