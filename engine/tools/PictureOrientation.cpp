#include "engine/tools/PictureOrientation.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/load/FFAPI.h"

TPictureOrientation OrientationFromMatrix(const int32_t matrix[9]) {
    const int64_t a = matrix[0];
    const int64_t b = matrix[1];
    const int64_t c = matrix[3];
    const int64_t d = matrix[4];
    TPictureOrientation o;
    // The larger pair names the nearest quarter turn: a and d keep the axes, b and c exchange them.
    if (std::llabs(b) + std::llabs(c) > std::llabs(a) + std::llabs(d)) {
        // x' = c*q and y' = b*p: the transposed picture, mirrored along each axis whose factor is negative.
        o.transpose = true;
        o.hflip = c < 0;
        o.vflip = b < 0;
    } else {
        o.hflip = a < 0;
        o.vflip = d < 0;
    }
    return o;
}

TPictureOrientation StreamOrientation(const AVStream* stream) {
    if (!stream || !ff::av_stream_get_side_data) {
        return {};
    }
    size_t size = 0;
    const uint8_t* data = ff::av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) {
        return {};
    }
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof(matrix));
    return OrientationFromMatrix(matrix);
}

std::vector<TOrientationFilter> OrientationFilters(const TPictureOrientation& orientation) {
    if (orientation.transpose) {
        // The transpose filter's four directions are the transpose with none, one or both mirrors.
        const char* dir = orientation.hflip ? (orientation.vflip ? "clock_flip" : "clock")
                                             : (orientation.vflip ? "cclock" : "cclock_flip");
        return {{"transpose", std::string("dir=") + dir}};
    }
    std::vector<TOrientationFilter> filters;
    if (orientation.hflip) {
        filters.push_back({"hflip", ""});
    }
    if (orientation.vflip) {
        filters.push_back({"vflip", ""});
    }
    return filters;
}

void UprightSampleAspect(const TPictureOrientation& orientation, int& num, int& den) {
    if (orientation.transpose && num > 0 && den > 0) {
        std::swap(num, den);
    }
}

void UprightSize(const TPictureOrientation& orientation, int AWidth, int AHeight, int& uprightWidth,
                 int& uprightHeight) {
    uprightWidth = orientation.transpose ? AHeight : AWidth;
    uprightHeight = orientation.transpose ? AWidth : AHeight;
}

namespace {

// Rows of the upright picture are gathered in bands this many rows high, so that a transposed copy reads
// the source's rows a band at a time rather than a whole column per row.
constexpr int kBand = 16;

template <int Bytes>
void GatherRow(const uint8_t* srcPlane, ptrdiff_t step, uint8_t* destPlane, int ACount) {
    for (int x = 0; x < ACount; ++x) {
        std::memcpy(destPlane, srcPlane, Bytes);
        destPlane += Bytes;
        srcPlane += step;
    }
}

void GatherRow(const uint8_t* srcPlane, ptrdiff_t step, uint8_t* destPlane, int ACount, int pixelBytes) {
    if (step == pixelBytes) {
        std::memcpy(destPlane, srcPlane, static_cast<size_t>(ACount) * pixelBytes);
        return;
    }
    switch (pixelBytes) {
        case 1:
            GatherRow<1>(srcPlane, step, destPlane, ACount);
            break;
        case 2:
            GatherRow<2>(srcPlane, step, destPlane, ACount);
            break;
        case 3:
            GatherRow<3>(srcPlane, step, destPlane, ACount);
            break;
        default:
            GatherRow<4>(srcPlane, step, destPlane, ACount);
            break;
    }
}

}  // namespace

void OrientPlane(const uint8_t* srcPlane, int srcLinesize, int srcWidth, int srcHeight, int pixelBytes,
                 uint8_t* destPlane, int destLinesize, const TPictureOrientation& orientation) {
    int width = 0;
    int height = 0;
    UprightSize(orientation, srcWidth, srcHeight, width, height);
    if (width <= 0 || height <= 0) {
        return;
    }
    const ptrdiff_t pixel = pixelBytes;
    const ptrdiff_t line = srcLinesize;
    // Along a row of the upright picture the source moves by one pixel, or by one line when transposed;
    // a mirror walks it backwards.
    const ptrdiff_t along = orientation.transpose ? line : pixel;
    const ptrdiff_t across = orientation.transpose ? pixel : line;
    const ptrdiff_t rowStep = orientation.hflip ? -along : along;
    const ptrdiff_t firstOfRow = orientation.hflip ? along * (width - 1) : 0;
    for (int band = 0; band < height; band += kBand) {
        const int bandEnd = band + kBand < height ? band + kBand : height;
        for (int x0 = 0; x0 < width; x0 += kBand) {
            const int count = x0 + kBand < width ? kBand : width - x0;
            for (int y = band; y < bandEnd; ++y) {
                const int v = orientation.vflip ? height - 1 - y : y;
                const uint8_t* src = srcPlane + across * v + firstOfRow + rowStep * x0;
                uint8_t* dest = destPlane + static_cast<ptrdiff_t>(destLinesize) * y + pixel * x0;
                GatherRow(src, rowStep, dest, count, pixelBytes);
            }
        }
    }
}
