#include "engine/play/PlayerSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/play/FFPlay.h"
#include "engine/play/FFPlayPipeline.h"
#include "engine/play/VideoState.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/support/Fixtures.h"

namespace {

using testsupport::Clip;
using testsupport::MakeClip;

// A value of a setting's type other than the given one.
template <typename T>
T Other(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return !value;
    } else if constexpr (std::is_enum_v<T>) {
        return static_cast<T>(static_cast<std::underlying_type_t<T>>(value) + 1);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return value + "null";
    } else {
        return static_cast<T>(value + 1);
    }
}

// A table of the player's form, as a maintainer adds to it: each setting is one line, and the same pieces
// as the player's own record make the fields, the file's copy, the accessors and the put-backs.
// clang-format off: the table is aligned by hand, and `default -1` is no subtraction.
#define TEST_SETTINGS(X)                                                                                    \
    X(kind Live, putBack Keep, type int, field answer, default 42, property Answer)                         \
    X(kind Live, putBack AtEndUnlessOpen, type std::string, field label, default "none", property Label)    \
    X(kind Open, putBack AtEnd, type int, field tries, default 3, property Tries)                            \
    X(kind File, putBack Keep, type double, field gain, default 0.5, property Gain)                         \
    X(kind File, putBack AtEnd, type int, field wantedTrack, default -1, property WantedTrack)
// clang-format on

struct TTestFileSettings {
    TEST_SETTINGS(STREVIO_FILE_SETTING_FIELD)
};

struct TTestSettings {
    TEST_SETTINGS(STREVIO_SETTING_FIELD)
    TTestFileSettings ForFile() const {
        TTestFileSettings file;
        TEST_SETTINGS(STREVIO_COPY_FOR_FILE)
        return file;
    }
    void EndPlayback(bool forOpen) { TEST_SETTINGS(STREVIO_PUT_BACK_SETTING) }
};

class TTestOwner {
public:
    TEST_SETTINGS(STREVIO_SETTING_ACCESSORS)
    TTestSettings& Record() { return settings_; }

private:
    TTestSettings settings_;
};

template <typename TFile>
constexpr bool kHasAnswer = requires(TFile file) {
    file.answer;
};
template <typename TFile>
constexpr bool kHasTries = requires(TFile file) {
    file.tries;
};

// Shared where a thread besides the owner's reads or writes it; a File setting enters the file's copy,
// plain; Live and Open settings do not.
static_assert(std::is_same_v<decltype(TTestSettings::answer), std::atomic<int>>);
static_assert(std::is_same_v<decltype(TTestSettings::label), TSharedText>);
static_assert(std::is_same_v<decltype(TTestSettings::tries), std::atomic<int>>);
static_assert(std::is_same_v<decltype(TTestSettings::gain), double>);
static_assert(std::is_same_v<decltype(TTestSettings::wantedTrack), std::atomic<int>>);
static_assert(std::is_same_v<decltype(TTestFileSettings::gain), double>);
static_assert(std::is_same_v<decltype(TTestFileSettings::wantedTrack), int>);
static_assert(!kHasAnswer<TTestFileSettings> && !kHasTries<TTestFileSettings>);
// The player's own: the live hooks stay out of the file's copy, the disable switches enter it.
static_assert(std::is_same_v<decltype(TPlayerSettings::videoFilters), TSharedText>);
static_assert(std::is_same_v<decltype(TPlayerSettings::disableAudio), bool>);
static_assert(std::is_same_v<decltype(TPlayerSettings::wantedAudioStream), std::atomic<int>>);
static_assert(std::is_same_v<decltype(TPlayerSettings::seekByBytes), std::atomic<int>>);
static_assert(std::is_same_v<decltype(TFileSettings::wantedAudioStream), int>);

