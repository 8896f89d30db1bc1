// The private folder a segmented download keeps its file in while the parts arrive: the part threads write
// their bytes straight into one file of the whole length, each at its place, and that file is moved into
// place when every byte is there. A run holds an flock on its folder for as long as it lives; the lock dies
// with the process, so a folder whose lock is free belongs to a run that died (killed, crashed, power lost):
// the next run of the same version resumes it, any other removes it, while a live run's folder stays. A run
// notes which version its parts are of and, for each part whose bytes it synced to disk, where it starts,
// how many of its bytes are there and their checksum (PartProof.h): a later run keeps only bytes that
// match, of a run younger than kResumeLimit. Every file in the folder is opened relative to the folder and
// never through a symbolic link; only regular files of the user's own with one name are opened there,
// without blocking, and a dead run's folder that is not the user's, or cannot be written, is left alone.
// A stop ends the waits and checks of the folder early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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
    // The name of the folder's file, which becomes the download.
    static constexpr const char* kFileName = "file";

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
    // The pieces recorded in an adopted folder that lie inside a file of totalSize bytes and match their
    // proof in the folder's file, in order and without overlaps; every other file in the folder is
    // removed and the record then holds just these pieces. A file that no run could have made (not
    // regular, not the user's, more than one name) is never read or kept; it is removed from the folder,
    // and what it links to stays as it is. Call before PrepareFile.
    std::vector<PartProof> TakePieces(int64_t totalSize);
    // Makes the folder's file totalSize bytes long, its space taken on the disk at once (a full disk shows
    // now, not half-way), keeping the bytes it holds; false, with a user-readable error, when it cannot.
    bool PrepareFile(int64_t totalSize, std::string& error);
    // The folder's file, opened anew for writing parts into at their places (checked as Open does).
    platform::FileDescriptor OpenFile() const;
    // Notes in the record that the folder's file holds, synced to disk, the bytes proof tells, so that a
    // later run keeps them: the caller has written them out; the sync runs on a thread of the folder's own,
    // so that the part threads go on receiving meanwhile. A newer proof of the same part (the same first
    // byte) handed over before the older one is synced replaces it. Safe from any thread.
    void ProveLater(const PartProof& proof);
    // Syncs the bytes of the file that are not on the disk yet (those proven are) and renames it to to,
    // then syncs the folder of to: nothing outside the folder changes before, and a power cut never
    // leaves a result whose bytes did not arrive. The file must be totalSize bytes long and still the one
    // PrepareFile made. False, with a user-readable error, when that fails.
    bool MoveFileTo(const std::filesystem::path& to, int64_t totalSize, std::string& error);

private:
    PartsFolder(std::filesystem::path path, platform::FileDescriptor lock, bool resumable, std::stop_token stop);
    // Replaces the record with one that holds pieces only.
    void RewriteRecord(const std::vector<PartProof>& pieces);

    // The thread of ProveLater: syncs and proves what is handed over until the folder goes.
    void RunProver(std::stop_token stop);
    // Stops the thread of ProveLater; a sync it runs ends first.
    void StopProver();
    // On that thread only: notes in the record that the file holds, synced to disk, the bytes proofs tell.
    void Prove(const std::vector<PartProof>& proofs);

    std::filesystem::path path_;
    platform::FileDescriptor lock_;  // the folder itself, opened without following a link; holds the flock
    const bool resumable_;
    const std::stop_token stop_;  // the download's
    platform::FileDescriptor file_;  // the folder's file, once PrepareFile made it; read by the prover
    std::mutex pendingLock_;  // guards pending_
    std::condition_variable_any pendingAdded_;
    std::vector<PartProof> pending_;
    std::jthread prover_;  // started by the first ProveLater; stopped and joined before the folder goes
};

}  // namespace pollwick
