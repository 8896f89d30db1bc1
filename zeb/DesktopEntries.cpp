/*
 * Finds the desktop applications that can open files of given MIME types and builds the argument
 * list that starts one of them with a file. Folders come from the XDG base-directory variables
 * with their standard fallbacks; AllApplications reads each .desktop file in the application
 * folders through ReadGroups and ReadDesktopApplication, keyed by desktop file ID. ApplicationsFor
 * then orders the matches by the mimeapps.list files' default and added associations, leaves out
 * removed ones, and appends the remaining matching applications by name. CommandFor splits the
 * chosen entry's Exec line with SplitExec and expands its field codes.
 */
#include "zeb/DesktopEntries.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "zeb/OpenWith.h"

namespace zeb {

namespace fs = std::filesystem;

namespace {

fs::path HomeFolder() {
    const char* home = std::getenv("HOME");
    // Without HOME the root folder is used, so the per-user fallbacks become /.local/share and
    // /.config.
    return home ? fs::path(home) : fs::path("/");
}

// An absolute path from the variable, else the fallback; relative paths are to be ignored.
fs::path BaseFolder(const char* variable, const fs::path& fallback) {
    const char* value = std::getenv(variable);
    return value && value[0] == '/' ? fs::path(value) : fallback;
}

std::vector<fs::path> FolderList(const char* variable, const std::string& fallback) {
    const char* value = std::getenv(variable);
    // An unset or empty variable uses the fallback list; empty and relative entries are dropped,
    // so a::/b yields only /b.
    std::istringstream list(value && value[0] != '\0' ? value : fallback);
    std::vector<fs::path> folders;
    for (std::string folder; std::getline(list, folder, ':');) {
        if (!folder.empty() && folder[0] == '/') {
            folders.emplace_back(folder);
        }
    }
    return folders;
}

std::vector<fs::path> ApplicationFolders() {
    // The per-user folder comes first, which gives it precedence in AllApplications, where the
    // first ID seen wins.
    std::vector<fs::path> folders{BaseFolder("XDG_DATA_HOME", HomeFolder() / ".local/share") / "applications"};
    for (const fs::path& data : FolderList("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
        folders.push_back(data / "applications");
    }
    return folders;
}

std::vector<fs::path> MimeAppsFiles() {
    // The order is the precedence: user config, the system config folders, then the mimeapps.list
    // of each application folder; Associations keeps this order.
    std::vector<fs::path> files{BaseFolder("XDG_CONFIG_HOME", HomeFolder() / ".config") / "mimeapps.list"};
    for (const fs::path& config : FolderList("XDG_CONFIG_DIRS", "/etc/xdg")) {
        files.push_back(config / "mimeapps.list");
    }
    for (const fs::path& applications : ApplicationFolders()) {
        files.push_back(applications / "mimeapps.list");
    }
    return files;
}

// Undoes the string escapes of the desktop entry form: \s \n \t \r \\. Any other backslash is kept with
// the character after it, since it belongs to a later step: the quoting of Exec (\" \` \$) or the
// separators of a list (\;).
std::string Unescape(const std::string& value) {
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        const char e = i + 1 < value.size() ? value[i + 1] : '\0';
        // Copied unchanged: ordinary characters, a final lone backslash, and a backslash before
        // any other character, whose following character is handled on the next pass.
        if (value[i] != '\\' || e == '\0' || std::string("sntr\\").find(e) == std::string::npos) {
            out += value[i];
            continue;
        }
        // The pair is consumed together, so backslash, backslash, s gives a backslash followed by
        // s, not a blank.
        out += e == 's' ? ' ' : e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : '\\';
        ++i;
    }
    return out;
}

std::vector<std::string> SplitList(const std::string& value) {
    std::vector<std::string> items;
    std::istringstream list(value);
    // Empty items are skipped, so a trailing or doubled ; adds nothing.
    for (std::string item; std::getline(list, item, ';');) {
        if (!item.empty()) {
            items.push_back(item);
        }
    }
    return items;
}

// The key-value pairs of each group of an ini-style file.
using Groups = std::map<std::string, std::map<std::string, std::string>>;

Groups ReadGroups(const fs::path& file) {
    Groups groups;
    std::ifstream in(file);
    std::string group;
    for (std::string line; std::getline(in, line);) {
        // Strips a carriage return so files with CRLF line ends parse the same.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A comment needs # as the first character; lines before any header land under an unnamed
        // group that no lookup here asks for.
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // The brackets must be the first and last characters; with a blank around them the line is
        // tried as a key-value pair instead.
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            continue;
        }
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        std::string key = line.substr(0, equals);
        // Only trailing blanks of the key and leading blanks of the value are trimmed; tabs and
        // other blanks are kept.
        while (!key.empty() && key.back() == ' ') {
            key.pop_back();
        }
        size_t start = equals + 1;
        while (start < line.size() && line[start] == ' ') {
            ++start;
        }
        groups[group].emplace(key, line.substr(start));  // the first of a repeated key counts
    }
    return groups;
}

bool IsTrue(const std::map<std::string, std::string>& keys, const std::string& key) {
    const auto it = keys.find(key);
    // Only the exact text true counts; a missing key counts as false.
    return it != keys.end() && it->second == "true";
}

}  // namespace

