#include "pollwick/PartsFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "winutils/Winutils_debug.h"

namespace pollwick {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPrefix = ".parts-";
constexpr const char* kVersionFile = "version";
constexpr const char* kRecordFile = "record";
constexpr const char* kNewRecordFile = "record.new";
constexpr std::chrono::seconds kGuardWait{10};
// A run's start a little in the future (a clock set back meanwhile) is still taken for a recent one.
constexpr std::chrono::minutes kClockSlack{5};
constexpr size_t kCheckBlock = 1 << 20;

platform::FileDescriptor OpenFolder(const fs::path& folder) {
    return platform::FileDescriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A file that a run could have made: a regular file of the user's own, under one name. Anything else in a
// run's folder was put there by someone else: it is never read, cut, written or renamed through (a link
// to a file elsewhere would be cut, a named pipe would hold the run for good).
bool MadeByARun(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// Opens name inside folder with flags (O_CREAT makes it private to the user), never through a symbolic
// link and never blocking; only a file that a run could have made stays open. It is emptied (O_TRUNC) only
// after that check. Invalid, with errno set, otherwise.
platform::FileDescriptor OpenIn(int folder, const std::string& name, int flags) {
    struct stat st {};
    // What is no run's file is not even opened (a device may act on an open); the check after the open
    // holds against a swap in between.
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !MadeByARun(st)) {
        errno = EPERM;
        return {};
    }
    const int openFlags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    platform::FileDescriptor fd(openat(folder, name.c_str(), openFlags, 0600));
    if (!fd.Valid()) {
        return fd;
    }
    if (fstat(fd.Get(), &st) != 0 || !MadeByARun(st)) {
        errno = EPERM;
        return {};
    }
    if (fcntl(fd.Get(), F_SETFL, openFlags & ~O_NONBLOCK) != 0 ||
        ((flags & O_TRUNC) && ftruncate(fd.Get(), 0) != 0)) {
        return {};
    }
    return fd;
}

// A run folder as a run makes it: the user's, with every right of its owner. Another is left alone.
bool OwnRunFolder(int runFolder) {
    struct stat st {};
    return fstat(runFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & S_IRWXU) == S_IRWXU;
}

// A dead run's folder that this run can take as its own: one a run made, and writable in fact (not on a
// read-only file system, not made immutable).
bool UsableRunFolder(int runFolder) {
    return OwnRunFolder(runFolder) && faccessat(runFolder, ".", W_OK | X_OK, AT_EACCESS) == 0;
}

bool Lock(const platform::FileDescriptor& fd, int how) {
    while (flock(fd.Get(), how) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno != EINTR) {
            return false;
        }
        done += static_cast<size_t>(std::max<ssize_t>(put, 0));
    }
    return true;
}

// A new file name in folder holding text, synced to disk.
bool WriteSynced(int folder, const std::string& name, const std::string& text) {
    platform::FileDescriptor fd = OpenIn(folder, name, O_WRONLY | O_CREAT | O_TRUNC);
    return fd.Valid() && WriteAll(fd.Get(), text) && fdatasync(fd.Get()) == 0;
}

std::string ReadWhole(int folder, const std::string& name) {
    platform::FileDescriptor fd = OpenIn(folder, name, O_RDONLY);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while (fd.Valid() && (got = read(fd.Get(), buffer, sizeof buffer)) != 0) {
        if (got < 0 && errno != EINTR) {
            return {};
        }
        text.append(buffer, static_cast<size_t>(std::max<ssize_t>(got, 0)));
    }
    return text;
}

// Held while a run makes and locks its folder, and while dead runs are looked for in the same folder: a
// folder that is made but not yet locked is never taken for a dead run's. Others hold it for moments
// only; the wait for it is bounded all the same, and ends with a stop.
class FolderGuard {
public:
    FolderGuard(const fs::path& folder, const std::stop_token& stop) : fd_(OpenFolder(folder)) {
        const auto bound = std::chrono::steady_clock::now() + kGuardWait;
        while (fd_.Valid() && !(held_ = Lock(fd_, LOCK_EX | LOCK_NB)) && errno == EWOULDBLOCK &&
               std::chrono::steady_clock::now() < bound && !stop.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool Held() const { return held_; }
    int Get() const { return fd_.Get(); }

private:
    platform::FileDescriptor fd_;  // closing it releases the lock
    bool held_ = false;
};

// The part folders directly inside folder.
std::vector<fs::path> RunFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code typeError;
        if (it->path().filename().string().starts_with(kPrefix) && it->is_directory(typeError) &&
            !it->is_symlink(typeError)) {
            found.push_back(it->path());
        }
    }
    return found;
}

// The folder's lock, when no live run holds it: the run that made the folder is gone.
platform::FileDescriptor LockOfDeadRun(const fs::path& runFolder) {
    platform::FileDescriptor fd = OpenFolder(runFolder);
    if (fd.Valid() && Lock(fd, LOCK_EX | LOCK_NB)) {
        return fd;
    }
    return {};
}

// Removes the part folders of dead runs directly inside folder; folders that no run made stay.
int RemoveDeadRunsIn(const fs::path& folder, const std::stop_token& stop) {
    FolderGuard guard(folder, stop);
    if (!guard.Held()) {
        return 0;
    }
    int removed = 0;
    for (const fs::path& candidate : RunFolders(folder)) {
        const platform::FileDescriptor lock = LockOfDeadRun(candidate);
        if (lock.Valid() && OwnRunFolder(lock.Get())) {
            std::error_code ignored;
            fs::remove_all(candidate, ignored);
            winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: removed a dead run's [%s]",
                               candidate.c_str());
            ++removed;
        }
    }
    return removed;
}

