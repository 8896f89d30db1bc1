// The downloaded file on disk: the merge of the part files in range order, the check of the result's
// length and its move into place. A result is put where the caller finds it only once it is whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pollwick/DownloaderParts.h"
#include "pollwick/PartsFolder.h"

namespace pollwick {

// Writes the part files of parts (in folder), in their order, into the file merged in folder and removes
// them; false, with a user-readable error, when a part is missing, holds other than its range's bytes, the
// whole is not totalSize bytes or the merged file could not be written.
bool MergeParts(const std::vector<std::unique_ptr<MyDownload>>& parts, const PartsFolder& folder,
                const std::string& merged, int64_t totalSize, std::string& error);

// True when file holds exactly expected bytes; else the file is removed and error says why.
bool CheckFileLength(const std::filesystem::path& file, int64_t expected, std::string& error);

// Syncs from to disk and renames it to to, then syncs the folder of to: a power cut never leaves a result
// whose bytes did not arrive. False, with a user-readable error, when that fails.
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// The size of an open file, after its buffered bytes went out; 0 when it cannot be told.
int64_t FileSize(FILE* f);

}  // namespace pollwick
