/*
 * Checks an argument against the file system with stat and words any refusal for the user;
 * separately turns arbitrary bytes into displayable UTF-8 by keeping valid sequences and reading
 * every other byte as Latin-1.
 */
#include "player/PlayableFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace player {

std::optional<std::string> WhyNotAPlayableFile(const std::string& argument) {
    const std::string quoted = "\"" + argument + "\"";
    // Checked before stat so that front() below always has a character to read.
    if (argument.empty()) {
        return std::string("An empty file name");
    }
    struct stat status {};
    if (::stat(argument.c_str(), &status) != 0) {
        // Copied at once, before any other call can change errno.
        const int error = errno;
        // A missing name starting with "-" reads as a mistyped option; an existing file called
        // "-x" still passes.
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

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    if (lead < 0x80) {
        return 1;
    }
    // Leads 0xC0 and 0xC1 (overlong forms) and 0xF5 upward (past Unicode), like stray continuation
    // bytes, give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return length;
}

}  // namespace

std::string ReadableText(const std::string& bytes) {
    std::string readable;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = Utf8SequenceAt(bytes, at);
        if (length > 0) {
            readable.append(bytes, at, length);
            at += length;
        } else {
            const auto byte = static_cast<unsigned char>(bytes[at]);
            // Byte 0xE9: 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9, the UTF-8 of U+00E9.
            readable += static_cast<char>(0xC0 | (byte >> 6));
            readable += static_cast<char>(0x80 | (byte & 0x3F));
            ++at;
        }
    }
    return readable;
}

}  // namespace player
