/*
 * Draws an 8-bit planar YUV picture into an area of an RGB surface. Draw first puts the source's
 * format and colour in plain form, then takes one of three paths: convert at the same size, scale
 * and convert in one pass through a scale converter, or scale in YUV with the library into scaled_
 * and then convert at the target size. Converting at the target size splits the picture in two.
 * Whole 16-pixel groups are converted in place, and the columns left over go through a private
 * picture one group wide. The last line of an odd height is converted as a pair of its own through
 * bottom_. Scalers and pictures are kept between calls while their sizes and formats stay the
 * same, and Reset frees them all.
 */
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

// Reuses the buffer when size and format match, so a picture of steady size is allocated only
// once.
bool TDisplayScaler::TOwnedPicture::Ensure(int AWidth, int AHeight, AVPixelFormat AFormat) {
    if (buffer_ && width_ == AWidth && height_ == AHeight && format_ == AFormat) {
        return true;
    }
    // Frees the old buffer before allocating, so two pictures of different sizes are never held at
    // once.
    Reset();
    // av_image_alloc puts every plane in one buffer, freed through the first plane's pointer.
    if (ff::av_image_alloc(picture_.data, picture_.linesize, AWidth, AHeight, AFormat, kLineAlign) < 0) {
        // A failed allocation leaves the picture empty and width_ at 0, so the next Ensure tries
        // again instead of reusing it.
        picture_ = TAVPicture();
        return false;
    }
    // buffer_ takes ownership here; every later exit leaves the picture valid.
    buffer_.reset(picture_.data[0]);
    // Zeroed, for the edge's picture is read a whole group wide: what lies past its columns must be
    // defined.
    const int size = ff::av_image_get_buffer_size(AFormat, AWidth, AHeight, kLineAlign);
    // A negative size from the library is clamped to 0, so nothing is cleared in that case.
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
    bands.Reset();
    whole.Reset();
    edge.Reset();
    edgeSource.Reset();
    edgeTarget.Reset();
}

bool TDisplayScaler::ConvertEdge(TLines& lines, const TAVPicture& APicture, const TSource& givenSource, int column,
                                 const TTarget& givenTarget) {
    // rest is the number of columns left after the whole groups, from 1 to 15 when called from
    // ConvertLines; for a width of 1000, column is 992 and rest is 8.
    const int rest = givenTarget.width - column;
    const int height = givenTarget.height;
    int shiftX = 0;
    int shiftY = 0;
    // The edge scaler and both pictures are always one group wide at the target's height, so they
    // are reused for every frame of the same height.
    if (!PlanarYUV8(givenSource.format, shiftX, shiftY) ||
        !lines.edge.Keep(kConvertGroup, height, givenSource.format, kConvertGroup, height, givenTarget.format, flags_,
                          givenSource.colour) ||
        !lines.edgeSource.Ensure(kConvertGroup, height, givenSource.format) ||
        !lines.edgeTarget.Ensure(kConvertGroup, height, givenTarget.format)) {
        return false;
    }
    // column is a multiple of the group, so the chroma planes' columns start at its share exactly.
    const TAVPicture& source = lines.edgeSource.Picture();
    for (int plane = 0; plane < 3; ++plane) {
        const int sx = plane == 0 ? 0 : shiftX;
        const int sy = plane == 0 ? 0 : shiftY;
        // Rows and bytes are rounded up to the chroma's subsampling. In 4:2:0 with rest 5 and
        // height 6, a chroma plane copies 3 bytes on each of 3 rows.
        const int rows = (height + (1 << sy) - 1) >> sy;
        const int bytes = (rest + (1 << sx) - 1) >> sx;
        for (int y = 0; y < rows; ++y) {
            // Only the first bytes of each line are overwritten. The columns past them hold the
            // earlier contents of the edge picture (zeros from Ensure, or an earlier frame's
            // columns), so the converter always reads defined bytes.
            std::memcpy(source.data[plane] + static_cast<ptrdiff_t>(y) * source.linesize[plane],
                        APicture.data[plane] + static_cast<ptrdiff_t>(y) * APicture.linesize[plane] +
                            (column >> sx),
                        static_cast<size_t>(bytes));
        }
    }
    const TAVPicture& converted = lines.edgeTarget.Picture();
    // The whole group is converted, but only rest pixels per line are copied out below, so nothing
    // past the area's width is written.
    ff::sws_scale(lines.edge.Get(), source.data, source.linesize, 0, height, converted.data,
                  converted.linesize);
    const ptrdiff_t offset = static_cast<ptrdiff_t>(column) * givenTarget.bytesPerPixel;
    for (int y = 0; y < height; ++y) {
        std::memcpy(givenTarget.pixels + static_cast<ptrdiff_t>(y) * givenTarget.pitch + offset,
                    converted.data[0] + static_cast<ptrdiff_t>(y) * converted.linesize[0],
                    static_cast<size_t>(rest) * givenTarget.bytesPerPixel);
    }
    return true;
}