TEST(PlayerSettingsTableTest, ANewSettingIsOneLineOfTheTable) {
    TTestOwner owner;
    EXPECT_EQ(owner.Answer(), 42);
    EXPECT_EQ(owner.Label(), "none");
    EXPECT_EQ(owner.Tries(), 3);
    EXPECT_EQ(owner.Gain(), 0.5);
    EXPECT_EQ(owner.WantedTrack(), -1);

    owner.SetAnswer(7);
    owner.SetLabel("mine");
    owner.SetTries(5);
    owner.SetGain(2.0);
    owner.SetWantedTrack(1);
    EXPECT_EQ(owner.Answer(), 7);
    EXPECT_EQ(owner.Label(), "mine");
    EXPECT_EQ(owner.Tries(), 5);
    const TTestFileSettings file = owner.Record().ForFile();
    EXPECT_EQ(file.gain, 2.0);
    EXPECT_EQ(file.wantedTrack, 1);

    // The stop that an open makes puts back only what goes back at every end.
    owner.Record().EndPlayback(true);
    EXPECT_EQ(owner.Answer(), 7);
    EXPECT_EQ(owner.Label(), "mine");
    EXPECT_EQ(owner.Tries(), 3);
    EXPECT_EQ(owner.Gain(), 2.0);
    EXPECT_EQ(owner.WantedTrack(), -1);
    owner.SetTries(5);
    owner.Record().EndPlayback(false);
    EXPECT_EQ(owner.Answer(), 7);
    EXPECT_EQ(owner.Label(), "none");
    EXPECT_EQ(owner.Tries(), 3);
    EXPECT_EQ(owner.Gain(), 2.0);
}

// Every line of the player's table: its getter reads its default, its setter reaches its getter.
TEST(PlayerSettingsTableTest, EveryPlayerSettingStartsAtItsDefaultAndKeepsWhatIsSet) {
    TFFPlayer player;
#define EXPECT_DEFAULT_THEN_SET(kind, putBack, type, field, byDefault, property)                          \
    EXPECT_EQ(player.STREVIO_COLUMN(property)(),                                                          \
              static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault)))                               \
        << #property;                                                                                     \
    player.STREVIO_SETTER(property)(Other(static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault)))); \
    EXPECT_EQ(player.STREVIO_COLUMN(property)(),                                                          \
              Other(static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault))))                        \
        << #property << " set";
    STREVIO_PLAYER_SETTINGS(EXPECT_DEFAULT_THEN_SET)
#undef EXPECT_DEFAULT_THEN_SET
}

// Every line's put-back, through the player's record: the stop an open makes puts back the wanted streams
// and seek_by_bytes; any other end the play-time limit, its repeat and the flip too; the rest stay.
TEST(PlayerSettingsTableTest, APlaybackEndPutsBackWhatEachLineSays) {
    for (const bool forOpen : {true, false}) {
        TPlayerSettings settings;
#define SET_OTHER(kind, putBack, type, field, byDefault, property) \
    WriteSetting(settings.STREVIO_COLUMN(field),                   \
                 Other(static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault))));
        STREVIO_PLAYER_SETTINGS(SET_OTHER)
#undef SET_OTHER
        settings.EndPlayback(forOpen);
#define EXPECT_PUT_BACK(kind, putBack, type, field, byDefault, property)                              \
    {                                                                                                 \
        const TPutBack rule = TPutBack::STREVIO_COLUMN(putBack);                                      \
        const bool back = rule == TPutBack::AtEnd || (rule == TPutBack::AtEndUnlessOpen && !forOpen); \
        const auto initial = static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault));            \
        EXPECT_EQ(ReadSetting(settings.STREVIO_COLUMN(field)), back ? initial : Other(initial))       \
            << #field << (forOpen ? " after the stop of an open" : " after an end");                  \
    }
        STREVIO_PLAYER_SETTINGS(EXPECT_PUT_BACK)
#undef EXPECT_PUT_BACK
    }
    TPlayerSettings settings;
    settings.playTime = 5000000;
    settings.EndPlayback(false);
    EXPECT_EQ(settings.playTime.load(), AV_NOPTS_VALUE);
}

using PlayerSettingsPlayTest = playertest::ReportingPlayerTest;

// A File setting, as a case: its setter given another value than its default, and whether a file's copy
// holds its default or that other value.
struct FileSettingCase {
    const char* name;
    TPutBack putBack;
    std::function<void(TFFPlayer&)> change;
    std::function<bool(const TFileSettings&)> holdsDefault;
    std::function<bool(const TFileSettings&)> holdsOther;
};

