/*
 * Settles a YUV picture's colour matrix and range and hands them to swscale. ResolveColour accepts
 * a tagged matrix that the table knows. It picks BT.709 or BT.601 by size for an untagged picture
 * and BT.601 for any other tag. Range is full when tagged so or when the pixel format is a yuvj
 * one. MatrixWeights reads Kr and Kb from the same table, and ApplyColour sets the matrix and
 * range on a scaler. TColourScaler keeps one scaler and rebuilds it, with the colour applied, only
 * when an argument changes.
 */
#include "engine/tools/PictureColour.h"

#include "engine/load/FFAPI.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// A picture that names no matrix is high definition (BT.709) from this many columns, or with more lines
// than standard definition's 576, as ffmpeg's SDL output and mpv take it.
constexpr int kSDLines = 576;
// 1280x720 resolves to BT.709, 720x576 to BT.601, and 1024x600 to BT.709 because 600 is above 576.
constexpr int kHDColumns = 1280;

// A matrix tag with its luma weights Kr (red) and Kb (blue).
struct TMatrixRow {
    AVColorSpace matrix;
    double red;
    double blue;
};

// The matrices the converters know; BT.470 BG and SMPTE 170M are both BT.601's.
constexpr TMatrixRow kMatrices[] = {
    {AVCOL_SPC_BT709, 0.2126, 0.0722},     {AVCOL_SPC_SMPTE170M, 0.299, 0.114},
    {AVCOL_SPC_BT470BG, 0.299, 0.114},     {AVCOL_SPC_BT2020_NCL, 0.2627, 0.0593},
    {AVCOL_SPC_FCC, 0.30, 0.11},           {AVCOL_SPC_SMPTE240M, 0.212, 0.087},
};

// Null when the matrix is not in the table.
const TMatrixRow* FindMatrix(AVColorSpace matrix) {
    for (const TMatrixRow& row : kMatrices) {
        if (row.matrix == matrix) {
            return &row;
        }
    }
    return nullptr;
}

// A picture of luma and two chroma components (not RGB, not grey, not paletted).
bool ColourPicture(AVPixelFormat format) {
    // An unknown format has no descriptor and counts as no colour picture.
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(format);
    return desc && desc->nb_components >= 3 && !(desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
}

}  // namespace

// Only the five yuvj formats change, so a result differing from the input marks a full-range
// format.
AVPixelFormat PlainFormat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P:
            return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P:
            return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P:
            return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P:
            return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P:
            return AV_PIX_FMT_YUV411P;
        default:
            return format;
    }
}

TPictureColour ResolveColour(AVColorSpace matrix, AVColorRange range, AVPixelFormat format, int width,
                             int height) {
    TPictureColour colour;
    if (FindMatrix(matrix)) {
        colour.matrix = matrix;
    } else if (matrix == AVCOL_SPC_UNSPECIFIED || matrix == AVCOL_SPC_RESERVED) {
        colour.matrix = width >= kHDColumns || height > kSDLines ? AVCOL_SPC_BT709 : AVCOL_SPC_SMPTE170M;
    } else {
        colour.matrix = AVCOL_SPC_SMPTE170M;
    }
    // Either sign is enough: yuvj420p tagged limited still resolves to full range.
    const bool full = range == AVCOL_RANGE_JPEG || PlainFormat(format) != format;
    colour.range = full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    return colour;
}

void MatrixWeights(AVColorSpace matrix, double& red, double& blue) {
    const TMatrixRow* row = FindMatrix(matrix);
    if (!row) {
        // Kr 0.299 and Kb 0.114, matching ResolveColour's fallback.
        row = FindMatrix(AVCOL_SPC_SMPTE170M);
    }
    red = row->red;
    blue = row->blue;
}

bool ApplyColour(SwsContext* scaler, const TPictureColour& colour) {
    if (!scaler) {
        return false;
    }
    // Source and destination get the same table and range flag.
    const int* table = ff::sws_getCoefficients(colour.matrix);
    const int full = colour.FullRange() ? 1 : 0;
    // Brightness 0, contrast and saturation 1.0 in 16.16: the library's own defaults.
    return ff::sws_setColorspaceDetails(scaler, table, full, table, full, 0, 1 << 16, 1 << 16) >= 0;
}

bool PlanarYUV8(AVPixelFormat format, int& shiftX, int& shiftY) {
    const AVPixFmtDescriptor* desc = ff::av_pix_fmt_desc_get(format);
    // The mask requires the planar bit set and the RGB bit clear. Only luma's depth is checked,
    // and the components must sit in planes 0, 1 and 2. Yuv420p gives shifts 1 and 1, yuv444p 0
    // and 0.
    if (!desc || desc->nb_components != 3 || (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PLANAR)) !=
                                                  AV_PIX_FMT_FLAG_PLANAR ||
        desc->comp[0].depth != 8 || desc->comp[0].plane != 0 || desc->comp[1].plane != 1 ||
        desc->comp[2].plane != 2) {
        return false;
    }
    shiftX = desc->log2_chroma_w;
    shiftY = desc->log2_chroma_h;
    return true;
}

SwsContext* TColourScaler::Keep(int srcW, int srcH, AVPixelFormat srcFormat, int dstW, int dstH,
                                AVPixelFormat dstFormat, int flags, const TPictureColour& colour) {
    const TKey key{srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, colour};
    // An unchanged key returns the kept scaler with its colour as set.
    if (scaler_ && key == key_) {
        return scaler_.get();
    }
    scaler_.reset(ff::sws_getContext(srcW, srcH, srcFormat, dstW, dstH, dstFormat, flags, nullptr,
                                     nullptr, nullptr));
    // Here the key stays old but the scaler is null, so the next call builds again.
    if (!scaler_) {
        return nullptr;
    }
    // Grey and paletted pictures keep the library's own rule for their range.
    if (ColourPicture(srcFormat) || ColourPicture(dstFormat)) {
        ApplyColour(scaler_.get(), colour);
    }
    // The key is stored only once a scaler exists.
    key_ = key;
    return scaler_.get();
}

void TColourScaler::Reset() {
    scaler_.reset();
    // A cleared key and null scaler make the next Keep build anew.
    key_ = TKey{};
}
