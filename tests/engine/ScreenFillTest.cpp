#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/load/AVLibLoader.h"
#include "engine/load/libsdl.h"
#include "engine/play/SDLHost.h"
#include "engine/play/ScreenFill.h"
#include "tests/support/TestEnv.h"

namespace {

// A software surface of the given pixel size whose rows start on 4-byte boundaries, as SDL lays them out,
// with padding after each row: a fill must leave the padding alone. With an offset its pixels start that
// many bytes into its memory, which only SDL's lock applies: such a surface must be locked.
struct TestSurface {
    TestSurface(int bytes, int offset) {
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
        pixels.assign(static_cast<size_t>(offset) + static_cast<size_t>(surface.pitch) * kHeight, 0x5A);
        surface.pixels = pixels.data();
        surface.offset = offset;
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

// How a fill reaches the surface: written here without SDL's lock (a software surface), written here
// under SDL's lock (a surface that needs it), or through SDL_FillRect (the lock is not to be had).
struct SurfaceCase {
    const char* what;
    int offset;
    bool lockable;
    bool direct;
    int lockedWhileFilling;
};

constexpr SurfaceCase kSurfaces[] = {
    {"software surface", 0, true, true, 0},
    {"software surface, no lock entry", 0, false, true, 0},
    {"surface that needs the lock", 8, true, true, 1},
    {"surface that needs the lock, no lock entry", 8, false, false, 0},
};

}  // namespace

// The pixels written straight into the surface are the ones SDL_FillRect writes, at every pixel size,
// clipped to the surface's clipping rectangle; with the surface's lock unavailable the fills go through
// SDL and give the same. A software surface is never locked (on the X11 screen a lock waits for the
// server); one that needs the lock is locked at the first fill, once, and unlocked at the end.
TEST(ScreenFill, WritesWhatSDLFillRectWrites) {
    TSDLLoader loader;
    ASSERT_TRUE(loader.Load("", kSDLLibraryFile)) << loader.LastErrMsg();
    const uint32_t colour = 0xA1B2C3D4;
    for (int bytes = 1; bytes <= 4; ++bytes) {
        for (const bool clipped : {false, true}) {
            for (const SurfaceCase& sc : kSurfaces) {
                SCOPED_TRACE(testing::Message() << bytes << " bytes a pixel" << (clipped ? ", clipped" : "")
                                                << ", " << sc.what);
                TestSurface bySDL(bytes, sc.offset);
                TestSurface direct(bytes, sc.offset);
                if (clipped) {
                    for (TestSurface* s : {&bySDL, &direct}) {
                        s->surface.clip_rect = SDL_Rect{3, 2, 30, 18};
                    }
                }
                const auto lock = loader.SDL_LockSurface;
                if (!sc.lockable) {
                    loader.SDL_LockSurface = nullptr;
                }
                {
                    TScreenFill fill(loader, &direct.surface);
                    // Nothing filled yet: the surface is not locked.
                    fill(5, 5, 0, 4, colour);
                    EXPECT_EQ(direct.surface.locked, 0);
                    for (const FillCase& c : kFills) {
                        fill(c.x, c.y, c.w, c.h, colour);
                    }
                    EXPECT_EQ(fill.Direct(), sc.direct);
                    EXPECT_EQ(direct.surface.locked, sc.lockedWhileFilling);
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
                EXPECT_EQ(direct.surface.pixels, direct.pixels.data());
                EXPECT_TRUE(direct.pixels == bySDL.pixels);
            }
        }
    }
    loader.Unload();
}

// The X11 screen set up as the engine sets it up is a software surface that SDL says must be locked only
// because it is pushed asynchronously: the fills write it without the lock, which would wait for the X
// server to have taken the last push, and the push that follows takes what they wrote.
TEST(ScreenFill, WritesTheX11ScreenWithoutItsLock) {
    const testsupport::ScopedEnv driver("SDL_VIDEODRIVER", "x11");
    TSDLLoader loader;
    ASSERT_TRUE(loader.Load("", kSDLLibraryFile)) << loader.LastErrMsg();
    ASSERT_EQ(loader.SDL_Init(SDL_INIT_VIDEO | SDL_INIT_NOPARACHUTE), 0) << loader.SDL_GetError();
    SDL_Surface* screen = loader.SDL_SetVideoMode(64, 48, 0, kSDLVideoModeFlags);
    ASSERT_NE(screen, nullptr) << loader.SDL_GetError();
    EXPECT_TRUE(SDL_MUSTLOCK(screen)) << std::hex << screen->flags;
    EXPECT_TRUE(TScreenFill::WritableUnlocked(*screen));
    const uint32_t colour = loader.SDL_MapRGB(screen->format, 0x12, 0x34, 0x56);
    for (int frame = 0; frame < 3; ++frame) {
        {
            TScreenFill fill(loader, screen);
            fill(10 + frame, 5, 1, 30, colour);
            EXPECT_TRUE(fill.Direct());
            EXPECT_EQ(screen->locked, 0);
        }
        loader.SDL_UpdateRect(screen, 10 + frame, 5, 1, 30);
    }
    ASSERT_EQ(loader.SDL_LockSurface(screen), 0);
    const int bytes = screen->format->BytesPerPixel;
    uint32_t written = 0;
    std::memcpy(&written, static_cast<const uint8_t*>(screen->pixels) + 20 * screen->pitch + 12 * bytes,
                static_cast<size_t>(std::min(bytes, 4)));
    loader.SDL_UnlockSurface(screen);
    EXPECT_EQ(written & (bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1), colour);
    loader.SDL_Quit();
    loader.Unload();
}
