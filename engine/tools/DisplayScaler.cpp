#include "engine/tools/DisplayScaler.h"

#include <algorithm>
#include <cstring>

#include "engine/load/FFAPI.h"

extern "C" {
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace {

// The vector code wants its lines aligned this far.
constexpr int kLineAlign = 64;
// The vector colour conversion's group of pixels (eight or sixteen, by the processor).
constexpr int kConvertGroup = 16;

}  // namespace

bool TDisplayScaler::TOwnedPicture::Ensure(int AWidth, int AHeight, AVPixelFormat AFormat) {
    if (buffer_ && width_ == AWidth && height_ == AHeight && format_ == AFormat) {
        return true;
    }
    Reset();
    // av_image_alloc puts every plane in one buffer, freed through the first plane's pointer.
    if (ff::av_image_alloc(picture_.data, picture_.linesize, AWidth, AHeight, AFormat, kLineAlign) < 0) {
        picture_ = TAVPicture();
        return false;
    }
    buffer_.reset(picture_.data[0]);
    // Zeroed, for the edge's picture is read a whole group wide: what lies past its columns must be
    // defined.
    const int size = ff::av_image_get_buffer_size(AFormat, AWidth, AHeight, kLineAlign);
    std::memset(picture_.data[0], 0, static_cast<size_t>(std::max(size, 0)));
    width_ = AWidth;
    height_ = AHeight;
    format_ = AFormat;
    return true;
}

void TDisplayScaler::TOwnedPicture::Reset() {
    buffer_.reset();
    picture_ = TAVPicture();
    width_ = height_ = 0;
    format_ = AV_PIX_FMT_NONE;
}

void TDisplayScaler::TLines::Reset() {
    whole.Reset();
    edge.Reset();
    edgeSource.Reset();
    edgeTarget.Reset();
}

bool TDisplayScaler::ConvertEdge(TLines& ALines, const TAVPicture& APicture, const TSource& ASource, int AColumn,
                                 const TTarget& ATarget) {
    const int rest = ATarget.Width - AColumn;
    const int height = ATarget.Height;
    int shiftX = 0;
    int shiftY = 0;
    if (!PlanarYUV8(ASource.format, shiftX, shiftY) ||
        !ALines.edge.Keep(kConvertGroup, height, ASource.format, kConvertGroup, height, ATarget.Format, flags_,
                          ASource.colour) ||
        !ALines.edgeSource.Ensure(kConvertGroup, height, ASource.format) ||
        !ALines.edgeTarget.Ensure(kConvertGroup, height, ATarget.Format)) {
        return false;
    }
    // AColumn is a multiple of the group, so the chroma planes' columns start at its share exactly.
    const TAVPicture& source = ALines.edgeSource.Picture();
    for (int plane = 0; plane < 3; ++plane) {
        const int sx = plane == 0 ? 0 : shiftX;
        const int sy = plane == 0 ? 0 : shiftY;
        const int rows = (height + (1 << sy) - 1) >> sy;
        const int bytes = (rest + (1 << sx) - 1) >> sx;
        for (int y = 0; y < rows; ++y) {
            std::memcpy(source.data[plane] + static_cast<ptrdiff_t>(y) * source.linesize[plane],
                        APicture.data[plane] + static_cast<ptrdiff_t>(y) * APicture.linesize[plane] +
                            (AColumn >> sx),
                        static_cast<size_t>(bytes));
        }
    }
    const TAVPicture& converted = ALines.edgeTarget.Picture();
    ff::sws_scale(ALines.edge.Get(), source.data, source.linesize, 0, height, converted.data,
                  converted.linesize);
    const ptrdiff_t offset = static_cast<ptrdiff_t>(AColumn) * ATarget.bytesPerPixel;
    for (int y = 0; y < height; ++y) {
        std::memcpy(ATarget.Pixels + static_cast<ptrdiff_t>(y) * ATarget.pitch + offset,
                    converted.data[0] + static_cast<ptrdiff_t>(y) * converted.linesize[0],
                    static_cast<size_t>(rest) * ATarget.bytesPerPixel);
    }
    return true;
}

bool TDisplayScaler::ConvertLines(TLines& ALines, const TAVPicture& APicture, const TSource& ASource,
                                  const TTarget& ATarget) {
    const int whole = ATarget.Width - ATarget.Width % kConvertGroup;
    if (whole > 0) {
        if (!ALines.whole.Keep(whole, ATarget.Height, ASource.format, whole, ATarget.Height, ATarget.Format,
                               flags_, ASource.colour)) {
            return false;
        }
        uint8_t* target[4] = {ATarget.Pixels, nullptr, nullptr, nullptr};
        const int targetPitch[4] = {ATarget.pitch, 0, 0, 0};
        ff::sws_scale(ALines.whole.Get(), APicture.data, APicture.linesize, 0, ATarget.Height, target,
                      targetPitch);
    }
    return whole == ATarget.Width || ConvertEdge(ALines, APicture, ASource, whole, ATarget);
}

bool TDisplayScaler::ConvertBottom(const TAVPicture& APicture, const TSource& ASource, const TTarget& ATarget) {
    const int width = ATarget.Width;
    const int last = ATarget.Height - 1;
    int shiftX = 0;
    int shiftY = 0;
    if (!PlanarYUV8(ASource.format, shiftX, shiftY) || !bottomSource_.Ensure(width, 2, ASource.format) ||
        !bottomTarget_.Ensure(width, 2, ATarget.Format)) {
        return false;
    }
    const TAVPicture& pair = bottomSource_.Picture();
    for (int plane = 0; plane < 3; ++plane) {
        const int sx = plane == 0 ? 0 : shiftX;
        const int sy = plane == 0 ? 0 : shiftY;
        const uint8_t* line = APicture.data[plane] + static_cast<ptrdiff_t>(last >> sy) * APicture.linesize[plane];
        for (int y = 0; y < (2 >> sy); ++y) {
            std::memcpy(pair.data[plane] + static_cast<ptrdiff_t>(y) * pair.linesize[plane], line,
                        static_cast<size_t>((width + (1 << sx) - 1) >> sx));
        }
    }
    const TAVPicture& converted = bottomTarget_.Picture();
    if (!ConvertLines(bottom_, pair, ASource,
                      {converted.data[0], converted.linesize[0], width, 2, ATarget.bytesPerPixel, ATarget.Format})) {
        return false;
    }
    std::memcpy(ATarget.Pixels + static_cast<ptrdiff_t>(last) * ATarget.pitch, converted.data[0],
                static_cast<size_t>(width) * ATarget.bytesPerPixel);
    return true;
}

bool TDisplayScaler::Convert(const TAVPicture& APicture, const TSource& ASource, const TTarget& ATarget) {
    TTarget even = ATarget;
    even.Height = ATarget.Height & ~1;
    if (even.Height > 0 && !ConvertLines(lines_, APicture, ASource, even)) {
        return false;
    }
    return even.Height == ATarget.Height || ConvertBottom(APicture, ASource, ATarget);
}

bool TDisplayScaler::DrawInOnePass(TScaleConverter& AConverter, const TAVPicture& APicture, const TSource& ASource,
                                   const TTarget& ATarget) {
    // The converter's filter is bicubic: a caller that asked for another filter keeps the library's.
    if ((ATarget.Format != AV_PIX_FMT_BGR0 && ATarget.Format != AV_PIX_FMT_RGB0) ||
        (flags_ & (SWS_FAST_BILINEAR | SWS_BILINEAR | SWS_BICUBIC)) == 0) {
        return false;
    }
    const auto order =
        ATarget.Format == AV_PIX_FMT_BGR0 ? TScaleConverter::TOrder::BGR : TScaleConverter::TOrder::RGB;
    if (!AConverter.Prepare(ASource.format, ASource.width, ASource.height, ATarget.Width, ATarget.Height, order, ASource.colour)) {
        return false;
    }
    AConverter.Draw(APicture, ATarget.Pixels, ATarget.pitch);
    return true;
}

bool TDisplayScaler::Draw(const TAVPicture& APicture, const TSource& ASource, const TTarget& ATarget) {
    // The range goes with the colour, so the library never stretches or squeezes it on the way.
    TSource source = ASource;
    source.format = PlainFormat(ASource.format);
    source.colour = ResolveColour(ASource.colour.matrix, ASource.colour.range, ASource.format, ASource.width,
                                  ASource.height);
    int shiftX = 0;
    int shiftY = 0;
    if (!PlanarYUV8(source.format, shiftX, shiftY)) {
        return false;
    }
    if (source.width == ATarget.Width && source.height == ATarget.Height) {
        scale_.Reset();
        scaled_.Reset();
        return Convert(APicture, source, ATarget);
    }
    if (DrawInOnePass(onePass_, APicture, source, ATarget)) {
        scale_.Reset();
        scaled_.Reset();
        return true;
    }
    // On a 32-bit surface the library scales chroma to every target pixel (4:4:4), which the scale
    // converter then converts at that size by the exact matrix; elsewhere the picture keeps its chroma's
    // layout, for the library's conversion.
    TSource scaledSource = source;
    scaledSource.width = ATarget.Width;
    scaledSource.height = ATarget.Height;
    if (ATarget.Format == AV_PIX_FMT_BGR0 || ATarget.Format == AV_PIX_FMT_RGB0) {
        scaledSource.format = AV_PIX_FMT_YUV444P;
    }
    if (!scale_.Keep(source.width, source.height, source.format, ATarget.Width, ATarget.Height,
                     scaledSource.format, flags_, source.colour) ||
        !scaled_.Ensure(ATarget.Width, ATarget.Height, scaledSource.format)) {
        return false;
    }
    const TAVPicture& scaled = scaled_.Picture();
    ff::sws_scale(scale_.Get(), APicture.data, APicture.linesize, 0, source.height, scaled.data,
                  scaled.linesize);
    return DrawInOnePass(sameSize_, scaled, scaledSource, ATarget) || Convert(scaled, scaledSource, ATarget);
}

void TDisplayScaler::Reset() {
    onePass_ = TScaleConverter();
    sameSize_ = TScaleConverter();
    scale_.Reset();
    scaled_.Reset();
    lines_.Reset();
    bottom_.Reset();
    bottomSource_.Reset();
    bottomTarget_.Reset();
}
