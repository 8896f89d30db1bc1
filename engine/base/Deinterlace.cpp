/*
 * Deinterlaces planar 8-bit pictures. DeinterlaceYuv420p checks the size, then runs
 * DeinterlacePlane on the full-size first plane and on the two half-width, half-height planes
 * after it. Each plane keeps its even lines as they are and rebuilds every odd line with Deint,
 * from the five source lines centred on it.
 */
#include "engine/base/Deinterlace.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// 5-tap vertical filter of one rebuilt line, clamped to 0..255.
uint8_t Deint(int lum_m4, int lum_m3, int lum_m2, int lum_m1, int lum) {
    // The weights -1, 4, 2, 4, -1 add to 8, and +4 rounds the division by 8. A flat 100 gives 800,
    // and (800+4)>>3 is 100 again.
    const int sum = -lum_m4 + (lum_m3 << 2) + (lum_m2 << 1) + (lum_m1 << 2) - lum;
    return static_cast<uint8_t>(std::clamp((sum + 4) >> 3, 0, 255));
}

void DeinterlacePlane(uint8_t* dstPlane, int dstWrap, const uint8_t* src, int srcWrap, int AWidth,
                      int AHeight) {
    for (int y = 0; y < AHeight; ++y) {
        uint8_t* dst = dstPlane + static_cast<ptrdiff_t>(y) * dstWrap;
        const uint8_t* cur = src + static_cast<ptrdiff_t>(y) * srcWrap;
        // Even lines are kept; odd lines are rebuilt from the lines around them.
        if (y % 2 == 0) {
            std::memcpy(dst, cur, static_cast<size_t>(AWidth));
            continue;
        }
        const auto line = [&](int lineIndex) {
            return src + static_cast<ptrdiff_t>(std::clamp(lineIndex, 0, AHeight - 1)) * srcWrap;
        };
        const uint8_t* m2 = line(y - 2);
        const uint8_t* m1 = line(y - 1);
        const uint8_t* p1 = line(y + 1);
        const uint8_t* p2 = line(y + 2);
        for (int x = 0; x < AWidth; ++x) {
            dst[x] = Deint(m2[x], m1[x], cur[x], p1[x], p2[x]);
        }
    }
}

}  // namespace

bool DeinterlaceYuv420p(uint8_t* const dstPlane[3], const int dstLinesize[3], const uint8_t* const src[3],
                        const int srcLinesize[3], int AWidth, int AHeight) {
    // A height that is a multiple of 4 keeps the half-height planes at an even height. A width of
    // at least 2 gives those planes at least one column.
    if (AWidth < 2 || AHeight < 4 || (AHeight & 3) != 0) {
        return false;
    }
    for (int plane = 0; plane < 3; ++plane) {
        // An odd width is rounded down for the half-width planes, so 5 gives 2.
        const int w = plane == 0 ? AWidth : AWidth / 2;
        const int h = plane == 0 ? AHeight : AHeight / 2;
        DeinterlacePlane(dstPlane[plane], dstLinesize[plane], src[plane], srcLinesize[plane], w, h);
    }
    return true;
}
