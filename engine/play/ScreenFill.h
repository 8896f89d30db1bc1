// Fills rectangles of an SDL surface without pushing them to the window.
#pragma once

#include <cstdint>

#include "engine/load/libsdl.h"

// Writes the pixels of the filled rectangles itself, as SDL_FillRect writes them (clipped to the surface's
// clipping rectangle): the waves view fills a thousand one-pixel bars a frame, and SDL_FillRect would lock
// the surface for each and check its arguments each time. A software surface (the X11 screen is one) is
// written without SDL's lock: its pixels are always in memory, and the lock of a screen pushed
// asynchronously only waits for the X server to have taken the last push, a round trip every frame. The
// caller pushes every rectangle it fills once this is gone, so a pixel that the server's copy of the last
// push caught early is pushed again at once. Any other surface is locked at the first fill; a frame that
// fills nothing does not lock it at all. When such a surface cannot be locked (an SDL without those entry
// points, a surface that refused) every fill goes through SDL_FillRect. The caller holds whatever lock
// guards the surface for as long as this lives; a surface locked here is unlocked at its end, before a push.
class TScreenFill {
public:
    TScreenFill(const TSDLLoader& loader, SDL_Surface* screen);
    ~TScreenFill();
    TScreenFill(const TScreenFill&) = delete;
    TScreenFill& operator=(const TScreenFill&) = delete;

    void operator()(int x, int y, int w, int h, uint32_t colour);
    // The pixels are written here, not by SDL.
    bool Direct() const { return direct_; }
    // A surface whose pixels can be written without SDL's lock.
    static bool WritableUnlocked(const SDL_Surface& screen);

private:
    bool Lock();
    static void FillRow(uint8_t* row, int count, int bytes, uint32_t colour);

    const TSDLLoader& loader_;
    SDL_Surface* screen_;
    bool lockTried_ = false;
    bool direct_ = false;
    bool locked_ = false;  // by SDL_LockSurface
};
