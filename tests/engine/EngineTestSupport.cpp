/*
 * Implements the shared engine-test helpers: loading the player library set at most once per
 * process, finding a system library file by probing a fixed list of folders, and building a packed
 * YUV 4:2:0 picture whose samples come from a callback.
 */
#include "tests/engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include "engine/load/FFAPI.h"
#include "engine/load/FFLoad.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace enginetest {

void LoadPlayerLibraries() {
    // A failed ASSERT here returns only from this helper; the failure is still recorded, so a
    // fixture calling it from SetUp skips the test body.
    if (!FFLoader().Loaded(CPlayerLibraries)) {
        ASSERT_TRUE(FFLoader().Load(CPlayerLibraries)) << FFLoader().LastErrMsg();
    }
}

std::filesystem::path SystemLibraryPath(const std::string& AFile) {
    // Looked up in the usual folders rather than by loading it: a library loaded and freed here would
    // leave its dependencies' allocations behind.
    for (const char* folder :
         {"/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib"}) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / AFile;
        std::error_code error;
        // The error_code overload keeps an unreadable folder from throwing; the first folder
        // holding the file wins, and canonical resolves a versioned link to the real file.
        if (std::filesystem::exists(candidate, error)) {
            return std::filesystem::canonical(candidate);
        }
    }
    return {};
}

YUVPicture::YUVPicture(int AWidth, int AHeight, const std::function<uint8_t(int, int, int)>& ASample) {
    // An alignment of 1 packs the lines, so 160x120 needs 160*120 + 2*(80*60) = 28800 bytes.
    const int size = ff::av_image_get_buffer_size(AV_PIX_FMT_YUV420P, AWidth, AHeight, 1);
    bytes.assign(static_cast<size_t>(size), 0);
    ff::av_image_fill_arrays(picture.data, picture.linesize, bytes.data(), AV_PIX_FMT_YUV420P, AWidth,
                             AHeight, 1);
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        // Chroma planes are half size rounded up: a width of 5 gives (5+1)>>1 = 3 chroma columns.
        for (int y = 0; y < (AHeight + shift) >> shift; ++y) {
            for (int x = 0; x < (AWidth + shift) >> shift; ++x) {
                picture.data[plane][y * picture.linesize[plane] + x] = ASample(plane, x, y);
            }
        }
    }
}

}  // namespace enginetest
