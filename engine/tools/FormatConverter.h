// Moves pictures between FFmpeg and the engine's bitmap: a decoded picture in any pixel format becomes
// an RGB picture, which is copied into the bitmap for application code to draw on, copied back, and
// converted into a picture of a given pixel format. Conversions go through swscale with cached contexts.
//
// A converter has no lock: one thread at a time uses it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/Bitmap.h"
#include "engine/tools/AVPicture.h"
#include "engine/tools/PictureColour.h"
#include "engine/tools/PictureOrientation.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

class TDisplayScaler;

// The description of the RGB picture in use, as a platform bitmap record gives it.
struct TDIB {
    int32_t bmType = 0;
    int32_t bmWidth = 0;
    int32_t bmHeight = 0;
    int32_t bmWidthBytes = 0;
    uint16_t bmPlanes = 0;
    uint16_t bmBitsPixel = 0;
    void* bmBits = nullptr;
};

class TFormatConverter {
public:
    TFormatConverter();
    ~TFormatConverter();
    TFormatConverter(const TFormatConverter&) = delete;
    TFormatConverter& operator=(const TFormatConverter&) = delete;

    TBitmap& Bitmap() { return FBitmap; }
    int BitsPixel() const { return FBitsPixel; }
    // 8, 15, 16, 24 or 32; anything else throws std::invalid_argument "Invalid BitsPixel %d".
    void SetBitsPixel(int AValue);
    TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
    // pf8bit..pf32bit; anything else throws std::invalid_argument "Invalid PixelFormat %d".
    void SetBMPPixFmt(TBMPPixelFormat AValue);
    AVPixelFormat AVPixFmt() const { return FAVPixFmt; }
    const TDIB* DIB() const { return &FDIB; }
    const TAVPicture* RGBPicture() const { return &FRGBPicture; }
    // The RGB picture in use: the converter's own, or the caller's when it already had the RGB layout;
    // null before the first conversion and after a format change.
    const TAVPicture* RGBPictureRef() const { return FRGBPictureRef; }
    const std::string& LastErrMsg() const { return FLastErrMsg; }
    // Bytes held by the converter's own RGB buffer; it only grows.
    int RGBBufSize() const { return FRGBBufSize; }
    int sws_flags() const { return Fsws_flags; }
    void SetSwsFlags(int AValue) { Fsws_flags = AValue; }

    // How PictureToRGB turns the pictures it takes: upright (unturned) unless set.
    const TPictureOrientation& Orientation() const { return orientation_; }
    void SetOrientation(const TPictureOrientation& orientation) { orientation_ = orientation; }

    // The colour tags of the pictures that PictureToRGB takes (unset unless set; what they leave unset
    // follows the rule of untagged pictures). RGBToPicture converts back by the same matrix and range.
    const TPictureColour& Colour() const { return colour_; }
    void SetColour(const TPictureColour& colour) { colour_ = colour; }

    // Takes a picture of AFormat into the RGB picture (in place when it already has the layout and needs
    // no turn) and, with toBitmap, into the bitmap. The RGB picture, the bitmap and the DIB have the
    // turned (upright) size. False with LastErrMsg when no conversion context can be made.
    bool PictureToRGB(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth, int AHeight,
                      bool toBitmap = true);
    // Copy the RGB picture into the bitmap, or back. Both throw std::logic_error "Assertion failure"
    // without an RGB picture in use.
    void RGBToBitmap();
    void BitmapToRGB();
    // Converts the RGB picture into APicture of AFormat. False with LastErrMsg when no conversion
    // context can be made; throws std::logic_error "Assertion failure" without an RGB picture in use.
    bool RGBToPicture(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth, int AHeight);

private:
    void ResetFormat();
    bool EnsureBuffer(int ASize);
    // Converts APicture into dest, an RGB picture of the same size; false when no conversion can be set
    // up.
    bool ConvertToRGB(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth, int AHeight,
                      const TAVPicture& dest);
    // Converts APicture into the RGB picture turned by the orientation, through a picture of its own size.
    bool ConvertTurned(const TAVPicture& APicture, AVPixelFormat AFormat, int AWidth, int AHeight);
    void RequirePicture() const;
    // Bytes of pixels in one row of the RGB side.
    int RowBytes() const;

    AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGRA;
    int FBitsPixel = 32;
    TBitmap FBitmap;
    TBMPPixelFormat FBMPPixFmt = pf32bit;
    TDIB FDIB;
    TBufferPtr FRGBBuffer;
    int FRGBBufSize = 0;
    TAVPicture FRGBPicture;
    // The caller's picture when it is used in place.
    TAVPicture callerPicture_;
    const TAVPicture* FRGBPictureRef = nullptr;
    int Fsws_flags = 4;  // bicubic
    TColourScaler FtoRGB_convert_ctx;
    // Planar YUV pictures of 8-bit samples, the decoders' usual output, go through the display scaler
    // instead, which writes exactly the picture's pixels at any width.
    std::unique_ptr<TDisplayScaler> yuvToRGB_;
    TColourScaler FfromRGB_convert_ctx;
    TPictureColour colour_;
    // The colour of the last picture taken, every part decided.
    TPictureColour resolved_;
    std::string FLastErrMsg;
    TPictureOrientation orientation_;
    // The RGB picture before its turn; only grows.
    TBufferPtr unturned_;
    int unturnedSize_ = 0;
};