std::vector<FileSettingCase> FileSettingCases() {
    std::vector<FileSettingCase> cases;
#define FILE_SETTING_CASE(kind, putBack, type, field, byDefault, property)                              \
    STREVIO_FOR_FILE(kind, {                                                                            \
        using T = STREVIO_COLUMN(type);                                                                 \
        cases.push_back(                                                                                \
            {#property, TPutBack::STREVIO_COLUMN(putBack),                                              \
             [](TFFPlayer& player) {                                                                    \
                 player.STREVIO_SETTER(property)(Other(static_cast<T>(STREVIO_COLUMN(byDefault))));     \
             },                                                                                         \
             [](const TFileSettings& file) {                                                            \
                 return file.STREVIO_COLUMN(field) == static_cast<T>(STREVIO_COLUMN(byDefault));        \
             },                                                                                         \
             [](const TFileSettings& file) {                                                            \
                 return file.STREVIO_COLUMN(field) == Other(static_cast<T>(STREVIO_COLUMN(byDefault))); \
             }});                                                                                       \
    })
    STREVIO_PLAYER_SETTINGS(FILE_SETTING_CASE)
#undef FILE_SETTING_CASE
    return cases;
}

void RestoreFileSettings(TFFPlayer& player) {
#define RESTORE_FILE_SETTING(kind, putBack, type, field, byDefault, property) \
    STREVIO_FOR_FILE(kind, player.STREVIO_SETTER(property)(                   \
                               static_cast<STREVIO_COLUMN(type)>(STREVIO_COLUMN(byDefault)));)
    STREVIO_PLAYER_SETTINGS(RESTORE_FILE_SETTING)
#undef RESTORE_FILE_SETTING
}

// Each File line changed while a file plays: the playing file keeps what it opened with, the next open
// takes the change (or the default, for a line that the stop between puts back).
TEST_F(PlayerSettingsPlayTest, AFileSettingChangedDuringPlaybackReachesOnlyTheNextOpen) {
    const std::string clip = MakeClip(Clip::VideoAudio).string();
    const std::vector<FileSettingCase> cases = FileSettingCases();
    ASSERT_FALSE(cases.empty());
    for (const FileSettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(player->Open(clip, nullptr, true)) << player->LastErrMsg();
        const TVideoState* playing = Pipeline(*player).VideoState();
        ASSERT_NE(playing, nullptr);
        ASSERT_TRUE(c.holdsDefault(playing->settings));
        c.change(*player);
        EXPECT_TRUE(c.holdsDefault(playing->settings));
        player->Stop();
        ASSERT_TRUE(player->Open(clip, nullptr, true)) << player->LastErrMsg();
        const TVideoState* next = Pipeline(*player).VideoState();
        ASSERT_NE(next, nullptr);
        EXPECT_TRUE(c.putBack == TPutBack::Keep ? c.holdsOther(next->settings)
                                                : c.holdsDefault(next->settings));
        player->Stop();
        RestoreFileSettings(*player);
    }
}

// The Open lines that stream_open copies into the file's record: a change while the file plays stays out.
TEST_F(PlayerSettingsPlayTest, AnOpenSettingChangedDuringPlaybackStaysOutOfTheOpenFile) {
    ASSERT_TRUE(player->Open(MakeClip(Clip::VideoAudio).string(), nullptr, true)) << player->LastErrMsg();
    const TVideoState* playing = Pipeline(*player).VideoState();
    ASSERT_NE(playing, nullptr);
    const int infiniteBuffer = playing->infinite_buffer;
    const int seekByBytes = playing->seek_by_bytes;
    player->SetInfiniteBuffer(Other(infiniteBuffer));
    player->SetSeekByBytes(Other(seekByBytes));
    EXPECT_EQ(playing->infinite_buffer.load(), infiniteBuffer);
    EXPECT_EQ(playing->seek_by_bytes, seekByBytes);
}

// A Live line changed while a file plays acts on that file: the picture hook, off when the file opened,
// is called once it is switched on.
TEST_F(PlayerSettingsPlayTest, ALiveSettingChangedDuringPlaybackActsOnTheOpenFile) {
    std::atomic<int> hooked{0};
    player->OnVideoHook = [&hooked](TObject*, TObject*, const int64_t&, bool& update) {
        update = false;
        ++hooked;
    };
    ASSERT_TRUE(player->Open(MakeClip(Clip::LongVideo).string())) << player->LastErrMsg();
    ASSERT_TRUE(playertest::WaitForReport(*player, "three position reports",
                                          [this] { return reports.Positions().size() >= 3; }));
    EXPECT_EQ(hooked.load(), 0);
    player->SetVideoHook(true);
    EXPECT_TRUE(playertest::WaitForReport(*player, "a picture hook call after SetVideoHook(true)",
                                          [&hooked] { return hooked.load() > 0; }));
}

}  // namespace
