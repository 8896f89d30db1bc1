// The format converter.
#include "engine/tools/FormatConverter.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/base/Myutils.h"
#include "engine/load/FFAPI.h"
#include "engine/tools/DisplayScaler.h"

namespace {

// Bytes kept after the RGB picture for the scaler's reads past its last line.
constexpr size_t kReadSlack = 64;

// The RGB side of each bitmap format. 15- and 16-bit bitmaps keep red in the high bits of each
// little-endian word, as the platform's and the GUI's 16-bit images do.
struct TFormatRow {
    TBMPPixelFormat format;
    int bits;
    AVPixelFormat avFormat;
};

// Five rows, one per bitmap format. The 15-bit row stores 16 bits, so a converter set to pf15bit
// reports BitsPixel 16 and uses two bytes per pixel.
constexpr TFormatRow kFormats[] = {
    {pf8bit, 8, AV_PIX_FMT_BGR8},    {pf15bit, 16, AV_PIX_FMT_RGB555LE}, {pf16bit, 16, AV_PIX_FMT_RGB565LE},
    {pf24bit, 24, AV_PIX_FMT_BGR24}, {pf32bit, 32, AV_PIX_FMT_BGRA},
};

// Linear search over kFormats by bitmap format alone; it returns null for a format with no row,
// and SetBMPPixFmt uses that to refuse the format.
const TFormatRow* FindFormat(TBMPPixelFormat AFormat) {
    for (const TFormatRow& row : kFormats) {
        if (row.format == AFormat) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

TFormatConverter::TFormatConverter() {
    ResetFormat();
}

TFormatConverter::~TFormatConverter() = default;

// Brings every derived field back in line with FBMPPixFmt. The DIB, both RGB picture descriptions
// and the in-use pointer are cleared, so RGBPictureRef is null until the next PictureToRGB. Bits,
// the FFmpeg format and the bitmap format are taken from the format's row. The RGB buffers and the
// scaler contexts are kept for reuse.
void TFormatConverter::ResetFormat() {
    FDIB = TDIB{};
    FRGBPicture = TAVPicture{};
    callerPicture_ = TAVPicture{};
    FRGBPictureRef = nullptr;
    const TFormatRow* row = FindFormat(FBMPPixFmt);
    FBitsPixel = row->bits;
    FAVPixFmt = row->avFormat;
    FBitmap.SetPixelFormat(FBMPPixFmt);
}

// Each accepted value picks a bitmap format, and ResetFormat then takes the stored bit count from
// that format's row. For 15 that count is 16, so BitsPixel reads 16 afterwards.
void TFormatConverter::SetBitsPixel(int AValue) {
    if (AValue == FBitsPixel) {
        return;
    }
    switch (AValue) {
        case 8:
            FBMPPixFmt = pf8bit;
            break;
        case 15:
            FBMPPixFmt = pf15bit;
            break;
        case 16:
            FBMPPixFmt = pf16bit;
            break;
        case 24:
            FBMPPixFmt = pf24bit;
            break;
        case 32:
            FBMPPixFmt = pf32bit;
            break;
        default:
            throw std::invalid_argument(Format("Invalid BitsPixel %d", AValue));
    }
    ResetFormat();
}

// An unknown format is refused before anything changes, so a throw leaves the converter exactly as
// it was.
void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat AValue) {
    if (AValue == FBMPPixFmt) {
        return;
    }
    if (!FindFormat(AValue)) {
        throw std::invalid_argument(Format("Invalid PixelFormat %d", static_cast<int>(AValue)));
    }
    FBMPPixFmt = AValue;
    ResetFormat();
}

// Bits per row rounded up to whole bytes: a 101-pixel row at 24 bits gives (2424 + 7) / 8 = 303
// bytes.
int TFormatConverter::RowBytes() const {
    return (FBitmap.Width() * FBitsPixel + 7) / 8;
}

bool TFormatConverter::EnsureBuffer(int ASize) {
    if (FRGBBuffer && FRGBBufSize >= ASize) {
        return true;
    }
    // The old buffer is released before the new allocation, so a failed allocation leaves no
    // buffer and FRGBBufSize 0 rather than a stale size.
    FRGBBuffer.reset();
    FRGBBufSize = 0;
    // swscale reads packed pixels in pairs, so for an odd width it reads one pixel past the last line.
    FRGBBuffer.reset(static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(ASize) + kReadSlack)));
    if (!FRGBBuffer) {
        return false;
    }
    FRGBBufSize = ASize;
    return true;
}

