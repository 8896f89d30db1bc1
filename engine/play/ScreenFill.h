// Fills rectangles of an SDL surface without pushing them to the window.
#pragma once

#include <cstdint>

#include "engine/load/libsdl.h"

// Locks the surface at the first fill and writes the pixels itself, as SDL_FillRect writes them (clipped to
// the surface's clipping rectangle): the waves view fills a thousand one-pixel bars a frame, and
// SDL_FillRect would lock the surface for each (the X11 screen waits there for the server to have taken
// the last push) and check its arguments each time. A frame that fills nothing (the trace did not move)
// does not lock the surface at all. When the surface cannot be locked (an SDL without those entry points,
// a surface that refused) every fill goes through SDL_FillRect. The caller holds whatever lock guards the
// surface for as long as this lives; the surface is unlocked at its end, before a push.
class TScreenFill {
public:
    TScreenFill(const TSDLLoader& loader, SDL_Surface* screen);
    ~TScreenFill();
    TScreenFill(const TScreenFill&) = delete;
    TScreenFill& operator=(const TScreenFill&) = delete;

    void operator()(int x, int y, int w, int h, uint32_t colour);
    // The surface is locked and the pixels are written here, not by SDL.
    bool Direct() const { return locked_; }

private:
    bool Lock();
    static void FillRow(uint8_t* row, int count, int bytes, uint32_t colour);

    const TSDLLoader& loader_;
    SDL_Surface* screen_;
    bool lockTried_ = false;
    bool locked_ = false;
};
