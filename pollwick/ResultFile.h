// The downloaded file of one whole request on disk: the check of its length and its move into place. A
// result is put where the caller finds it only once it is whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>


namespace pollwick {

// True when file holds exactly expected bytes; else the file is removed and error says why.
bool CheckFileLength(const std::filesystem::path& file, int64_t expected, std::string& error);

// Syncs from to disk and renames it to to, then syncs the folder of to: a power cut never leaves a result
// whose bytes did not arrive. False, with a user-readable error, when that fails.
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// The size of an open file, after its buffered bytes went out; 0 when it cannot be told.
int64_t FileSize(FILE* f);

}  // namespace pollwick
