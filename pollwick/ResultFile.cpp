/*
 * Checks and finishes the file of a whole request on disk. CheckFileLength compares the file's
 * length with the announced one and removes a file that does not match. MoveIntoPlace syncs the
 * file's data before renaming it and syncs the folder afterwards. FileSize reads an open stream's
 * size after flushing it. The functions share no state.
 */
#include "pollwick/ResultFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileDescriptor.h"

namespace pollwick {

namespace fs = std::filesystem;

bool CheckFileLength(const fs::path& file, int64_t expected, std::string& error) {
    std::error_code ec;
    auto size = static_cast<int64_t>(fs::file_size(file, ec));
    if (!ec && size == expected) {
        return true;
    }
    // A size that cannot be read is reported as 0 bytes; a 900-byte file with 1000 announced reads
    // "has 900 bytes, but the server announced 1000".
    error = "Error downloading page. The file has " + std::to_string(ec ? 0 : size) +
            " bytes, but the server announced " + std::to_string(expected) + ".";
    // The removal's own failure is not reported; error already tells the length mismatch.
    fs::remove(file, ec);
    return false;
}

bool MoveIntoPlace(const fs::path& from, const fs::path& to, std::string& error) {
    // O_NOFOLLOW makes the open fail when from is a symbolic link, which is reported like a failed
    // sync.
    platform::FileDescriptor file(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::error_code ec;
    if (!file.Valid() || fdatasync(file.Get()) != 0) {
        ec.assign(errno, std::generic_category());
    } else {
        fs::rename(from, to, ec);
    }
    if (ec) {
        error =
            "Error downloading page. Could not name the file \"" + to.string() + "\": " + ec.message() + ".";
        return false;
    }
    // The new name reaches the disk too.
    platform::FileDescriptor folder(open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) {
        // The rename has already happened, so a folder that cannot be opened or synced does not
        // fail the move.
        fsync(folder.Get());
    }
    return true;
}

int64_t FileSize(FILE* f) {
    // Bytes still in the stdio buffer would be missing from fstat's size without this flush.
    fflush(f);
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace pollwick
