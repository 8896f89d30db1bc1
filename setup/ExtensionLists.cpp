/*
 * Writes one extension list into the current user's hive file. The key's backslash path is split
 * into names, and the key is found or created inside Modify. One dword 1 entry is built per
 * extension, and the key's entries are replaced only when they differ from the list built here.
 */
#include "setup/ExtensionLists.h"

#include <algorithm>

#include "platform/Registry.h"
#include "platform/RegistryFile.h"
#include "setup/TextSplit.h"

namespace setup {

namespace {

// Entries must match in count, order, kind, name and dword, and names compare with ==. The same
// extensions in another order therefore count as a different list, and the key is rewritten.
bool SameList(const std::vector<platform::RegEntry>& stored, const std::vector<platform::RegEntry>& wanted) {
    return std::equal(stored.begin(), stored.end(), wanted.begin(), wanted.end(),
                      [](const platform::RegEntry& a, const platform::RegEntry& b) {
                          return a.kind == b.kind && a.name == b.name && a.dword == b.dword;
                      });
}

}  // namespace

void RewriteListKey(const std::string& key, const std::vector<std::string>& extensions) {
    platform::HiveFile hive(platform::HivePath(platform::HKEY_CURRENT_USER),
                            platform::RootKeyName(platform::HKEY_CURRENT_USER));
    (void)hive.Current();
    const std::vector<std::string> path = SplitAt(key, '\\');
    hive.Modify([&](platform::RegHive& h) {
        bool created = false;
        platform::RegKeyNode& node = h.root.FindOrCreate(path, created);
        std::vector<platform::RegEntry> entries;
        for (const std::string& ext : extensions) {
            // An extension that SameName matches with one already taken is skipped, so the first
            // spelling stays; {".mkv", ".mkv"} gives one entry.
            if (std::any_of(entries.begin(), entries.end(),
                            [&](const platform::RegEntry& e) { return platform::SameName(e.name, ext); })) {
                continue;
            }
            platform::RegEntry entry;
            entry.kind = platform::RegEntry::Kind::Dword;
            entry.name = ext;
            entry.dword = 1;
            entries.push_back(std::move(entry));
        }
        // A key that already holds the list as written here stays as it is: the store is not rewritten
        // (and synced to disk) at every start for nothing.
        if (!created && SameList(node.entries, entries)) {
            // The lambda's result tells Modify whether anything changed; a newly created key
            // always counts as changed.
            return false;
        }
        // Every value the key held goes, including any that are not dwords.
        node.entries = std::move(entries);
        return true;
    });
}

}  // namespace setup