// The run that made the folder started less than kResumeLimit ago: its version file, written once as it
// started, tells when.
bool Recent(int runFolder) {
    struct stat st {};
    if (fstatat(runFolder, kVersionFile, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const auto started = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    const auto age = std::chrono::system_clock::now() - started;
    return age > -kClockSlack && age < PartsFolder::kResumeLimit;
}

std::string RecordLine(const PartProof& proof) {
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016" PRIx64, proof.Sum());
    return std::to_string(proof.First()) + ' ' + std::to_string(proof.Length()) + ' ' + sum + '\n';
}

// The record's lines "<first byte> <length> <sum>", the last one of each first byte (a part's proof grows,
// or starts again when its part does), as far as they can be read; a line cut off by the end of a run is
// left out.
std::map<int64_t, PartProof> ReadRecord(int runFolder) {
    std::map<int64_t, PartProof> proofs;
    std::istringstream lines(ReadWhole(runFolder, kRecordFile));
    std::string line;
    while (std::getline(lines, line)) {
        if (lines.eof()) {
            break;  // the last line lacks its end: it may be cut short
        }
        std::istringstream fields(line);
        int64_t first = -1;
        int64_t length = -1;
        std::string sum;
        std::string more;
        if (!(fields >> first >> length >> sum) || (fields >> more) || first < 0 || length <= 0 ||
            sum.size() != 16 || sum.find_first_not_of("0123456789abcdef") != std::string::npos) {
            continue;
        }
        proofs.insert_or_assign(first, PartProof(first, length, std::strtoull(sum.c_str(), nullptr, 16)));
    }
    return proofs;
}

// The proof of the length bytes of the open file of the whole download from byte first on.
bool ProofOf(int fd, int64_t first, int64_t length, PartProof& proof, const std::stop_token& stop) {
    proof = PartProof(first);
    std::vector<char> block(kCheckBlock);
    while (proof.Length() < length) {
        if (stop.stop_requested()) {
            return false;
        }
        const auto want = static_cast<size_t>(std::min<int64_t>(length - proof.Length(), kCheckBlock));
        const ssize_t got = pread(fd, block.data(), want, first + proof.Length());
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        proof.Add(block.data(), static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

PartsFolder::PartsFolder(fs::path path, platform::FileDescriptor lock, bool resumable, std::stop_token stop)
    : path_(std::move(path)), lock_(std::move(lock)), resumable_(resumable), stop_(std::move(stop)) {}

PartsFolder::~PartsFolder() {
    // Proofs still waiting are of parts that go with the folder.
    StopProver();
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::unique_ptr<PartsFolder> PartsFolder::Create(const fs::path& folder, const std::string& version,
                                                 std::string& error, std::stop_token stop) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto fail = [&](const fs::path& what) {
        error = "Error downloading page. Could not create a folder in \"" + what.string() +
                "\": " + std::strerror(errno) + ".";
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder::Create: %s", error.c_str());
        return nullptr;
    };
    FolderGuard guard(folder, stop);
    if (!guard.Held()) {
        return fail(folder);
    }
    std::string pattern = (folder / (std::string(kPrefix) + "XXXXXX")).string();
    if (!mkdtemp(pattern.data())) {
        return fail(folder);
    }
    platform::FileDescriptor lock = OpenFolder(pattern);
    if (!lock.Valid() || !Lock(lock, LOCK_EX | LOCK_NB)) {
        const int cause = errno;
        fs::remove_all(pattern, ec);
        errno = cause;
        return fail(folder);
    }
    if (!version.empty()) {
        // Written whole before any part: a run killed meanwhile leaves a version no one adopts. It reaches
        // the disk before the first proof does (RunProver), not here, where it would hold up the parts.
        platform::FileDescriptor file = OpenIn(lock.Get(), kVersionFile, O_WRONLY | O_CREAT | O_TRUNC);
        if (!file.Valid() || !WriteAll(file.Get(), version + "\n")) {
            const int cause = errno;
            fs::remove_all(pattern, ec);
            errno = cause;
            return fail(folder);
        }
    }
    return std::unique_ptr<PartsFolder>(new PartsFolder(fs::path(pattern), std::move(lock), !version.empty(), std::move(stop)));
}

std::unique_ptr<PartsFolder> PartsFolder::AdoptDeadRun(const fs::path& folder, const std::string& version,
                                                       std::stop_token stop) {
    if (version.empty()) {
        return nullptr;
    }
    FolderGuard guard(folder, stop);
    if (!guard.Held()) {
        return nullptr;
    }
    for (const fs::path& candidate : RunFolders(folder)) {
        if (stop.stop_requested()) {
            break;
        }
        platform::FileDescriptor lock = LockOfDeadRun(candidate);
        if (!lock.Valid() || !Recent(lock.Get()) || ReadWhole(lock.Get(), kVersionFile) != version + "\n") {
            continue;
        }
        // A folder that cannot be used is left as it is: the download starts in a new one.
        if (!UsableRunFolder(lock.Get())) {
            winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: not resuming [%s]: no run's folder",
                               candidate.c_str());
            continue;
        }
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: resuming a dead run's [%s]",
                           candidate.c_str());
        return std::unique_ptr<PartsFolder>(new PartsFolder(candidate, std::move(lock), true, std::move(stop)));
    }
    return nullptr;
}

platform::FileDescriptor PartsFolder::Open(const std::string& name, int flags) const {
    return OpenIn(lock_.Get(), name, flags);
}

platform::FileDescriptor PartsFolder::OpenFile() const {
    return Open(kFileName, O_RDWR);
}

void PartsFolder::Prove(const std::vector<PartProof>& proofs) {
    std::string lines;
    for (const PartProof& proof : proofs) {
        lines += RecordLine(proof);
    }
    platform::FileDescriptor record = Open(kRecordFile, O_WRONLY | O_CREAT | O_APPEND);
    // One write: a line is whole in the record, or cut off at its end and left out.
    if (!record.Valid() || !WriteAll(record.Get(), lines) || fdatasync(record.Get()) != 0) {
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: could not record parts: %s",
                           std::strerror(errno));
    }
}

void PartsFolder::ProveLater(const PartProof& proof) {
    {
        std::lock_guard guard(pendingLock_);
        auto same = std::find_if(pending_.begin(), pending_.end(),
                                 [&](const PartProof& p) { return p.First() == proof.First(); });
        if (same != pending_.end()) {
            *same = proof;
        } else {
            pending_.push_back(proof);
        }
        if (!prover_.joinable()) {
            prover_ = std::jthread([this](std::stop_token stop) { RunProver(stop); });
        }
    }
    pendingAdded_.notify_one();
}

void PartsFolder::StopProver() {
    if (prover_.joinable()) {
        prover_.request_stop();
        prover_.join();
    }
}

void PartsFolder::RunProver(std::stop_token stop) {
    // The version and the folder's entries are on the disk before any proof is.
    bool folderSynced = false;
    for (;;) {
        std::vector<PartProof> next;
        {
            std::unique_lock lock(pendingLock_);
            pendingAdded_.wait(lock, stop, [this] { return !pending_.empty(); });
            if (stop.stop_requested()) {
                return;  // what still waits is of parts that go with the folder, or are synced as it moves
            }
            next.swap(pending_);
        }
        if (!folderSynced) {
            platform::FileDescriptor version = Open(kVersionFile, O_RDONLY);
            platform::FileDescriptor parent = OpenFolder(path_.parent_path());
            folderSynced = version.Valid() && fdatasync(version.Get()) == 0 && fsync(lock_.Get()) == 0 &&
                           parent.Valid() && fsync(parent.Get()) == 0;
        }
        // One sync of the file brings every part's bytes handed over so far to the disk; the record never
        // names bytes that are not there.
        if (folderSynced && fdatasync(file_.Get()) == 0) {
            Prove(next);
        }
    }
}

void PartsFolder::RewriteRecord(const std::vector<PartProof>& pieces) {
    std::string text;
    for (const PartProof& piece : pieces) {
        text += RecordLine(piece);
    }
    if (!WriteSynced(lock_.Get(), kNewRecordFile, text) ||
        renameat(lock_.Get(), kNewRecordFile, lock_.Get(), kRecordFile) != 0) {
        unlinkat(lock_.Get(), kRecordFile, 0);  // no record: a later run keeps nothing, which is safe
    }
    fsync(lock_.Get());
}

std::vector<PartProof> PartsFolder::TakePieces(int64_t totalSize) {
    std::vector<PartProof> matched;
    platform::FileDescriptor file = Open(kFileName, O_RDONLY);
    struct stat st {};
    const bool readable = file.Valid() && fstat(file.Get(), &st) == 0;
    for (const auto& [first, proof] : readable ? ReadRecord(lock_.Get()) : std::map<int64_t, PartProof>()) {
        // Neither is negative (ReadRecord): so written, a first byte near the largest number cannot wrap a
        // sum.
        PartProof found;
        if (proof.Length() <= totalSize - proof.First() && proof.First() + proof.Length() <= st.st_size &&
            ProofOf(file.Get(), proof.First(), proof.Length(), found, stop_) && found == proof) {
            matched.push_back(proof);
        } else {
            winutils::DebugLog(winutils::kDebugDownloader,
                               "PartsFolder: the piece at %lld does not match its record",
                               static_cast<long long>(proof.First()));
        }
    }
    std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a.First() < b.First(); });
    std::vector<PartProof> kept;
    for (const PartProof& piece : matched) {
        if (!kept.empty() && piece.First() < kept.back().First() + kept.back().Length()) {
            continue;  // never written so by a run; not trusted
        }
        kept.push_back(piece);
    }
    // Everything else goes (a file no run made among it: only its name here), so that PrepareFile makes
    // the file anew when it was not one a run made.
    std::error_code ec;
    for (auto it = fs::directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kVersionFile && !(name == kFileName && readable)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    RewriteRecord(kept);
    return kept;
}

bool PartsFolder::PrepareFile(int64_t totalSize, std::string& error) {
    file_ = Open(kFileName, O_RDWR | O_CREAT);
    struct stat st {};
    bool ok = file_.Valid() && fstat(file_.Get(), &st) == 0;
    // Bytes past the end were never the file's: cut, now that the checks of Open passed.
    if (ok && st.st_size > totalSize) {
        ok = ftruncate(file_.Get(), totalSize) == 0;
    }
    if (ok && totalSize > 0) {
        // A file system that cannot take the space ahead gets the length alone (never zeros written
        // through the whole length, as posix_fallocate would have it there).
        ok = fallocate(file_.Get(), 0, 0, totalSize) == 0 ||
             ((errno == EOPNOTSUPP || errno == ENOSYS) && ftruncate(file_.Get(), totalSize) == 0);
    }
    if (!ok) {
        error = "Error downloading page. Could not write the file \"" + (path_ / kFileName).string() +
                "\": " + std::strerror(errno) + ".";
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder::PrepareFile: %s", error.c_str());
        file_ = {};
    }
    return ok;
}

bool PartsFolder::MoveFileTo(const fs::path& to, int64_t totalSize, std::string& error) {
    StopProver();  // its proofs are of no use now; the sync below brings every byte to the disk
    struct stat held {};
    struct stat named {};
    // The file still has its length, and the folder's name for it still is the file the parts went into
    // (with no other name): the rename moves nothing else into place.
    const bool same = file_.Valid() && fstat(file_.Get(), &held) == 0 && held.st_size == totalSize &&
                      fstatat(lock_.Get(), kFileName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == held.st_dev && named.st_ino == held.st_ino && MadeByARun(named);
    if (!same) {
        error = "Error downloading page. A part of the file did not arrive whole.";
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder::MoveFileTo: the file changed in the folder");
        return false;
    }
    // Only bytes not proven yet are still to go to the disk: the proofs' syncs took the others.
    if (fdatasync(file_.Get()) != 0 || renameat(lock_.Get(), kFileName, AT_FDCWD, to.c_str()) != 0) {
        error = "Error downloading page. Could not name the file \"" + to.string() + "\": " +
                std::strerror(errno) + ".";
        return false;
    }
    // The new name reaches the disk too.
    platform::FileDescriptor folder(open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Valid()) {
        fsync(folder.Get());
    }
    return true;
}

int PartsFolder::RemoveDeadRuns(const fs::path& tempRoot, const std::stop_token& stop) {
    int removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tempRoot, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError) && !it->is_symlink(typeError)) {
            removed += RemoveDeadRunsIn(it->path(), stop);
        }
    }
    return removed;
}

}  // namespace pollwick
