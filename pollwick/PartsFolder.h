// The private folder a segmented download keeps its part files in. A run holds an flock on its folder for
// as long as it lives; the lock dies with the process, so a folder whose lock is free belongs to a run that
// died (killed, crashed, power lost): the next run of the same version resumes it, any other removes it,
// while a live run's folder stays. A run notes which version its parts are of and where each part file
// starts, so that what a dead run left can be proven to be of the version a new run fetches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

namespace pollwick {

class PartsFolder {
public:
    // A piece of the file that a run left: the part file, the first byte it holds and how many.
    struct Piece {
        std::filesystem::path file;
        int64_t first = 0;
        int64_t size = 0;
    };

    // A new folder ".parts-XXXXXX" inside folder (made when missing), locked by this run; null, with a
    // user-readable error, when it cannot be made. version names what the parts are of (the address, a
    // strong validator and the length); empty: a later run never resumes them.
    static std::unique_ptr<PartsFolder> Create(const std::filesystem::path& folder, const std::string& version,
                                               std::string& error);
    // The folder inside folder that a dead run left with parts of exactly this version, now locked by this
    // run; null when there is none (or version is empty).
    static std::unique_ptr<PartsFolder> AdoptDeadRun(const std::filesystem::path& folder,
                                                     const std::string& version);
    // Removes the part folders that dead runs left in the folders directly below tempRoot; the folders of
    // live runs, in this process or another, stay. Returns how many were removed.
    static int RemoveDeadRuns(const std::filesystem::path& tempRoot);

    // Removes the folder with whatever it still holds, then releases the lock.
    ~PartsFolder();
    PartsFolder(const PartsFolder&) = delete;
    PartsFolder& operator=(const PartsFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // Notes that the part file name (inside the folder) holds the file's bytes from first on, so that a
    // later run can resume it.
    void Record(const std::string& name, int64_t first);
    // The pieces recorded in an adopted folder that lie inside a file of totalSize bytes, in order and
    // without overlaps, each renamed so that no new part file takes its name; every other file in the
    // folder is removed and the record then holds just these pieces.
    std::vector<Piece> TakePieces(int64_t totalSize);

private:
    PartsFolder(std::filesystem::path path, platform::FileDescriptor lock);

    std::filesystem::path path_;
    platform::FileDescriptor lock_;  // holds the run's flock on path_
};

}  // namespace pollwick
