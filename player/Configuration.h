// The player's settings: the preferences kept in the user's registry store, and the personal counters
// kept in the data file "Strevio.dat".
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "setup/ExtensionLists.h"
#include "winutils/ConfigurationBase.h"

namespace setup {
class MimeDatabase;
}

namespace player {

inline constexpr const char* kPreferencesKey = "Software\\Korvanta\\Strevio\\Preferences";

// The player's own preferences, one line each, in the order in which they are read and written. The line
// makes the field of the record (Preferences), its value in the store and its place in a load and a save;
// to add a preference, add its line (and, where it shows, its control). Each column is written after its
// name:
//   key      the value's name under kPreferencesKey; stored files rely on it, so it never changes.
//   type     bool (stored as a dword 0 or 1, read as true when not 0) or int32_t (stored as a dword).
//   field    the record's field.
//   default  the value until the store gives one.
//   shows    where the user sees and changes it: Nowhere (the program keeps it itself), MainWindow (the
//            bar's controls) or Settings (a check box of the Settings dialog, named Check<field>).
// clang-format off: the table is aligned by hand.
#define STREVIO_PREFERENCES(X)                                                                               \
    X(key "FirstRun",          type bool,    field FirstRun,          default true,  shows Nowhere)          \
    X(key "CheckForUpdates",   type bool,    field CheckForUpdates,   default true,  shows Settings)         \
    X(key "Volume",            type int32_t, field Volume,            default 127,   shows MainWindow)       \
    X(key "Mute",              type bool,    field Mute,              default false, shows MainWindow)       \
    X(key "ResizeToVideoSize", type bool,    field ResizeToVideoSize, default true,  shows Settings)         \
    X(key "UseDirectDraw",     type bool,    field UseDirectDraw,     default true,  shows Settings)
// clang-format on

// A column of a line without its name: STREVIO_PREFERENCE_COLUMN(field Mute) is Mute.
#define STREVIO_PREFERENCE_COLUMN(column) STREVIO_PREFERENCE_COLUMN_##column
#define STREVIO_PREFERENCE_COLUMN_key
#define STREVIO_PREFERENCE_COLUMN_type
#define STREVIO_PREFERENCE_COLUMN_field
#define STREVIO_PREFERENCE_COLUMN_default
#define STREVIO_PREFERENCE_COLUMN_shows
// A name as text, once its column's name is off.
#define STREVIO_PREFERENCE_TEXT(name) STREVIO_PREFERENCE_TEXT_OF(name)
#define STREVIO_PREFERENCE_TEXT_OF(name) #name

// Where a preference shows (above).
enum class PreferenceShown { Nowhere, MainWindow, Settings };

// The preferences record: the shared head, then the player's own choices, one field per line of the table.
struct Preferences : winutils::PreferencesHead {
#define STREVIO_PREFERENCE_FIELD(key, type, field, byDefault, shows) \
    STREVIO_PREFERENCE_COLUMN(type) STREVIO_PREFERENCE_COLUMN(field) = STREVIO_PREFERENCE_COLUMN(byDefault);
    STREVIO_PREFERENCES(STREVIO_PREFERENCE_FIELD)
#undef STREVIO_PREFERENCE_FIELD
};

// A value as the store holds it (a dword), and back.
constexpr int32_t StoredPreference(bool value) {
    return value ? 1 : 0;
}
constexpr int32_t StoredPreference(int32_t value) {
    return value;
}
template <typename T>
constexpr T PreferenceFromStore(int32_t stored) {
    if constexpr (std::is_same_v<T, bool>) {
        return stored != 0;
    } else {
        return static_cast<T>(stored);
    }
}

// A line of the table as the code that loads, saves and shows the preferences walks it.
struct PreferenceLine {
    const char* key;
    const char* field;
    PreferenceShown shows;
    int32_t (*stored)(const Preferences&);            // the field's value as the store holds it
    void (*setFromStore)(Preferences&, int32_t);  // the field set from a stored value
};

inline constexpr PreferenceLine kPreferenceLines[] = {
#define STREVIO_PREFERENCE_LINE(key, type, field, byDefault, shows)                                       \
    PreferenceLine{                                                                                       \
        STREVIO_PREFERENCE_COLUMN(key), STREVIO_PREFERENCE_TEXT(STREVIO_PREFERENCE_COLUMN(field)),        \
        PreferenceShown::STREVIO_PREFERENCE_COLUMN(shows),                                                \
        [](const Preferences& p) { return StoredPreference(p.STREVIO_PREFERENCE_COLUMN(field)); },        \
        [](Preferences& p, int32_t stored) {                                                              \
            p.STREVIO_PREFERENCE_COLUMN(field) = PreferenceFromStore<STREVIO_PREFERENCE_COLUMN(type)>(stored); \
        }},
    STREVIO_PREFERENCES(STREVIO_PREFERENCE_LINE)
#undef STREVIO_PREFERENCE_LINE
};
inline constexpr int kPreferenceCount = static_cast<int>(std::size(kPreferenceLines));
inline constexpr int kNoticeCount = 10;

// The extension lists, each a key under the preferences holding one dword 1 named by each extension.
using setup::kAssociatedKey;
using setup::kCanAssociateKey;
using setup::kNotAssociatedKey;
// The program that applies the wished associations, in the player's folder.
inline constexpr const char* kAssociationSetterName = "StrevioSetupFileAssociations";

// A file type the player can be associated with: ".MP4", whether it may be, and what the user is shown.
struct KnownExtension {
    std::string Extension;
    bool canAssociate = true;
    std::string description;
};

// Texts kept in case-insensitive order, each at most once.
class SortedStringList {
public:
    // Inserts the text at its place; false when it was there already.
    bool Add(const std::string& text);
    // The index of the text, or -1.
    int IndexOf(const std::string& text) const;
    void Delete(int index);
    void Clear() { items_.clear(); }
    int Count() const { return static_cast<int>(items_.size()); }
    const std::string& operator[](int index) const { return items_[static_cast<size_t>(index)]; }
    const std::vector<std::string>& Items() const { return items_; }

private:
    std::vector<std::string> items_;
};

class Configuration : public winutils::ConfigurationBase {
public:
    // programFolder stands in for the program's own folder, where the data file and the association setter
    // are looked for (tests).
    explicit Configuration(std::optional<std::filesystem::path> programFolder = std::nullopt);
    ~Configuration() override;

