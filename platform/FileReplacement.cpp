#include "platform/FileReplacement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace platform {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one path before it gives up with ELOOP.
constexpr int kMaxLinksFollowed = 40;

// Flushes a folder's entries to disk, so that a rename in it outlives a crash. Best effort: the file
// itself is already complete on disk, and some file systems cannot flush a folder.
void SyncFolder(const fs::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The path a link holds; empty, with `error` set, when it cannot be read.
fs::path ReadLink(const fs::path& link, std::error_code& error) {
    std::vector<char> buffer(256);
    while (true) {
        const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            error.assign(errno, std::generic_category());
            return {};
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            return fs::path(std::string(buffer.data(), static_cast<size_t>(n)));
        }
        buffer.resize(buffer.size() * 2);  // the text may have been cut: read it again, whole
    }
}

}  // namespace

fs::path FileBehindLinks(const fs::path& file, std::error_code& error) {
    error.clear();
    fs::path current = file;
    for (int followed = 0; followed <= kMaxLinksFollowed; ++followed) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) {
                return current;  // nothing there yet: the file is made here
            }
            error.assign(errno, std::generic_category());
            return {};
        }
        if (!S_ISLNK(info.st_mode)) {
            return current;
        }
        const fs::path next = ReadLink(current, error);
        if (error) {
            return {};
        }
        // A relative link is read from the link's own folder, as the kernel does.
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
    error.assign(ELOOP, std::generic_category());
    return {};
}

ReplacedFile WriteAndRename(const fs::path& target, std::string temporaryPattern, std::string_view bytes,
                            mode_t mode) {
    ReplacedFile result;
    FileDescriptor fd(::mkostemp(temporaryPattern.data(), O_CLOEXEC));
    if (!fd.Valid()) {
        result.error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return result;
    }
    // The first step that fails names itself; errno is read before anything else can change it.
    const char* failed = nullptr;
    int cause = 0;
    auto step = [&](bool done, const char* what) {
        if (!failed && !done) {
            failed = what;
            cause = errno;
        }
    };
    while (!failed && !bytes.empty()) {
        const ssize_t n = ::write(fd.Get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n == 0) {
            errno = EIO;  // a write that takes nothing and reports no error would repeat for ever
        }
        step(n > 0, "cannot write");
        bytes.remove_prefix(n > 0 ? static_cast<size_t>(n) : 0);
    }
    step(failed || ::fchmod(fd.Get(), mode) == 0, "cannot set the mode");
    step(failed || ::fsync(fd.Get()) == 0, "cannot flush to disk");
    step(failed || ::rename(temporaryPattern.c_str(), target.c_str()) == 0, "cannot replace the file");
    if (failed) {
        result.error = std::string(failed) + ": " + std::strerror(cause);
        ::unlink(temporaryPattern.c_str());
        return result;
    }
    SyncFolder(target.parent_path());
    result.file = std::move(fd);
    return result;
}

std::string TemporaryPrefix(const fs::path& target) {
    return target.filename().string() + ".tmp-";
}

ReplacedFile ReplaceFileContents(const fs::path& file, std::string_view bytes, const ReplaceOptions& options) {
    ReplacedFile result;
    std::error_code linkError;
    const fs::path target = FileBehindLinks(file, linkError);
    if (linkError) {
        result.error = "cannot follow the link " + file.string() + ": " + linkError.message();
        return result;
    }
    mode_t mode = options.newFileMode;
    struct stat info {};
    if (::stat(target.c_str(), &info) == 0) {
        // Checked by the bits, not by access() alone: an administrator could replace the file regardless.
        if (options.keepReadOnlyFile &&
            ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(target.c_str(), W_OK) != 0)) {
            result.error = "the file is read-only";
            return result;
        }
        mode = info.st_mode & 07777;
    }
    const fs::path pattern = target.parent_path() / (TemporaryPrefix(target) + "XXXXXX");
    result = WriteAndRename(target, pattern.string(), bytes, mode);
    if (!result && target != file) {
        result.error += " (writing " + target.string() + ", which " + file.string() + " links to)";
    }
    return result;
}

}  // namespace platform
