#include "engine/play/ScreenFill.h"

#include <algorithm>
#include <bit>
#include <cstddef>

TScreenFill::TScreenFill(const TSDLLoader& loader, SDL_Surface* screen) : loader_(loader), screen_(screen) {}

bool TScreenFill::WritableUnlocked(const SDL_Surface& screen) {
    // SDL_MUSTLOCK is also true of a software surface pushed asynchronously (SDL_ASYNCBLIT), whose lock
    // only waits for the last push; a hardware or RLE-coded one, or one with an offset, needs the lock.
    return (screen.flags & (SDL_HWSURFACE | SDL_RLEACCEL)) == 0 && screen.offset == 0 && screen.pixels;
}

bool TScreenFill::Lock() {
    if (lockTried_) {
        return direct_;
    }
    lockTried_ = true;
    const int bytes = screen_->format->BytesPerPixel;
    // A 3-byte pixel's order in memory is only known here for a little-endian machine.
    const bool known =
        bytes == 1 || bytes == 2 || bytes == 4 || (bytes == 3 && std::endian::native == std::endian::little);
    if (!known) {
        return false;
    }
    if (WritableUnlocked(*screen_)) {
        direct_ = true;
        return true;
    }
    locked_ = loader_.SDL_LockSurface && loader_.SDL_UnlockSurface && loader_.SDL_LockSurface(screen_) == 0;
    if (locked_ && !screen_->pixels) {
        loader_.SDL_UnlockSurface(screen_);
        locked_ = false;
    }
    direct_ = locked_;
    return direct_;
}

TScreenFill::~TScreenFill() {
    if (locked_) {
        loader_.SDL_UnlockSurface(screen_);
    }
}

void TScreenFill::operator()(int x, int y, int w, int h, uint32_t colour) {
    if (w <= 0 || h <= 0) {
        return;
    }
    if (!Lock()) {
        SDL_Rect rect;
        rect.x = static_cast<Sint16>(x);
        rect.y = static_cast<Sint16>(y);
        rect.w = static_cast<Uint16>(w);
        rect.h = static_cast<Uint16>(h);
        loader_.SDL_FillRect(screen_, &rect, colour);
        return;
    }
    const SDL_Rect& clip = screen_->clip_rect;
    const int left = std::max(x, static_cast<int>(clip.x));
    const int top = std::max(y, static_cast<int>(clip.y));
    const int right = std::min(x + w, clip.x + static_cast<int>(clip.w));
    const int bottom = std::min(y + h, clip.y + static_cast<int>(clip.h));
    if (right <= left || bottom <= top) {
        return;
    }
    const int bytes = screen_->format->BytesPerPixel;
    auto* row = static_cast<uint8_t*>(screen_->pixels) + static_cast<ptrdiff_t>(top) * screen_->pitch +
                static_cast<ptrdiff_t>(left) * bytes;
    for (int r = top; r < bottom; ++r, row += screen_->pitch) {
        FillRow(row, right - left, bytes, colour);
    }
}

// A 3-byte pixel is written low byte first, as SDL_FillRect writes it on a little-endian machine.
void TScreenFill::FillRow(uint8_t* row, int count, int bytes, uint32_t colour) {
    switch (bytes) {
        case 4:
            std::fill_n(reinterpret_cast<uint32_t*>(row), count, colour);
            break;
        case 2:
            std::fill_n(reinterpret_cast<uint16_t*>(row), count, static_cast<uint16_t>(colour));
            break;
        case 1:
            std::fill_n(row, count, static_cast<uint8_t>(colour));
            break;
        default:
            for (int i = 0; i < count; ++i, row += 3) {
                row[0] = static_cast<uint8_t>(colour);
                row[1] = static_cast<uint8_t>(colour >> 8);
                row[2] = static_cast<uint8_t>(colour >> 16);
            }
            break;
    }
}
