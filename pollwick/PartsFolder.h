// The private folder a segmented download keeps its part files in. A run holds an flock on its folder for
// as long as it lives; the lock dies with the process, so a folder whose lock is free belongs to a run that
// died (killed, crashed, power lost): the next run of the same version resumes it, any other removes it,
// while a live run's folder stays. A run notes which version its parts are of and, for each part whose
// bytes it synced to disk, their length and checksum (PartProof.h): a later run keeps only bytes that
// match, of a run younger than kResumeLimit. Every file in the folder is opened relative to the folder
// and never through a symbolic link; only regular files of the user's own with one name are opened there,
// without blocking, and a dead run's folder that is not the user's, or cannot be written, is left alone.
// A stop ends the waits and checks of the folder early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "pollwick/PartProof.h"

namespace pollwick {

class PartsFolder {
public:
    // The oldest dead run that is resumed: a server may replace a file without changing its validators,
    // and the longer parts lie on disk the likelier that is.
    static constexpr std::chrono::hours kResumeLimit{24};

    // A piece of the file that a run left and that matched its record: the part file and its proof.
    struct Piece {
        std::filesystem::path file;
        PartProof proof;
    };

    // A new folder ".parts-XXXXXX" inside folder (made when missing), locked by this run; null, with a
    // user-readable error, when it cannot be made. version names what the parts are of (the address, a
    // strong validator and the length); empty: a later run never resumes them.
    static std::unique_ptr<PartsFolder> Create(const std::filesystem::path& folder, const std::string& version,
                                               std::string& error, std::stop_token stop = {});
    // The folder inside folder that a dead run younger than kResumeLimit left with parts of exactly this
    // version, the user's and writable, now locked by this run; null when there is none (or version is
    // empty).
    static std::unique_ptr<PartsFolder> AdoptDeadRun(const std::filesystem::path& folder,
                                                     const std::string& version, std::stop_token stop = {});
    // Removes the part folders that dead runs left in the folders directly below tempRoot; the folders of
    // live runs, in this process or another, and folders that are not the user's, stay. Returns how many
    // were removed.
    static int RemoveDeadRuns(const std::filesystem::path& tempRoot, const std::stop_token& stop = {});

    // Removes the folder with whatever it still holds, then releases the lock.
    ~PartsFolder();
    PartsFolder(const PartsFolder&) = delete;
    PartsFolder& operator=(const PartsFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The folder names a version: a later run may resume its parts.
    bool Resumable() const { return resumable_; }

    // Opens the file name inside the folder with flags (O_CREAT makes it private to the user); never
    // through a symbolic link, never blocking, and only a regular file of the user's own with one name
    // (O_TRUNC empties it after that check). Invalid, with errno set, when that fails.
    platform::FileDescriptor Open(const std::string& name, int flags) const;
    // Syncs file (the part file name, open) to disk and then notes in the record that it holds the bytes
    // proof tells, so that a later run keeps them; on a thread of the folder's own, so that the part
    // thread goes on receiving meanwhile. A newer proof of the same part that is handed over before the
    // older one is synced replaces it. Safe from any thread.
    void ProveLater(platform::FileDescriptor file, const std::string& name, const PartProof& proof);
    // The pieces recorded in an adopted folder that lie inside a file of totalSize bytes and match their
    // proof, in order and without overlaps, each cut to its proven length and renamed so that no new part
    // file takes its name; every other file in the folder is removed and the record then holds just these
    // pieces. Files that no run could have made (not regular, not the user's, more than one name) are
    // never kept; they are removed from the folder, and what they link to stays as it is.
    std::vector<Piece> TakePieces(int64_t totalSize);

private:
    PartsFolder(std::filesystem::path path, platform::FileDescriptor lock, bool resumable, std::stop_token stop);
    // The piece of a record's line when its file matches the proof, cut to the proven length.
    bool CheckPiece(const std::string& name, const PartProof& proof, int64_t totalSize);
    // Replaces the record with one that holds pieces only.
    void RewriteRecord(const std::vector<Piece>& pieces);

    struct Pending {
        platform::FileDescriptor file;
        std::string name;
        PartProof proof;
    };
    // The thread of ProveLater: syncs and proves what is handed over until the folder goes.
    void RunProver(std::stop_token stop);
    // On that thread only: notes in the record that the part file name holds, synced to disk, the bytes
    // proof tells.
    void Prove(const std::string& name, const PartProof& proof);

    std::filesystem::path path_;
    platform::FileDescriptor lock_;  // the folder itself, opened without following a link; holds the flock
    const bool resumable_;
    const std::stop_token stop_;  // the download's
    std::mutex pendingLock_;  // guards pending_
    std::condition_variable_any pendingAdded_;
    std::deque<Pending> pending_;
    std::jthread prover_;  // started by the first ProveLater; stopped and joined before the folder goes
};

}  // namespace pollwick
