/*
 * Maps special-folder codes through a fixed table to platform folder ids and then to paths, splits
 * a parameter text into arguments and runs a program with them until it ends, and replaces a
 * file's contents through the platform's write-and-rename. ShellExecuteAndWait bounds each text
 * with Bounded first, splits the bounded parameters with SplitParameters and hands the argument
 * vector to platform::RunAndWait, whose waiting stops once ApplicationTerminated reports true.
 * GetSpecialFolderPath writes path only on success.
 */
#include "winutils/Winutils_filesfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/FileReplacement.h"
#include "platform/Processes.h"
#include "platform/SpecialFolders.h"
#include "winutils/Winutils.h"
#include "winutils/Winutils_string.h"

namespace winutils {
namespace {

// The shell's folder ids by code; 0 marks a code without a folder.
constexpr int kDesktop = 16;
constexpr int kNetworkNeighbourhood = 19;
constexpr int kComputer = 17;
constexpr int kDocuments = 5;
constexpr int kRecent = 8;
constexpr int kApplicationData = 26;
constexpr int kFavourites = 6;
constexpr int kVideos = 14;
#ifdef WINUTILS_POLLWICK
// Pollwick's older table has no entry for the local application-data folder.
constexpr std::array<int, 10> kFolderIds = {0,          kDesktop, kNetworkNeighbourhood, kComputer,
                                            kDocuments, kRecent,  kApplicationData,      kFavourites,
                                            kVideos,    0};
#else
// Only this build's table has this entry, so codes 7 to 9 name different folders in the two
// builds: here 7 is the local application-data folder and 8 favourites, in the other table 7 is
// favourites and 9 has no folder.
constexpr int kLocalApplicationData = 28;
// Indexed by code: position 0 holds no folder, so code 0 always fails, while code 6 gives
// application data in both tables.
constexpr std::array<int, 10> kFolderIds = {
    0,       kDesktop,         kNetworkNeighbourhood, kComputer,   kDocuments,
    kRecent, kApplicationData, kLocalApplicationData, kFavourites, kVideos};
#endif

constexpr size_t kTextBufferSize = 2048;

// The text as the fixed buffers of the start record hold it: at most 2047 bytes, cut at a character
// boundary.
std::string Bounded(const std::string& text) {
    if (text.size() < kTextBufferSize) {
        return text;
    }
    size_t length = kTextBufferSize - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls just before a lead
    // byte; e.g. if byte 2047 is the second byte of a two-byte character, length becomes 2046 and
    // that character is dropped whole.
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
        --length;
    }
    return text.substr(0, length);
}

}  // namespace

bool GetSpecialFolderPath(unsigned code, std::string& path) {
    // Codes past the table's end and the zero entries both fail before any platform call, so path
    // stays untouched.
    if (code >= kFolderIds.size() || kFolderIds[code] == 0) {
        return false;
    }
    const auto folder = platform::SpecialFolderFromId(kFolderIds[code]);
    if (!folder) {
        return false;
    }
    const auto folderPath = platform::SpecialFolderPath(*folder);
    if (!folderPath) {
        return false;
    }
    path = folderPath->string();
    AddTrailingBackslash(path);
    return true;
}

std::vector<std::string> SplitParameters(const std::string& parameters) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < parameters.size(); ++i) {
        const char c = parameters[i];
        // A backslash directly before a double quote yields a literal quote and starts an
        // argument; any other backslash is copied as an ordinary character.
        if (c == '\\' && i + 1 < parameters.size() && parameters[i + 1] == '"') {
            current += '"';
            inArgument = true;
            ++i;
        } else if (c == '"') {
            // Quotes toggle grouping and are not copied; because they set inArgument, a pair of
            // quotes with nothing between them yields an empty argument, e.g. a "" b gives three
            // arguments: a, an empty one, b.
            quoted = !quoted;
            inArgument = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            current += c;
            inArgument = true;
        }
    }
    // An unclosed quote is not an error: the text gathered so far still becomes the last argument.
    if (inArgument) {
        arguments.push_back(current);
    }
    return arguments;
}

bool ShellExecuteAndWait(std::uintptr_t /*owner*/, const std::string& file, const std::string& parameters,
                         const std::string& workingFolder, int /*showCommand*/, unsigned /*maskFlags*/) {
    // The program name is bounded like the other texts; an empty name fails before anything runs.
    const std::string program = Bounded(file);
    if (program.empty()) {
        return false;
    }
    std::vector<std::string> argv{program};
    // The whole parameter text is bounded before splitting, so a cut can fall inside an argument.
    for (std::string& argument : SplitParameters(Bounded(parameters))) {
        argv.push_back(std::move(argument));
    }
    platform::RunOptions options;
    options.workingFolder = Bounded(workingFolder);
    // Passed to RunAndWait as the stop condition, so RequestApplicationTerminate from any thread
    // ends the wait.
    options.stopWaiting = [] { return ApplicationTerminated(); };
    int exitCode = 0;
    // exitCode is filled but discarded; only RunAndWait's result is returned.
    return platform::RunAndWait(argv, exitCode, options);
}

bool WriteAndReplaceFile(const std::filesystem::path& target, std::string temporaryPattern,
                         const std::string& bytes, mode_t mode, std::string& error) {
    platform::ReplacedFile replaced = platform::WriteAndRename(target, std::move(temporaryPattern), bytes, mode);
    // On failure the platform's error text is copied into error; on success error is left as it
    // was.
    if (!replaced) {
        error = replaced.error;
        return false;
    }
    return true;
}

}  // namespace winutils
