// Helpers the engine tests share: loading the real libraries and finding where the system keeps them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/tools/AVPicture.h"

namespace enginetest {

// Loads the player's library set from the system (once per process); fails the test when it cannot.
void LoadPlayerLibraries();
// The file the system's loader finds for a library file name.
std::filesystem::path SystemLibraryPath(const std::string& AFile);

// A YUV 4:2:0 picture in memory of its own (lines packed), each sample given by its plane (0 = Y, 1 = U,
// 2 = V) and position in that plane. The codec libraries must be loaded.
struct YUVPicture {
    YUVPicture(int AWidth, int AHeight, const std::function<uint8_t(int APlane, int AX, int AY)>& ASample);
    // The planes point into bytes.
    YUVPicture(const YUVPicture&) = delete;
    YUVPicture& operator=(const YUVPicture&) = delete;
    std::vector<uint8_t> bytes;
    TAVPicture picture;
};

}  // namespace enginetest
