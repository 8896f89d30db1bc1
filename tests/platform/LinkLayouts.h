// Ways a user-data file can stand in its folder: a plain file, or a symbolic link (relative, absolute,
// into another folder, a chain of them, one that dangles), for tests of writers that must replace the
// file at the end of the links and keep every link as it was.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestEnv.h"

namespace linklayouts {

namespace fs = std::filesystem;

// What a layout made under a root folder.
struct Layout {
    fs::path written;  // the name the writer is given: <root>/home/<name>
    fs::path real;     // the regular file that must end up holding the new content
    std::vector<std::pair<fs::path, fs::path>> links;  // every link made, with the text it holds
    bool hadContent = false;                           // whether `real` existed before the write
};

struct LayoutCase {
    const char* label;
    // Makes the layout under root for a file called name with the given old content.
    std::function<Layout(const fs::path& root, const std::string& name, const std::string& old)> make;
};

inline void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.label; }

inline fs::path MakeLink(Layout& layout, const fs::path& link, const fs::path& text) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(text, link);
    layout.links.emplace_back(link, text);
    return link;
}

inline void MakeFile(Layout& layout, const fs::path& file, const std::string& content) {
    testsupport::WriteFile(file, content);
    ::chmod(file.c_str(), 0640);  // not a default mode, so a test sees whether it is kept
    layout.real = file;
    layout.hadContent = true;
}

inline std::vector<LayoutCase> Layouts() {
    return {
        {"PlainFile",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             l.written = root / "home" / name;
             MakeFile(l, l.written, old);
             return l;
         }},
        {"MissingFile",
         [](const fs::path& root, const std::string& name, const std::string&) {
             Layout l;
             l.written = root / "home" / name;
             fs::create_directories(l.written.parent_path());
             l.real = l.written;
             return l;
         }},
        {"AbsoluteLinkInTheSameFolder",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "home" / (name + ".real"), old);
             l.written = MakeLink(l, root / "home" / name, l.real);
             return l;
         }},
        {"RelativeLinkInTheSameFolder",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "home" / (name + ".real"), old);
             l.written = MakeLink(l, root / "home" / name, name + ".real");
             return l;
         }},
        {"RelativeLinkIntoAnotherFolder",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "dotfiles" / name, old);
             l.written = MakeLink(l, root / "home" / name, fs::path("..") / "dotfiles" / name);
             return l;
         }},
        {"AbsoluteLinkIntoAnotherFolder",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "dotfiles" / name, old);
             l.written = MakeLink(l, root / "home" / name, l.real);
             return l;
         }},
        {"ChainOfRelativeAndAbsoluteLinks",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "repo" / "sub" / name, old);
             MakeLink(l, root / "repo" / "sub" / "second", name);
             MakeLink(l, root / "dotfiles" / "first", root / "repo" / "sub" / "second");
             l.written = MakeLink(l, root / "home" / name, fs::path("..") / "dotfiles" / "first");
             return l;
         }},
        {"DanglingLink",
         [](const fs::path& root, const std::string& name, const std::string&) {
             Layout l;
             fs::create_directories(root / "dotfiles");
             l.written = MakeLink(l, root / "home" / name, fs::path("..") / "dotfiles" / name);
             l.real = root / "dotfiles" / name;
             return l;
         }},
        // The link's ".." is taken in the folder the linked folder leads to, as the kernel takes it, not
        // by cutting the path's text.
        {"RelativeLinkUpFromALinkedFolder",
         [](const fs::path& root, const std::string& name, const std::string& old) {
             Layout l;
             MakeFile(l, root / "dotfiles" / "deep" / name, old);
             fs::create_directories(root / "dotfiles" / "deep" / "sub");
             MakeLink(l, root / "home" / "sub", fs::path("..") / "dotfiles" / "deep" / "sub");
             MakeLink(l, root / "dotfiles" / "deep" / "sub" / name, fs::path("..") / name);
             l.written = root / "home" / "sub" / name;
             return l;
         }},
    };
}

// Every name under root that a writer's temporary file would have.
inline std::vector<fs::path> Temporaries(const fs::path& root) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().find(".tmp-") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

}  // namespace linklayouts