namespace {

// swscale asserts on a format number outside FFmpeg's table instead of failing.
bool KnownPixelFormat(AVPixelFormat AFormat) {
    // AV_PIX_FMT_NONE is -1 and AV_PIX_FMT_NB follows the last real format, so only entries of
    // FFmpeg's own table pass.
    return AFormat > AV_PIX_FMT_NONE && AFormat < AV_PIX_FMT_NB;
}

}  // namespace

bool TFormatConverter::ConvertToRGB(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth,
                                    int AHeight, const TAVPicture& dest) {
    int shiftX = 0;
    int shiftY = 0;
    // Planar 8-bit YUV goes to the display scaler, which is created on first need and given the
    // current scale flags on every call. Its target pixel size is FBitsPixel rounded up to bytes:
    // 2 for the 15- and 16-bit formats, 3 for 24 bits.
    if (PlanarYUV8(PlainFormat(AFormat), shiftX, shiftY)) {
        if (!yuvToRGB_) {
            yuvToRGB_ = std::make_unique<TDisplayScaler>();
        }
        yuvToRGB_->SetScaleFlags(Fsws_flags);
        return yuvToRGB_->Draw(APicture, {AFormat, AWidth, AHeight, resolved_},
                               {dest.data[0], dest.linesize[0], AWidth, AHeight, (FBitsPixel + 7) / 8, FAVPixFmt});
    }
    // The range goes with the colour, so a full-range format is taken by its plain layout.
    if (!FtoRGB_convert_ctx.Keep(AWidth, AHeight, PlainFormat(AFormat), AWidth, AHeight, FAVPixFmt, Fsws_flags,
                                 resolved_)) {
        return false;
    }
    // The whole picture, AHeight rows from the top, is converted in one call into dest's planes.
    ff::sws_scale(FtoRGB_convert_ctx.Get(), APicture.data, APicture.linesize, 0, AHeight, dest.data,
                  dest.linesize);
    return true;
}

bool TFormatConverter::ConvertTurned(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth,
                                     int AHeight) {
    const int size = ff::av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, 1);
    // Same keep-or-replace rule as EnsureBuffer, but a separate buffer, because OrientPlane reads
    // from here while it writes into FRGBBuffer.
    if (!unturned_ || unturnedSize_ < size) {
        unturned_.reset();
        unturnedSize_ = 0;
        unturned_.reset(static_cast<uint8_t*>(ff::av_malloc(static_cast<size_t>(size) + kReadSlack)));
        if (!unturned_) {
            return false;
        }
        unturnedSize_ = size;
    }
    TAVPicture unturned;
    ff::av_image_fill_arrays(unturned.data, unturned.linesize, unturned_.get(), FAVPixFmt, AWidth, AHeight, 1);
    if (!ConvertToRGB(APicture, AFormat, AWidth, AHeight, unturned)) {
        return false;
    }
    // OrientPlane reads the unturned rows and writes them turned into FRGBPicture, which
    // PictureToRGB has already laid out at the upright size.
    OrientPlane(unturned.data[0], unturned.linesize[0], AWidth, AHeight, (FBitsPixel + 7) / 8,
                FRGBPicture.data[0], FRGBPicture.linesize[0], orientation_);
    return true;
}

