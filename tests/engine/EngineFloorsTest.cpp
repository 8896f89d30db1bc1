// The engine's folders are floors, each built only on those below it: an include names a header of its
// own folder or of a lower one, and no units include each other in a circle. The check reads the source
// tree itself, so a new file or folder is checked without being listed anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

// Lowest first; engine/README.md gives the reasons.
const std::vector<std::string> kFloors = {"base", "load", "tools", "play"};

// Index of AFolder in kFloors, so a higher number is a higher floor ("tools" gives 2); -1 for any
// folder not listed.
int FloorOf(const std::string& AFolder) {
    const auto it = std::find(kFloors.begin(), kFloors.end(), AFolder);
    return it == kFloors.end() ? -1 : static_cast<int>(it - kFloors.begin());
}

// Where one unit includes another first.
struct TIncludeSite {
    std::string file;  // relative to the source root
    int line = 0;
};

// ScanFile fills this file by file; FindCycles then reads edges and appends circle faults.
// ScanEngine runs them in that order.
struct TEngineScan {
    int includes = 0;                 // engine includes seen
    std::set<std::string> folders;    // folders that hold sources
    std::vector<std::string> faults;  // "file:line: why"
    // Unit ("folder/Name", the .h/.cpp pair) to the units it includes.
    std::map<std::string, std::map<std::string, TIncludeSite>> edges;
};

// Only files with these extensions are scanned; any other file under engine/ is neither checked
// nor counted in folders.
bool IsSource(const fs::path& APath) {
    const std::string ext = APath.extension().string();
    return ext == ".h" || ext == ".cpp" || ext == ".c" || ext == ".hpp" || ext == ".inc";
}

// Drops only the last extension, so Name.h and Name.cpp form one unit: ("tools", "sub/X.h") gives
// "tools/sub/X".
std::string UnitOf(const std::string& AFolder, const std::string& APathInFolder) {
    return AFolder + "/" + fs::path(APathInFolder).replace_extension().generic_string();
}

void ScanFile(const fs::path& ARoot, const fs::path& AFile, TEngineScan& AScan) {
    const std::string rel = fs::relative(AFile, ARoot).generic_string();
    const fs::path inEngine = fs::relative(AFile, ARoot / "engine");
    const std::string folder = inEngine.begin()->generic_string();
    // A file directly in engine/ has a single path part below it. It gets a fault, and its lines
    // are never read.
    if (inEngine.begin() == std::prev(inEngine.end())) {
        AScan.faults.push_back(rel + ":1: a source directly in engine/ stands on no floor");
        return;
    }
    AScan.folders.insert(folder);
    const int floor = FloorOf(folder);
    // A file in an unknown folder is still read, but with floor -1 none of its includes can count
    // as pointing up.
    if (floor < 0) {
        AScan.faults.push_back(rel + ":1: folder engine/" + folder + "/ is not one of the engine's floors");
    }
    const std::string unit = UnitOf(folder, fs::relative(inEngine, folder).generic_string());
    // Makes every scanned unit a key of edges, even one that includes nothing, so FindCycles
    // starts from it.
    AScan.edges[unit];
    // Matches quotes or angle brackets. Group 1 is the folder under engine/ and group 2 is the
    // rest of the path. An include of a header directly in engine/ has no folder part, so it does
    // not match and is not counted.
    static const std::regex kInclude(R"(^\s*#\s*include\s*["<]engine/([^/">]+)/([^">]+)[">])");
    std::ifstream in(AFile);
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        std::smatch match;
        if (!std::regex_search(text, match, kInclude)) {
            continue;
        }
        ++AScan.includes;
        const std::string target = match[1];
        const int targetFloor = FloorOf(target);
        const std::string where = rel + ":" + std::to_string(line) + ": ";
        if (targetFloor < 0) {
            AScan.faults.push_back(where + "includes engine/" + target + "/, which is not a floor");
        } else if (floor >= 0 && targetFloor > floor) {
            AScan.faults.push_back(where + "engine/" + folder + "/ includes engine/" + target + "/" +
                                   std::string(match[2]) + ", a higher floor");
        }
        const std::string targetUnit = UnitOf(target, match[2]);
        // A file including its own unit's header, such as Name.cpp including Name.h, adds no edge.
        // emplace keeps the first site where a unit includes a given target.
        if (targetUnit != unit) {
            AScan.edges[unit].emplace(targetUnit, TIncludeSite{rel, line});
        }
    }
}

