#include "pollwick/ResultFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "winutils/Winutils_debug.h"

namespace pollwick {

namespace fs = std::filesystem;

#define DLOG(fmt, ...)                                                                    \
    winutils::DebugLog(winutils::kDebugDownloader, "Downloader::%s[%4d]: " fmt, __func__, \
                       __LINE__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr size_t kMergeBlock = 64000;

// An open file descriptor, closed with its owner.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { Close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    explicit operator bool() const { return fd_ >= 0; }
    int Get() const { return fd_; }
    // False when closing reported an error (a write that did not reach the file).
    bool Close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

// Appends what `from` holds from its start to `to`; the bytes appended, or -1 on a failure. The kernel
// copies between the files itself where it can; otherwise the bytes pass through kMergeBlock at a time.
int64_t AppendFile(int from, int to) {
    int64_t total = 0;
    for (;;) {
        const ssize_t n = copy_file_range(from, nullptr, to, nullptr, size_t{1} << 30, 0);
        if (n > 0) {
            total += n;
        } else if (n == 0) {
            return total;
        } else if (errno != EINTR) {
            const bool unsupported =
                errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP;
            if (total > 0 || !unsupported) {
                return -1;
            }
            break;
        }
    }
    std::vector<char> buffer(kMergeBlock);
    for (;;) {
        const ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0) {
            return total;
        }
        if (got < 0 && errno != EINTR) {
            return -1;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno != EINTR) {
                return -1;
            }
            done += std::max<ssize_t>(put, 0);
        }
        total += std::max<ssize_t>(got, 0);
    }
}

}  // namespace

bool MergeParts(const std::vector<std::unique_ptr<MyDownload>>& parts, const PartsFolder& folder,
                const std::string& mergedName, int64_t totalSize, std::string& error) {
    const fs::path merged = folder.Path() / mergedName;
    auto fail = [&error](const std::string& what, const fs::path& file) {
        error = "Error downloading page. Could not " + what + " \"" + file.string() +
                "\": " + std::strerror(errno) + ".";
        DLOG("%s", error.c_str());
        return false;
    };
    FileDescriptor out(folder.Open(mergedName, O_WRONLY | O_CREAT | O_TRUNC).Release());
    if (!out) {
        return fail("create", merged);
    }
    const std::string damaged = "Error downloading page. A part of the file did not arrive whole.";
    int64_t total = 0;
    for (const auto& part : parts) {
        const int64_t expected = std::min(part->rangeEnd, totalSize - 1) - part->rangeStart + 1;
        const std::string name = fs::path(part->fileName).filename().string();
        FileDescriptor in(folder.Open(name, O_RDONLY).Release());
        if (!in) {
            return fail("read", part->fileName);
        }
        const int64_t partBytes = AppendFile(in.Get(), out.Get());
        const int appendError = errno;
        in.Close();
        std::error_code ignored;
        fs::remove(folder.Path() / name, ignored);
        if (partBytes < 0) {
            errno = appendError;
            return fail("write", merged);
        }
        if (partBytes != expected) {
            DLOG("part [%s] holds %lld bytes, %lld expected", part->fileName.c_str(),
                 static_cast<long long>(partBytes), static_cast<long long>(expected));
            error = damaged;
            return false;
        }
        total += partBytes;
    }
    if (total != totalSize) {
        DLOG("merged %lld bytes, %lld expected", static_cast<long long>(total),
             static_cast<long long>(totalSize));
        error = damaged;
        return false;
    }
    // MoveIntoPlace syncs it before it gets its name.
    return out.Close() || fail("write", merged);
}

bool CheckFileLength(const fs::path& file, int64_t expected, std::string& error) {
    std::error_code ec;
    auto size = static_cast<int64_t>(fs::file_size(file, ec));
    if (!ec && size == expected) {
        return true;
    }
    error = "Error downloading page. The file has " + std::to_string(ec ? 0 : size) +
            " bytes, but the server announced " + std::to_string(expected) + ".";
    fs::remove(file, ec);
    return false;
}

bool MoveIntoPlace(const fs::path& from, const fs::path& to, std::string& error) {
    FileDescriptor file(open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::error_code ec;
    if (!file || fdatasync(file.Get()) != 0) {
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
    FileDescriptor folder(open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        fsync(folder.Get());
    }
    return true;
}

int64_t FileSize(FILE* f) {
    fflush(f);
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace pollwick