bool TDisplayScaler::ConvertLines(TLines& lines, const TAVPicture& APicture, const TSource& givenSource,
                                  const TTarget& givenTarget) {
    // Rounds the width down to the group: 1000 gives 992, and a width under 16 gives 0, which
    // leaves everything to ConvertEdge.
    const int whole = givenTarget.width - givenTarget.width % kConvertGroup;
    // The slice converter is tried first. When it takes this size, the single-threaded scaler is
    // freed so that only one of the two is held.
    if (whole > 0 && lines.bands.Keep(whole, givenTarget.height, givenSource.format, givenTarget.format, flags_,
                                      givenSource.colour)) {
        lines.whole.Reset();
        if (!lines.bands.Convert(APicture, givenTarget.pixels, givenTarget.pitch)) {
            return false;
        }
    } else if (whole > 0) {
        if (!lines.whole.Keep(whole, givenTarget.height, givenSource.format, whole, givenTarget.height, givenTarget.format,
                               flags_, givenSource.colour)) {
            return false;
        }
        // Only plane 0 is set, because the packed RGB target has a single plane.
        uint8_t* target[4] = {givenTarget.pixels, nullptr, nullptr, nullptr};
        const int targetPitch[4] = {givenTarget.pitch, 0, 0, 0};
        ff::sws_scale(lines.whole.Get(), APicture.data, APicture.linesize, 0, givenTarget.height, target,
                      targetPitch);
    }
    // ConvertEdge runs only when the width is not a whole number of groups.
    return whole == givenTarget.width || ConvertEdge(lines, APicture, givenSource, whole, givenTarget);
}

bool TDisplayScaler::ConvertBottom(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget) {
    const int width = givenTarget.width;
    const int last = givenTarget.height - 1;
    int shiftX = 0;
    int shiftY = 0;
    // The pair pictures are the target's full width and two lines high, reused while the width
    // stays the same.
    if (!PlanarYUV8(givenSource.format, shiftX, shiftY) || !bottomSource_.Ensure(width, 2, givenSource.format) ||
        !bottomTarget_.Ensure(width, 2, givenTarget.format)) {
        return false;
    }
    const TAVPicture& pair = bottomSource_.Picture();
    for (int plane = 0; plane < 3; ++plane) {
        const int sx = plane == 0 ? 0 : shiftX;
        const int sy = plane == 0 ? 0 : shiftY;
        // The last luma line is line last, and in 4:2:0 its chroma is line last>>1. Luma is copied
        // twice, while a vertically halved chroma plane (2>>1) gets one line, which covers both
        // luma lines.
        const uint8_t* line = APicture.data[plane] + static_cast<ptrdiff_t>(last >> sy) * APicture.linesize[plane];
        for (int y = 0; y < (2 >> sy); ++y) {
            std::memcpy(pair.data[plane] + static_cast<ptrdiff_t>(y) * pair.linesize[plane], line,
                        static_cast<size_t>((width + (1 << sx) - 1) >> sx));
        }
    }
    const TAVPicture& converted = bottomTarget_.Picture();
    // bottom_ is a separate TLines, so lines_ keeps its scalers sized for the even height instead
    // of being re-kept at height 2 on every frame.
    if (!ConvertLines(bottom_, pair, givenSource,
                      {converted.data[0], converted.linesize[0], width, 2, givenTarget.bytesPerPixel, givenTarget.format})) {
        return false;
    }
    // Only the first converted line is copied, into the target's last line.
    std::memcpy(givenTarget.pixels + static_cast<ptrdiff_t>(last) * givenTarget.pitch, converted.data[0],
                static_cast<size_t>(width) * givenTarget.bytesPerPixel);
    return true;
}