// Every circle of includes between units, each named once by the units it passes and where each unit
// includes the next.
void FindCycles(TEngineScan& AScan) {
    // Depth-first search: an edge to a unit still on the path closes a circle, which is reported
    // from that unit's place in the path.
    std::map<std::string, int> state;  // 1 on the current path, 2 done
    std::vector<std::string> path;
    std::function<void(const std::string&)> visit = [&](const std::string& AUnit) {
        state[AUnit] = 1;
        path.push_back(AUnit);
        for (const auto& [next, site] : AScan.edges[AUnit]) {
            if (state[next] == 1) {
                std::string text = "units include each other in a circle:";
                const auto start = std::find(path.begin(), path.end(), next);
                for (auto it = start; it != path.end(); ++it) {
                    // The last unit on the path leads back to next, which closes the circle.
                    const std::string& to = std::next(it) == path.end() ? next : *std::next(it);
                    const TIncludeSite& at = AScan.edges[*it].at(to);
                    text += " " + *it + " -> " + to + " (" + at.file + ":" + std::to_string(at.line) + ");";
                }
                AScan.faults.push_back(text);
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[AUnit] = 2;
    };
    // Units are copied out first because visit may add keys to edges for targets that no scanned
    // file belongs to. Search starts follow the map's order, by name.
    std::vector<std::string> units;
    for (const auto& [unit, targets] : AScan.edges) {
        units.push_back(unit);
    }
    for (const std::string& unit : units) {
        if (state[unit] == 0) {
            visit(unit);
        }
    }
}

TEngineScan ScanEngine(const fs::path& ARoot) {
    TEngineScan scan;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(ARoot / "engine")) {
        if (entry.is_regular_file() && IsSource(entry.path())) {
            files.push_back(entry.path());
        }
    }
    // Sorted paths give the faults in path order, which the expected list below follows; circles
    // come after all file faults.
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        ScanFile(ARoot, file, scan);
    }
    FindCycles(scan);
    return scan;
}

std::string Joined(const std::vector<std::string>& ALines) {
    std::string text;
    for (const std::string& line : ALines) {
        text += line + "\n";
    }
    return text;
}

TEST(EngineFloors, EveryIncludeOfTheEnginePointsDownOrSidewaysWithoutACircle) {
    const TEngineScan scan = ScanEngine(STREVIO_SOURCE_DIR);
    // Every floor must hold sources, and no other folder may.
    EXPECT_EQ(scan.folders, std::set<std::string>(kFloors.begin(), kFloors.end()));
    EXPECT_GT(scan.includes, 100);  // the tree was read, not missed
    EXPECT_TRUE(scan.faults.empty()) << Joined(scan.faults);
}

// Trees written here, to show what the check finds.
class EngineFloorsCheck : public ::testing::Test {
protected:
    void Write(const std::string& APath, const std::string& AText) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the scan reads it.
        fs::create_directories((dir_.Path() / APath).parent_path());
        std::ofstream(dir_.Path() / APath) << AText;
    }

    testsupport::TempDir dir_;
    // dir_ is declared before root_, so it is constructed first, as binding root_ requires.
    const fs::path& root_ = dir_.Path();
};

// One fault of each kind, each named by file and line.
TEST_F(EngineFloorsCheck, FindsEachFaultByFileAndLine) {
    Write("engine/base/Ground.h", "#pragma once\n");
    Write("engine/base/Ground.cpp",
          "#include \"engine/base/Ground.h\"\n\n#include \"engine/load/Loader.h\"\n");
    Write("engine/load/Loader.h", "#pragma once\n#include <engine/tools/Two.h>\n");
    Write("engine/tools/One.h", "#pragma once\n#include \"engine/tools/Two.h\"\n");
    Write("engine/tools/Two.h", "#pragma once\n");
    Write("engine/tools/Two.cpp", "#include \"engine/tools/Two.h\"\n#include \"engine/tools/One.h\"\n");
    Write("engine/extra/Loose.h", "#pragma once\n");
    // The second include points down from play to tools and is no fault.
    Write("engine/play/Top.cpp", "#include \"engine/extra/Loose.h\"\n#include \"engine/tools/One.h\"\n");
    Write("engine/Stray.cpp", "\n");

    const TEngineScan scan = ScanEngine(root_);
    const std::vector<std::string> expected = {
        "engine/Stray.cpp:1: a source directly in engine/ stands on no floor",
        "engine/base/Ground.cpp:3: engine/base/ includes engine/load/Loader.h, a higher floor",
        "engine/extra/Loose.h:1: folder engine/extra/ is not one of the engine's floors",
        "engine/load/Loader.h:2: engine/load/ includes engine/tools/Two.h, a higher floor",
        "engine/play/Top.cpp:1: includes engine/extra/, which is not a floor",
        "units include each other in a circle: tools/Two -> tools/One (engine/tools/Two.cpp:2); tools/One -> "
        "tools/Two (engine/tools/One.h:2);",
    };
    // The circle is named from tools/Two because the search visits units by name. base/Ground
    // leads through load/Loader to tools/Two, then to tools/One, whose include of tools/Two closes
    // the circle.
    EXPECT_EQ(scan.faults, expected) << Joined(scan.faults);
}

TEST_F(EngineFloorsCheck, AnOrderedTreeHasNoFault) {
    Write("engine/base/Ground.h", "#pragma once\n");
    Write("engine/load/Loader.h", "#pragma once\n#include \"engine/base/Ground.h\"\n");
    Write("engine/load/Loader.cpp", "#include \"engine/load/Loader.h\"\n#include \"engine/load/Bound.h\"\n");
    Write("engine/load/Bound.h", "#pragma once\n#include \"engine/base/Ground.h\"\n");
    Write("engine/play/Top.cpp", "#include \"engine/load/Loader.h\"\n#include \"engine/base/Ground.h\"\n");

    const TEngineScan scan = ScanEngine(root_);
    // Six engine includes: one each in Loader.h and Bound.h, two each in Loader.cpp and Top.cpp.
    // Loader.cpp's include of Loader.h counts but adds no edge.
    EXPECT_EQ(scan.includes, 6);
    EXPECT_TRUE(scan.faults.empty()) << Joined(scan.faults);
}

}  // namespace
