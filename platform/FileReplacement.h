// Replacing a file's whole content so that a reader, or a crash at any moment, sees the old content or the
// new one and never part of either.
//
// A file that is a symbolic link (a dotfile kept in a repository, say) stays a link: the file the link
// names is replaced, in its own folder. Renaming over the link itself would turn it into a regular file
// and leave the repository's copy with the old content.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/FileDescriptor.h"

namespace platform {

// The file that a write to `file` must replace: `file` itself when it is no symbolic link (or does not
// exist), else the end of its chain of links, each relative link read from the folder the link lies in.
// The end may be missing (a dangling link): that is where the new file is made. Folders on the way are
// left to the kernel; only links in the last part of the path are followed. Sets `error` (ELOOP for a
// chain that never ends) and returns an empty path when the chain cannot be followed.
std::filesystem::path FileBehindLinks(const std::filesystem::path& file, std::error_code& error);

// The outcome of a replacement: the new file, still open, or why there is none.
struct ReplacedFile {
    FileDescriptor file;
    std::string error;

    explicit operator bool() const { return file.Valid(); }
};

// Writes `bytes` to a new file named after `temporaryPattern` (a mkstemp pattern in the target's folder),
// gives it `mode`, flushes it to disk, renames it over `target` and flushes the folder. No link is
// followed: `target` is the name that is replaced. When a step fails the temporary file is removed and
// the error names the step: "cannot create a temporary file", "cannot write", "cannot set the mode",
// "cannot flush to disk" or "cannot replace the file", then the system's reason.
ReplacedFile WriteAndRename(const std::filesystem::path& target, std::string temporaryPattern,
                            std::string_view bytes, mode_t mode);

struct ReplaceOptions {
    // The permission bits of a file made new; a file that exists keeps its own.
    mode_t newFileMode = 0644;
    // Leave a file that exists without any write permission alone (the user's way of protecting it),
    // and fail with "the file is read-only".
    bool keepReadOnlyFile = false;
};

// The name given to the temporary files of ReplaceFileContents for `target`: "<name>.tmp-" and six
// characters, in the target's folder. A caller that serialises its writers may remove what a writer
// that died left behind.
std::string TemporaryPrefix(const std::filesystem::path& target);

// Replaces the content of `file` with `bytes`, through its links (FileBehindLinks): the links stay and
// the file at their end is replaced by WriteAndRename in its own folder, which must exist.
ReplacedFile ReplaceFileContents(const std::filesystem::path& file, std::string_view bytes,
                                 const ReplaceOptions& options = {});

}  // namespace platform
