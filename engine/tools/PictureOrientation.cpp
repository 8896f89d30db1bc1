#include "engine/tools/PictureOrientation.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "engine/load/FFAPI.h"

TPictureOrientation OrientationFromMatrix(const int32_t AMatrix[9]) {
    const int64_t a = AMatrix[0];
    const int64_t b = AMatrix[1];
    const int64_t c = AMatrix[3];
    const int64_t d = AMatrix[4];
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

TPictureOrientation StreamOrientation(const AVStream* AStream) {
    if (!AStream || !ff::av_stream_get_side_data) {
        return {};
    }
    size_t size = 0;
    const uint8_t* data = ff::av_stream_get_side_data(AStream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(int32_t)) {
        return {};
    }
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof(matrix));
    return OrientationFromMatrix(matrix);
}

std::vector<TOrientationFilter> OrientationFilters(const TPictureOrientation& AOrientation) {
    if (AOrientation.transpose) {
        // The transpose filter's four directions are the transpose with none, one or both mirrors.
        const char* dir = AOrientation.hflip ? (AOrientation.vflip ? "clock_flip" : "clock")
                                             : (AOrientation.vflip ? "cclock" : "cclock_flip");
        return {{"transpose", std::string("dir=") + dir}};
    }
    std::vector<TOrientationFilter> filters;
    if (AOrientation.hflip) {
        filters.push_back({"hflip", ""});
    }
    if (AOrientation.vflip) {
        filters.push_back({"vflip", ""});
    }
    return filters;
}

void UprightSampleAspect(const TPictureOrientation& AOrientation, int& ANum, int& ADen) {
    if (AOrientation.transpose && ANum > 0 && ADen > 0) {
        std::swap(ANum, ADen);
    }
}

void UprightSize(const TPictureOrientation& AOrientation, int AWidth, int AHeight, int& AUprightWidth,
                 int& AUprightHeight) {
    AUprightWidth = AOrientation.transpose ? AHeight : AWidth;
    AUprightHeight = AOrientation.transpose ? AWidth : AHeight;
}

namespace {

// Rows of the upright picture are gathered in bands this many rows high, so that a transposed copy reads
// the source's rows a band at a time rather than a whole column per row.
constexpr int kBand = 16;

template <int Bytes>
void GatherRow(const uint8_t* ASrc, ptrdiff_t AStep, uint8_t* ADest, int ACount) {
    for (int x = 0; x < ACount; ++x) {
        std::memcpy(ADest, ASrc, Bytes);
        ADest += Bytes;
        ASrc += AStep;
    }
}

void GatherRow(const uint8_t* ASrc, ptrdiff_t AStep, uint8_t* ADest, int ACount, int APixelBytes) {
    if (AStep == APixelBytes) {
        std::memcpy(ADest, ASrc, static_cast<size_t>(ACount) * APixelBytes);
        return;
    }
    switch (APixelBytes) {
        case 1:
            GatherRow<1>(ASrc, AStep, ADest, ACount);
            break;
        case 2:
            GatherRow<2>(ASrc, AStep, ADest, ACount);
            break;
        case 3:
            GatherRow<3>(ASrc, AStep, ADest, ACount);
            break;
        default:
            GatherRow<4>(ASrc, AStep, ADest, ACount);
            break;
    }
}

}  // namespace

void OrientPlane(const uint8_t* ASrc, int ASrcLinesize, int ASrcWidth, int ASrcHeight, int APixelBytes,
                 uint8_t* ADest, int ADestLinesize, const TPictureOrientation& AOrientation) {
    int width = 0;
    int height = 0;
    UprightSize(AOrientation, ASrcWidth, ASrcHeight, width, height);
    if (width <= 0 || height <= 0) {
        return;
    }
    const ptrdiff_t pixel = APixelBytes;
    const ptrdiff_t line = ASrcLinesize;
    // Along a row of the upright picture the source moves by one pixel, or by one line when transposed;
    // a mirror walks it backwards.
    const ptrdiff_t along = AOrientation.transpose ? line : pixel;
    const ptrdiff_t across = AOrientation.transpose ? pixel : line;
    const ptrdiff_t rowStep = AOrientation.hflip ? -along : along;
    const ptrdiff_t firstOfRow = AOrientation.hflip ? along * (width - 1) : 0;
    for (int band = 0; band < height; band += kBand) {
        const int bandEnd = band + kBand < height ? band + kBand : height;
        for (int x0 = 0; x0 < width; x0 += kBand) {
            const int count = x0 + kBand < width ? kBand : width - x0;
            for (int y = band; y < bandEnd; ++y) {
                const int v = AOrientation.vflip ? height - 1 - y : y;
                const uint8_t* src = ASrc + across * v + firstOfRow + rowStep * x0;
                uint8_t* dest = ADest + static_cast<ptrdiff_t>(ADestLinesize) * y + pixel * x0;
                GatherRow(src, rowStep, dest, count, APixelBytes);
            }
        }
    }
}
