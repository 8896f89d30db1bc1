#include "pollwick/PartsFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
constexpr const char* kKeptPrefix = "kept-";
constexpr std::chrono::seconds kGuardWait{10};

platform::FileDescriptor OpenFolder(const fs::path& folder) {
    return platform::FileDescriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool Lock(const platform::FileDescriptor& fd, int how) {
    while (flock(fd.Get(), how) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

// Held while a run makes and locks its folder, and while dead runs are looked for in the same folder: a
// folder that is made but not yet locked is never taken for a dead run's. Others hold it for moments
// only; the wait for it is bounded all the same.
class FolderGuard {
public:
    explicit FolderGuard(const fs::path& folder) : fd_(OpenFolder(folder)) {
        const auto bound = std::chrono::steady_clock::now() + kGuardWait;
        while (fd_.Valid() && !(held_ = Lock(fd_, LOCK_EX | LOCK_NB)) && errno == EWOULDBLOCK &&
               std::chrono::steady_clock::now() < bound) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    bool Held() const { return held_; }

private:
    platform::FileDescriptor fd_;  // closing it releases the lock
    bool held_ = false;
};

std::string ReadWhole(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The part folders directly inside folder.
std::vector<fs::path> RunFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code typeError;
        if (it->path().filename().string().starts_with(kPrefix) && it->is_directory(typeError)) {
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

// Removes the part folders of dead runs directly inside folder.
int RemoveDeadRunsIn(const fs::path& folder) {
    FolderGuard guard(folder);
    if (!guard.Held()) {
        return 0;
    }
    int removed = 0;
    for (const fs::path& candidate : RunFolders(folder)) {
        if (LockOfDeadRun(candidate).Valid()) {
            std::error_code ignored;
            fs::remove_all(candidate, ignored);
            winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: removed a dead run's [%s]",
                               candidate.c_str());
            ++removed;
        }
    }
    return removed;
}

// The record's lines "<first byte> <file name>", as far as they can be read; a line cut off by the end
// of a run is left out.
std::vector<PartsFolder::Piece> ReadRecord(const fs::path& runFolder) {
    std::vector<PartsFolder::Piece> pieces;
    std::istringstream lines(ReadWhole(runFolder / kRecordFile));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PartsFolder::Piece piece;
        std::string name;
        if (lines.eof() || !(fields >> piece.first >> name) || piece.first < 0 ||
            name.find('/') != std::string::npos || name == "." || name == "..") {
            continue;  // the last line lacks its end: it may be cut short
        }
        piece.file = runFolder / name;
        pieces.push_back(piece);
    }
    return pieces;
}

}  // namespace

PartsFolder::PartsFolder(fs::path path, platform::FileDescriptor lock)
    : path_(std::move(path)), lock_(std::move(lock)) {}

PartsFolder::~PartsFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::unique_ptr<PartsFolder> PartsFolder::Create(const fs::path& folder, const std::string& version,
                                                 std::string& error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto fail = [&](const fs::path& what) {
        error = "Error downloading page. Could not create a folder in \"" + what.string() +
                "\": " + std::strerror(errno) + ".";
        winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder::Create: %s", error.c_str());
        return nullptr;
    };
    FolderGuard guard(folder);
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
        // Written whole before any part: a run killed meanwhile leaves a version no one adopts.
        std::ofstream(fs::path(pattern) / kVersionFile, std::ios::binary) << version << '\n';
    }
    return std::unique_ptr<PartsFolder>(new PartsFolder(fs::path(pattern), std::move(lock)));
}

std::unique_ptr<PartsFolder> PartsFolder::AdoptDeadRun(const fs::path& folder, const std::string& version) {
    if (version.empty()) {
        return nullptr;
    }
    FolderGuard guard(folder);
    if (!guard.Held()) {
        return nullptr;
    }
    for (const fs::path& candidate : RunFolders(folder)) {
        platform::FileDescriptor lock = LockOfDeadRun(candidate);
        if (lock.Valid() && ReadWhole(candidate / kVersionFile) == version + "\n") {
            winutils::DebugLog(winutils::kDebugDownloader, "PartsFolder: resuming a dead run's [%s]",
                               candidate.c_str());
            return std::unique_ptr<PartsFolder>(new PartsFolder(candidate, std::move(lock)));
        }
    }
    return nullptr;
}

void PartsFolder::Record(const std::string& name, int64_t first) {
    std::ofstream(path_ / kRecordFile, std::ios::binary | std::ios::app) << first << ' ' << name << '\n';
}

std::vector<PartsFolder::Piece> PartsFolder::TakePieces(int64_t totalSize) {
    std::vector<Piece> kept;
    for (Piece piece : ReadRecord(path_)) {
        std::error_code ec;
        const auto size = static_cast<int64_t>(fs::file_size(piece.file, ec));
        if (ec || size <= 0 || piece.first + size > totalSize) {
            continue;
        }
        piece.size = size;
        kept.push_back(piece);
    }
    std::sort(kept.begin(), kept.end(), [](const Piece& a, const Piece& b) { return a.first < b.first; });
    std::vector<Piece> pieces;
    for (Piece& piece : kept) {
        if (!pieces.empty() && piece.first < pieces.back().first + pieces.back().size) {
            continue;  // never written so by a run; not trusted
        }
        const fs::path name = path_ / (kKeptPrefix + std::to_string(piece.first));
        std::error_code ec;
        fs::rename(piece.file, name, ec);
        if (!ec) {
            piece.file = name;
            pieces.push_back(piece);
        }
    }
    // Everything else goes: parts past the record, a merge that was cut off.
    std::error_code ec;
    for (auto it = fs::directory_iterator(path_, ec); !ec && it != fs::end(it); it.increment(ec)) {
        const bool isKept = std::any_of(pieces.begin(), pieces.end(),
                                        [&](const Piece& p) { return p.file == it->path(); });
        if (!isKept && it->path().filename() != kVersionFile) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
    for (const Piece& piece : pieces) {
        Record(piece.file.filename().string(), piece.first);
    }
    return pieces;
}

int PartsFolder::RemoveDeadRuns(const fs::path& tempRoot) {
    int removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(tempRoot, ec); !ec && it != fs::end(it); it.increment(ec)) {
        std::error_code typeError;
        if (it->is_directory(typeError)) {
            removed += RemoveDeadRunsIn(it->path());
        }
    }
    return removed;
}

}  // namespace pollwick