bool TFormatConverter::PictureToRGB(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth,
                                    int AHeight, bool toBitmap) {
    int width = 0;
    int height = 0;
    // width and height are the upright size used for the bitmap, the RGB picture and the DIB; the
    // source itself is still read at AWidth × AHeight.
    UprightSize(orientation_, AWidth, AHeight, width, height);
    // The colour is decided once per picture and kept in resolved_, so RGBToPicture later converts
    // back by the same matrix and range.
    resolved_ = ResolveColour(colour_.matrix, colour_.range, AFormat, AWidth, AHeight);
    FBitmap.SetSize(width, height);
    // The picture is used in place only when nothing would change: it is upright, already in the
    // RGB layout, has even sizes, and its rows are as long as the bitmap's. Failing any of these
    // conditions leads to the copying path.
    const bool inPlace = orientation_.Upright() && AFormat == FAVPixFmt && AWidth % 2 == 0 &&
                         AHeight % 2 == 0 && APicture.linesize[0] == FBitmap.BytesPerLine();
    if (inPlace) {
        // The RGB picture in use becomes callerPicture_, so the DIB and RGBToBitmap use the
        // caller's planes. Those planes must stay valid for as long as the result is used.
        callerPicture_ = APicture;
        FRGBPictureRef = &callerPicture_;
    } else {
        // Cleared first so that any failure below leaves no RGB picture in use; RGBToBitmap and
        // RGBToPicture then throw instead of reading an old picture.
        FRGBPictureRef = nullptr;
        // With alignment 1, packed RGB takes width × height × bytes per pixel, which is the same
        // for either orientation. For example, 1920 × 1080 BGRA is 8294400 bytes turned or not. So
        // a buffer sized from the unturned size also holds the turned picture.
        const int size =
            AWidth > 0 && AHeight > 0 ? ff::av_image_get_buffer_size(FAVPixFmt, AWidth, AHeight, 1) : -1;
        // A zero or negative size, a format outside FFmpeg's table and a failed allocation all
        // give the same message.
        if (size <= 0 || !KnownPixelFormat(AFormat) || !EnsureBuffer(size)) {
            FLastErrMsg = "Cannot initialize the toRGB conversion context";
            return false;
        }
        FRGBPicture = TAVPicture{};
        ff::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt, width,
                                 height, 1);
        const bool converted = orientation_.Upright()
                                   ? ConvertToRGB(APicture, AFormat, AWidth, AHeight, FRGBPicture)
                                   : ConvertTurned(APicture, AFormat, AWidth, AHeight);
        if (!converted) {
            FLastErrMsg = "Cannot initialize the toRGB conversion context";
            return false;
        }
        FRGBPictureRef = &FRGBPicture;
    }
    // The DIB is rebuilt from scratch: bmType stays 0, and bmWidthBytes is the RGB picture's
    // stride, not the bitmap's.
    FDIB = TDIB{};
    FDIB.bmWidth = width;
    FDIB.bmHeight = height;
    FDIB.bmWidthBytes = FRGBPictureRef->linesize[0];
    FDIB.bmPlanes = 1;
    FDIB.bmBitsPixel = static_cast<uint16_t>(FBitsPixel);
    FDIB.bmBits = FRGBPictureRef->data[0];
    if (toBitmap) {
        RGBToBitmap();
    }
    return true;
}

void TFormatConverter::RequirePicture() const {
    if (!FRGBPictureRef) {
        throw std::logic_error("Assertion failure");
    }
}

// Rows are copied with each side's own stride, so packed RGB rows and padded bitmap rows meet exactly
// whatever the width.
void TFormatConverter::RGBToBitmap() {
    RequirePicture();
    // Copies only the pixel bytes of each row, never more than the RGB stride. A 3-pixel row at 24
    // bits moves 9 bytes, and any padding in the bitmap's lines is left untouched.
    const int bytes = std::min(RowBytes(), FRGBPictureRef->linesize[0]);
    for (int row = 0; row < FBitmap.Height(); ++row) {
        std::memcpy(FBitmap.ScanLine(row),
                    FRGBPictureRef->data[0] + static_cast<ptrdiff_t>(row) * FRGBPictureRef->linesize[0],
                    static_cast<size_t>(bytes));
    }
}

void TFormatConverter::BitmapToRGB() {
    RequirePicture();
    const int bytes = std::min(RowBytes(), FRGBPictureRef->linesize[0]);
    for (int row = 0; row < FBitmap.Height(); ++row) {
        std::memcpy(FRGBPictureRef->data[0] + static_cast<ptrdiff_t>(row) * FRGBPictureRef->linesize[0],
                    FBitmap.ScanLine(row), static_cast<size_t>(bytes));
    }
}

bool TFormatConverter::RGBToPicture(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth,
                                    int AHeight) {
    RequirePicture();
    if (!KnownPixelFormat(AFormat)) {
        FLastErrMsg = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    // Back by the matrix and range the picture came by; a full-range format by its plain layout, the range
    // going with the colour.
    if (!FfromRGB_convert_ctx.Keep(AWidth, AHeight, FAVPixFmt, AWidth, AHeight, PlainFormat(AFormat), Fsws_flags,
                                   ResolveColour(resolved_.matrix, resolved_.range, AFormat, AWidth, AHeight))) {
        FLastErrMsg = "Cannot initialize the fromRGB conversion context";
        return false;
    }
    // The RGB picture in use is read whole, AHeight rows from the top, into APicture's planes.
    ff::sws_scale(FfromRGB_convert_ctx.Get(), FRGBPictureRef->data, FRGBPictureRef->linesize, 0, AHeight,
                  APicture.data, APicture.linesize);
    return true;
}