bool TDisplayScaler::Convert(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget) {
    TTarget even = givenTarget;
    even.height = givenTarget.height & ~1;
    if (even.height > 0 && !ConvertLines(lines_, APicture, givenSource, even)) {
        return false;
    }
    return even.height == givenTarget.height || ConvertBottom(APicture, givenSource, givenTarget);
}

bool TDisplayScaler::DrawInOnePass(TScaleConverter& converter, const TAVPicture& APicture, const TSource& givenSource,
                                   const TTarget& givenTarget) {
    // The converter's filter is bicubic: a caller that asked for another filter keeps the library's.
    if ((givenTarget.format != AV_PIX_FMT_BGR0 && givenTarget.format != AV_PIX_FMT_RGB0) ||
        (flags_ & (SWS_FAST_BILINEAR | SWS_BILINEAR | SWS_BICUBIC)) == 0) {
        return false;
    }
    const auto order =
        givenTarget.format == AV_PIX_FMT_BGR0 ? TScaleConverter::TOrder::BGR : TScaleConverter::TOrder::RGB;
    // Prepare failing (for sizes or formats the converter does not handle) also makes the caller
    // fall back to the two-pass path.
    if (!converter.Prepare(givenSource.format, givenSource.width, givenSource.height, givenTarget.width, givenTarget.height, order, givenSource.colour)) {
        return false;
    }
    converter.Draw(APicture, givenTarget.pixels, givenTarget.pitch);
    return true;
}

bool TDisplayScaler::Draw(const TAVPicture& APicture, const TSource& givenSource, const TTarget& givenTarget) {
    // The range goes with the colour, so the library never stretches or squeezes it on the way.
    TSource source = givenSource;
    // Both the plain format and the resolved colour are used for everything below, including the
    // scalers' Keep calls.
    source.format = PlainFormat(givenSource.format);
    source.colour = ResolveColour(givenSource.colour.matrix, givenSource.colour.range, givenSource.format, givenSource.width,
                                  givenSource.height);
    int shiftX = 0;
    int shiftY = 0;
    // Anything other than 8-bit planar YUV is refused before any scaler is set up, and nothing is
    // drawn.
    if (!PlanarYUV8(source.format, shiftX, shiftY)) {
        return false;
    }
    if (source.width == givenTarget.width && source.height == givenTarget.height) {
        // At equal sizes no YUV scaling is done, so its scaler and picture are freed.
        scale_.Reset();
        scaled_.Reset();
        return Convert(APicture, source, givenTarget);
    }
    if (DrawInOnePass(onePass_, APicture, source, givenTarget)) {
        scale_.Reset();
        scaled_.Reset();
        return true;
    }
    // On a 32-bit surface the library scales chroma to every target pixel (4:4:4), which the scale
    // converter then converts at that size by the exact matrix; elsewhere the picture keeps its chroma's
    // layout, for the library's conversion.
    TSource scaledSource = source;
    scaledSource.width = givenTarget.width;
    scaledSource.height = givenTarget.height;
    if (givenTarget.format == AV_PIX_FMT_BGR0 || givenTarget.format == AV_PIX_FMT_RGB0) {
        scaledSource.format = AV_PIX_FMT_YUV444P;
    }
    // When the sizes differ, the scaler keeps the source's colour, and the scaled picture carries
    // that colour on to the conversion.
    if (!scale_.Keep(source.width, source.height, source.format, givenTarget.width, givenTarget.height,
                     scaledSource.format, flags_, source.colour) ||
        !scaled_.Ensure(givenTarget.width, givenTarget.height, scaledSource.format)) {
        return false;
    }
    const TAVPicture& scaled = scaled_.Picture();
    // The whole source height is scaled in one slice into scaled_, which has the target's size.
    ff::sws_scale(scale_.Get(), APicture.data, APicture.linesize, 0, source.height, scaled.data,
                  scaled.linesize);
    // The same-size converter is tried on the scaled picture first; if it declines, Convert uses
    // the library's conversion.
    return DrawInOnePass(sameSize_, scaled, scaledSource, givenTarget) || Convert(scaled, scaledSource, givenTarget);
}

void TDisplayScaler::Reset() {
    // Assigning a default-constructed converter drops whatever the old one was prepared with.
    onePass_ = TScaleConverter();
    sameSize_ = TScaleConverter();
    scale_.Reset();
    scaled_.Reset();
    lines_.Reset();
    bottom_.Reset();
    bottomSource_.Reset();
    bottomTarget_.Reset();
}
