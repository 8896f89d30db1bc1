// The engine's picture scaling alone, for picture_scaling.py: draws one YUV 4:2:0 picture at another size
// into a 32-bit surface, as the player's output does, and writes the surface.
//
//   strevio_scaling_runner IN.yuv WIDTH HEIGHT OUT.bgr0 TARGET_WIDTH TARGET_HEIGHT [REPEAT]
//
// IN.yuv holds one planar yuv420p picture of WIDTH x HEIGHT (BT.709, limited range); OUT.bgr0 gets the
// picture drawn at TARGET_WIDTH x TARGET_HEIGHT, 4 bytes a pixel (blue, green, red, unused), lines packed.
// With REPEAT the picture is drawn that many times more and "ms_per_picture" is printed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"
#include "engine/tools/DisplayScaler.h"

extern "C" {
#include <libavutil/imgutils.h>
}

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s IN.yuv WIDTH HEIGHT OUT.bgr0 TARGET_WIDTH TARGET_HEIGHT [REPEAT]\n", argv[0]);
        return 2;
    }
    const int width = std::atoi(argv[2]);
    const int height = std::atoi(argv[3]);
    const int targetWidth = std::atoi(argv[5]);
    const int targetHeight = std::atoi(argv[6]);
    const int repeat = argc > 7 ? std::atoi(argv[7]) : 0;
    if (!FFLoader().Load(CPlayerLibraries)) {
        std::fprintf(stderr, "cannot load the codec libraries: %s\n", FFLoader().LastErrMsg().c_str());
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int size = ff::av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1);
    if (size <= 0 || static_cast<int>(bytes.size()) < size) {
        std::fprintf(stderr, "%s holds no %dx%d yuv420p picture\n", argv[1], width, height);
        return 1;
    }
    TAVPicture picture;
    ff::av_image_fill_arrays(picture.data, picture.linesize, bytes.data(), AV_PIX_FMT_YUV420P, width, height, 1);
    const int pitch = targetWidth * 4;
    std::vector<uint8_t> surface(static_cast<size_t>(pitch) * targetHeight);
    TDisplayScaler scaler;
    const TDisplayScaler::TSource source{AV_PIX_FMT_YUV420P, width, height, {AVCOL_SPC_BT709, AVCOL_RANGE_MPEG}};
    const TDisplayScaler::TTarget target{surface.data(), pitch, targetWidth, targetHeight, 4, AV_PIX_FMT_BGR0};
    if (!scaler.Draw(picture, source, target)) {
        std::fprintf(stderr, "the picture could not be drawn\n");
        return 1;
    }
    if (repeat > 0) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeat; ++i) {
            scaler.Draw(picture, source, target);
        }
        const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
        std::printf("ms_per_picture %.3f\n", spent.count() / repeat);
    }
    std::ofstream(argv[4], std::ios::binary)
        .write(reinterpret_cast<const char*>(surface.data()), static_cast<std::streamsize>(surface.size()));
    scaler.Reset();
    return 0;
}
