// How a decoded picture is turned to be shown upright: a video stream's display matrix (a phone clip
// recorded on its side carries one) as a transpose and mirrors, and the copy of a picture so turned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVStream;

// The turn takes a decoded pixel (p, q) to (q, p) when transposed, then mirrors left-right and/or
// top-bottom. The eight combinations are the quarter turns and the flips; a rotation by an angle that is
// not a whole number of quarter turns is taken as its nearest quarter turn.
struct TPictureOrientation {
    bool transpose = false;
    bool hflip = false;
    bool vflip = false;

    bool Upright() const { return !transpose && !hflip && !vflip; }
    // Width and height trade places: the upright picture of a WxH one is HxW.
    bool SwapsSides() const { return transpose; }
    bool operator==(const TPictureOrientation&) const = default;
};

// The turn that a display matrix (nine 32-bit values, FFmpeg's layout: 16.16 fixed point, the point
// (p, q) goes to (a*p + c*q, b*p + d*q) with a, b, c, d at 0, 1, 3, 4) describes.
TPictureOrientation OrientationFromMatrix(const int32_t matrix[9]);
// The turn of a stream's pictures from its display matrix; upright when it has none.
TPictureOrientation StreamOrientation(const AVStream* stream);

// A filter of the video filter graph, by name, with its arguments.
struct TOrientationFilter {
    std::string name;
    std::string args;
};
// The filters that make the turn (transpose with its direction, hflip, vflip), applied in order; none
// when the picture is upright.
std::vector<TOrientationFilter> OrientationFilters(const TPictureOrientation& orientation);
// The sample aspect ratio of the upright picture: a transposed picture's pixels are turned too.
void UprightSampleAspect(const TPictureOrientation& orientation, int& num, int& den);

// The size of the upright picture of an AWidth x AHeight one.
void UprightSize(const TPictureOrientation& orientation, int AWidth, int AHeight, int& uprightWidth,
                 int& uprightHeight);

// Copies one plane of srcWidth x srcHeight pixels of pixelBytes bytes each, turned, into destPlane, whose
// size is the upright one. destLinesize may be negative (rows bottom-up), as may srcLinesize.
void OrientPlane(const uint8_t* srcPlane, int srcLinesize, int srcWidth, int srcHeight, int pixelBytes,
                 uint8_t* destPlane, int destLinesize, const TPictureOrientation& orientation);