    // Reads the preferences of the table from the registry store. A value of the wrong type ends the reading there
    // (logged); the values read before it keep their new values. False when the store could not be read
    // (a missing store is read as empty). The first run's association lists are built with it, or with
    // firstRunAssociationsLater only by FinishFirstRunAssociations.
    bool LoadPreferences(bool firstRunAssociationsLater = false);
    // Writes the preferences of the table. A value that is stored but could not be read is left as it is unless
    // the program changed it since, so defaults never replace what the user had stored. Keys that were in
    // the store at the last load or save and are gone now were removed by an uninstall meanwhile: they are
    // not written again. False when the registry store failed.
    bool SavePreferences();
    // The first failure to store the preferences or the lists in this run, in words for the user naming
    // what failed and where; given once, nothing after that (and nothing while all is stored).
    std::optional<std::string> TakeSaveFailureToReport();
    // Removes the player's keys; false when the registry store failed.
    bool DeletePreferenceKeys();

    void AddKnownExtension(const std::string& extension, bool canAssociate, const std::string& description);
    const std::vector<KnownExtension>& KnownExtensions() const { return knownExtensions_; }
    // Each rewrites its key from its source: every value removed, then one per extension. False when the
    // key could not be written. A hive that cannot be read is left as it is.
    bool SaveCanAssociateToFileTypes();
    bool SaveAssociatedFileTypes();
    // Writes only when the list is not empty.
    bool SaveNotAssociatedFileTypes();
    // Reads the wished associations; on the first run with none, builds them from the table without the
    // extensions that other programs own, and stores both lists (now, or with firstRunLater only when
    // FinishFirstRunAssociations is called).
    void LoadAssociatedFileTypes(bool firstRunLater = false);
    // The first run's lists, when a load put them off: the MIME database is read and the lists are
    // stored here. Nothing when none is due.
    void FinishFirstRunAssociations();
    // Removes the extension (upper-cased) from the wished associations; true when it was there.
    bool RemoveAssociated(const std::string& extension);
    // True when the extension's file type belongs to another program.
    bool CheckAssociationUsedByOther(const std::string& extension);
    bool CheckAssociationUsedByOther(const std::string& extension, const setup::MimeDatabase& database);
    // Runs the association setter and waits for it; true only when it ran and the list it left names
    // exactly the wishes held before. The list it left becomes the current list.
    bool SetFileAssociations();
    // Where the association setter is looked for.
    std::string AssociationSetterPath() const;

    // The data file's path; empty when it could not be worked out.
    std::string getDataFile();
    // Reads the counters; lines that are missing leave their counters unchanged.
    void LoadPersonalConfigFile();
    // Replaces the data file with the current counters (never half written). A file that exists but was
    // not read (no load yet, or the load failed) is left alone.
    void SavePersonalConfigFile();

    player::Preferences Preferences;

    // The personal counters.
    int32_t show_donate = 1;
    int32_t code_x = 0;
    std::array<int32_t, kNoticeCount> show_info{1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

    // Extensions the user wants the player associated with, and those other programs owned at first run.
    SortedStringList AssociatedFileTypes;
    SortedStringList NotAssociatedFileTypes;
    // Set by the first run: the Settings dialog then runs the association setter even without a change.
    bool associationsPending = false;

private:
    enum class Stored { Unknown, Absent, Read };

    int32_t PreferenceValue(int index) const;
    void SetPreference(int index, int32_t value);
    bool MayWritePreference(int index) const;
    bool RewriteListKey(const char* key, const std::vector<std::string>& extensions);
    // The associated-types list as the store holds it, without the first-run rule; raises when the store
    // cannot be read.
    void ReadAssociatedFileTypes();
    void NoteSaveFailure(const std::string& what);
    void InitPaths();
    void BuildKnownExtensions();
    std::filesystem::path ProgramFolder() const;

    std::optional<std::filesystem::path> programFolder_;
    // What the store held for each preference at the last load or save, and the value then in memory.
    std::array<Stored, kPreferenceCount> stored_{};
    std::array<int32_t, kPreferenceCount> valueAtLoad_{};
    bool dataFileRead_ = false;  // the counters stand for what the data file holds
    std::vector<KnownExtension> knownExtensions_;
    // The wished associations stand for what the store holds (loaded, or set up by the program), so
    // saving them cannot replace a list that was never read.
    bool associationsKnown_ = false;
    // A load found the first run's lists to build and put them off.
    bool firstRunAssociationsDue_ = false;
    // The product's preferences key was in the store at the last load, or was written since.
    bool keyInStore_ = false;
    std::string saveFailure_;  // the first store failure, empty while all was stored
    bool saveFailureReported_ = false;
};

// The program's one Configuration, set while the program runs.
extern Configuration* gConfig;

}  // namespace player
