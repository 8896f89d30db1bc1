#include "player/PlayableFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace player {

std::optional<std::string> WhyNotAPlayableFile(const std::string& argument) {
    const std::string quoted = "\"" + argument + "\"";
    if (argument.empty()) {
        return std::string("An empty file name");
    }
    struct stat status {};
    if (::stat(argument.c_str(), &status) != 0) {
        const int error = errno;
        if (argument.front() == '-' && error == ENOENT) {
            return "Unknown option " + quoted;
        }
        if (error == ENOENT) {
            return "No such file " + quoted;
        }
        return "Cannot reach " + quoted + ": " + std::strerror(error);
    }
    if (S_ISDIR(status.st_mode)) {
        return quoted + " is a folder, not a file";
    }
    if (!S_ISREG(status.st_mode)) {
        return quoted + " is not a file";
    }
    return std::nullopt;
}

}  // namespace player
