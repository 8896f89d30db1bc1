// The engine's bitmap.
#include "engine/base/Bitmap.h"

#include <stdexcept>

#include "engine/base/Myutils.h"

int PixelFormatBits(TPixelFormat AFormat) {
    switch (AFormat) {
        case pf8bit:
            return 8;
        case pf15bit:
        case pf16bit:
            return 16;
        case pf24bit:
            return 24;
        case pf32bit:
            return 32;
        default:
            return 0;
    }
}

void TBitmap::SetPixelFormat(TPixelFormat AFormat) {
    // The format is checked before anything changes, so a rejected format leaves the bitmap as it
    // was.
    if (PixelFormatBits(AFormat) == 0) {
        throw std::invalid_argument(Format("Invalid PixelFormat %d", static_cast<int>(AFormat)));
    }
    // Setting the same format keeps the pixels; any other format clears them.
    if (AFormat != pixelFormat_) {
        pixelFormat_ = AFormat;
        Reallocate();
    }
}

void TBitmap::SetSize(int AWidth, int AHeight) {
    AWidth = AWidth < 0 ? 0 : AWidth;
    AHeight = AHeight < 0 ? 0 : AHeight;
    if (AWidth != width_ || AHeight != height_) {
        width_ = AWidth;
        height_ = AHeight;
        Reallocate();
    }
}

uint8_t* TBitmap::ScanLine(int row) {
    // pixels_ is empty whenever the width or height is 0, so such a bitmap has no rows.
    if (row < 0 || row >= height_ || pixels_.empty()) {
        return nullptr;
    }
    return pixels_.data() + static_cast<size_t>(row) * static_cast<size_t>(bytesPerLine_);
}

const uint8_t* TBitmap::ScanLine(int row) const {
    // The non-const overload only reads, so the cast does not modify a const bitmap.
    return const_cast<TBitmap*>(this)->ScanLine(row);
}

void TBitmap::Reallocate() {
    // The product is taken in 64 bits so a wide row cannot overflow before rounding. For example,
    // width 3 at pf24bit is 72 bits, and (72+31)/32*4 gives 12 bytes.
    const int64_t bits = static_cast<int64_t>(width_) * PixelFormatBits(pixelFormat_);
    bytesPerLine_ = static_cast<int>((bits + 31) / 32 * 4);
    // assign zero-fills the pixels, which is the clearing that SetSize and SetPixelFormat promise.
    pixels_.assign(static_cast<size_t>(bytesPerLine_) * static_cast<size_t>(height_), 0);
}