std::optional<DesktopApplication> ReadDesktopApplication(const fs::path& file, std::string id) {
    Groups groups = ReadGroups(file);
    const auto entry = groups.find("Desktop Entry");
    if (entry == groups.end()) {
        return std::nullopt;
    }
    auto& keys = entry->second;
    // keys[key] is reached only after count has found the key, so the lookup never inserts.
    const auto value = [&](const std::string& key) { return keys.count(key) ? Unescape(keys[key]) : ""; };
    // Rejected: entries not of type Application, hidden or terminal ones, those without Exec, and
    // those whose TryExec program ProgramExists does not find.
    if (value("Type") != "Application" || IsTrue(keys, "Hidden") || IsTrue(keys, "Terminal") ||
        value("Exec").empty() || (!value("TryExec").empty() && !ProgramExists(value("TryExec")))) {
        return std::nullopt;
    }
    // Name, Icon and Exec are unescaped; MimeType is unescaped and then split at ;.
    return DesktopApplication{std::move(id), value("Name"), value("Icon"), value("Exec"), file,
                              SplitList(value("MimeType"))};
}

namespace {

// Every application, by desktop file ID; an ID in an earlier folder hides later ones.
std::map<std::string, DesktopApplication> AllApplications() {
    std::map<std::string, DesktopApplication> all;
    std::set<std::string> seen;
    for (const fs::path& folder : ApplicationFolders()) {
        std::error_code error;
        // A missing or unreadable folder sets error and ends the walk of that folder only, as does
        // an error in the middle of the walk.
        for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
             it.increment(error)) {
            const fs::path& file = it->path();
            // is_regular_file follows symbolic links, so a link to a desktop file counts as one.
            if (file.extension() != ".desktop" || !it->is_regular_file(error)) {
                continue;
            }
            // Sub-folders become part of the ID: kde/viewer.desktop is kde-viewer.desktop.
            std::string id = fs::relative(file, folder).string();
            std::replace(id.begin(), id.end(), '/', '-');
            // The ID is marked seen before the file is read, so a hidden or invalid entry in an
            // earlier folder still hides a valid one with the same ID later on.
            if (!seen.insert(id).second) {
                continue;
            }
            if (auto app = ReadDesktopApplication(file, id)) {
                all.emplace(id, std::move(*app));
            }
        }
    }
    return all;
}

// The IDs that one group of the mimeapps.list files gives for a type, in order of precedence.
std::vector<std::string> Associations(const std::vector<Groups>& lists, const std::string& group,
                                      const std::string& type) {
    std::vector<std::string> ids;
    // IDs from every file are concatenated in file order, so the user's entries come before the
    // system's.
    for (const Groups& list : lists) {
        const auto g = list.find(group);
        if (g == list.end()) {
            continue;
        }
        const auto entry = g->second.find(type);
        if (entry != g->second.end()) {
            for (const std::string& id : SplitList(entry->second)) {
                ids.push_back(id);
            }
        }
    }
    return ids;
}

}  // namespace

std::vector<DesktopApplication> ApplicationsFor(const std::vector<std::string>& mimeTypes) {
    const std::map<std::string, DesktopApplication> all = AllApplications();
    std::vector<Groups> lists;
    for (const fs::path& file : MimeAppsFiles()) {
        lists.push_back(ReadGroups(file));
    }
    std::vector<DesktopApplication> found;
    std::set<std::string> taken;
    for (const std::string& type : mimeTypes) {
        // Removed associations fill taken before anything is added, so take refuses them for all
        // the requested types, not just the type that removed them.
        for (const std::string& id : Associations(lists, "Removed Associations", type)) {
            taken.insert(id);
        }
    }
    const auto take = [&](const std::string& id) {
        const auto app = all.find(id);
        // taken also drops duplicates: an ID listed by several files or groups is added once, at
        // its first position, and only if it is a known application.
        if (app != all.end() && taken.insert(id).second) {
            found.push_back(app->second);
        }
    };
    // For each type, defaults precede added associations, and the types are handled in the
    // caller's order, so the first type's associations come first.
    for (const std::string& type : mimeTypes) {
        for (const char* group : {"Default Applications", "Added Associations"}) {
            for (const std::string& id : Associations(lists, group, type)) {
                take(id);
            }
        }
    }
    // Pointers into all, which lives until the function returns.
    std::vector<const DesktopApplication*> others;
    for (const auto& [id, app] : all) {
        for (const std::string& type : mimeTypes) {
            if (std::find(app.mimeTypes.begin(), app.mimeTypes.end(), type) != app.mimeTypes.end()) {
                others.push_back(&app);
                break;
            }
        }
    }
    // The remaining applications that list any of the types, ordered by Name; the stable sort
    // keeps equal names in ID order, since all is sorted by ID.
    std::stable_sort(others.begin(), others.end(),
                     [](const DesktopApplication* a, const DesktopApplication* b) { return a->name < b->name; });
    for (const DesktopApplication* app : others) {
        take(app->id);
    }
    return found;
}

