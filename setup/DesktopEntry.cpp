/*
 * Builds the text of the player's desktop entry and reads back the types an entry declares.
 * ExecArgument turns the program path into the value of the Exec key, DesktopEntryText places it
 * in a fixed entry along with the icon and the types, and DeclaredTypes collects the types from
 * each "MimeType=" line of an entry's text.
 */
#include "setup/DesktopEntry.h"

#include <sstream>

namespace setup {

std::string ExecArgument(const std::string& program) {
    static const std::string kReserved = " \t\n\"'\\><~|&;$*?#()`=%";
    std::string argument;
    if (program.find_first_of(kReserved) == std::string::npos) {
        argument = program;
    } else {
        argument = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                argument += '\\';
            }
            argument += c;
        }
        argument += '"';
    }
    // A literal percent sign is doubled, and the string value escapes its backslashes once more.
    std::string value;
    // For example "/a b/50%" holds a space, so it becomes "\"/a b/50%\"" and then "\"/a b/50%%\"".
    for (char c : argument) {
        if (c == '%') {
            value += "%%";
        } else if (c == '\\') {
            value += "\\\\";
        } else {
            value += c;
        }
    }
    return value;
}

std::string DesktopEntryText(const std::string& program, const std::string& icon,
                             const std::vector<std::string>& types) {
    std::string mimeTypes;
    for (const std::string& type : types) {
        mimeTypes += type + ";";
    }
    // " %f" hands the entry one file; each type ends with ";", so an empty list leaves "MimeType="
    // with no value.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Strevio\n"
           "GenericName=Media Player\n"
           "Comment=Play video and audio files\n"
           "Exec=" + ExecArgument(program) + " %f\n"
           "Icon=" + icon + "\n"
           "Terminal=false\n"
           "Categories=AudioVideo;Player;Video;Audio;\n"
           "MimeType=" + mimeTypes + "\n";
}

std::vector<std::string> DeclaredTypes(const std::string& entryText) {
    std::istringstream in(entryText);
    std::string line;
    std::vector<std::string> types;
    while (std::getline(in, line)) {
        // Only lines starting exactly with "MimeType=" count, so "MimeType =" or an indented line
        // is skipped; every matching line adds its types.
        if (line.rfind("MimeType=", 0) != 0) {
            continue;
        }
        // 9 is the length of "MimeType="; empty pieces are dropped, so
        // "MimeType=video/mp4;;audio/ogg;" gives video/mp4 and audio/ogg.
        std::istringstream list(line.substr(9));
        std::string type;
        while (std::getline(list, type, ';')) {
            if (!type.empty()) {
                types.push_back(type);
            }
        }
    }
    return types;
}

}  // namespace setup