namespace {

// Splits an Exec line (its string escapes undone) into arguments; false when a quote is left open.
// Blanks separate arguments. Inside double quotes \" \` \$ \\ stand for the character after the backslash
// and any other backslash is kept. Outside quotes, where the desktop entry form leaves it open, a
// backslash takes the next character literally and single quotes group, as the desktops' own launchers
// read such lines (e.g. the doubled backslashes of Windows paths in Exec lines of Windows programs).
bool SplitExec(const std::string& exec, std::vector<std::string>& args) {
    std::string current;
    bool inArgument = false;
    // The open quote character, or zero outside quotes.
    char quote = '\0';
    for (size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        const bool hasNext = i + 1 < exec.size();
        if (quote == '"') {
            // E.g. inside double quotes backslash-quote gives a quote, while backslash-n stays two
            // characters.
            if (c == '\\' && hasNext && std::string("\"`$\\").find(exec[i + 1]) != std::string::npos) {
                current += exec[++i];
            } else if (c == '"') {
                quote = '\0';
            } else {
                current += c;
            }
        } else if (quote == '\'') {
            // Single quotes take everything literally up to the next single quote.
            if (c == '\'') {
                quote = '\0';
            } else {
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            // Blanks inside quotes never reach here, so quoted blanks stay in the argument.
            if (inArgument) {
                args.push_back(current);
                current.clear();
                inArgument = false;
            }
        } else {
            // An opening quote starts an argument even if it stays empty, so a pair of quotes
            // alone gives one empty argument.
            inArgument = true;
            if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '\\' && hasNext) {
                current += exec[++i];
            } else {
                current += c;
            }
        }
    }
    if (inArgument) {
        args.push_back(current);
    }
    // Arguments parsed so far stay in args even when false is returned; CommandFor then discards
    // them.
    return quote == '\0';
}

bool IsFileCode(const std::string& arg) {
    // Only codes that make up a whole argument; the same codes inside a longer argument are
    // expanded in CommandFor's loop.
    return arg == "%f" || arg == "%F" || arg == "%u" || arg == "%U";
}

}  // namespace

std::vector<std::string> CommandFor(const DesktopApplication& app, const std::string& file) {
    std::vector<std::string> args;
    // An open quote or an Exec line of only blanks gives an empty command.
    if (!SplitExec(app.exec, args) || args.empty()) {
        return {};
    }
    std::vector<std::string> command;
    bool fileGiven = false;
    for (const std::string& arg : args) {
        if (IsFileCode(arg)) {
            command.push_back(file);  // as one argument, whatever it holds
            fileGiven = true;
            continue;
        }
        if (arg == "%i") {
            // %i becomes two arguments, --icon and the icon, or none when there is no icon.
            if (!app.icon.empty()) {
                command.insert(command.end(), {"--icon", app.icon});
            }
            continue;
        }
        std::string expanded;
        bool onlyDroppedCodes = true;
        for (size_t i = 0; i < arg.size(); ++i) {
            // A % at the end of an argument is kept literally.
            if (arg[i] != '%' || i + 1 == arg.size()) {
                expanded += arg[i];
                // onlyDroppedCodes stays true only when every character belonged to a dropped
                // code, e.g. an argument of just %d vanishes, while a%d gives a.
                onlyDroppedCodes = false;
                continue;
            }
            const char code = arg[++i];
            // Inside a longer argument the file is pasted into the text, e.g. --file=%f gives
            // --file= directly followed by the file.
            if (std::string("fFuU").find(code) != std::string::npos) {
                expanded += file;
                fileGiven = true;
            } else if (code == 'c') {
                expanded += app.name;
            } else if (code == 'k') {
                expanded += app.file.string();
            } else if (code == '%') {
                expanded += '%';
            } else {
                continue;  // %i inside an argument and the deprecated codes give nothing
            }
            onlyDroppedCodes = false;
        }
        if (!onlyDroppedCodes) {
            command.push_back(expanded);
        }
    }
    // E.g. an Exec of only %i with no icon leaves nothing to run.
    if (command.empty()) {
        return {};
    }
    // An Exec without any file code still gets the file, appended as the last argument.
    if (!fileGiven) {
        command.push_back(file);
    }
    return command;
}

}  // namespace zeb
