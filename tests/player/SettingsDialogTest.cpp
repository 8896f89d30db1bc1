// The Settings dialog: what it shows from the configuration, what OK stores, and when OK runs the
// association setter.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Registry.h"
#include "platform/qt/MessageBox.h"
#include "player/Configuration.h"
#include "player/FormSettingsSrc.h"
#include "tests/player/ScratchDesktop.h"
#include "tests/player/SetterFolder.h"
#include "tests/support/TestEnv.h"

namespace {

using player::TFormSettings;

// The whole warning the dialog shows when the setter leaves some ticked types without effect;
// tests compare a box's text with it exactly, or check that a box does not contain it.
constexpr const char* kSetterFailed =
    "Changing the file association for some of the selected file types failed. Those that failed have been "
    "de-selected in the list.";

// Reads one integer from the preferences key. A failed open is recorded by EXPECT_TRUE, but the
// read still happens, so the test goes on and reports the value as well.
int32_t Stored(const std::string& name) {
    platform::TRegistry reg;
    EXPECT_TRUE(reg.OpenKeyReadOnly(player::kPreferencesKey));
    return reg.ReadInteger(name);
}

// The stored wish list is the set of value names under the associations key. When that key cannot
// be opened, the result is an empty list, so a store that was never written reads the same as one
// that names no type.
std::vector<std::string> StoredWishes() {
    platform::TRegistry reg;
    return reg.OpenKeyReadOnly(player::kAssociatedKey) ? reg.GetValueNames() : std::vector<std::string>{};
}

class SettingsDialogTest : public ::testing::Test {
protected:
    // A later start: the list is stored and nothing is pending, unless firstRun.
    void Start(bool firstRun) {
        // A later start writes FirstRun=0 and stores .MP4 and .AVI as wishes. A first start writes
        // nothing, so the configuration loads as a first run and leaves associations pending (see
        // AfterTheFirstStartEveryOkRunsTheSetter).
        if (!firstRun) {
            platform::TRegistry reg;
            ASSERT_TRUE(reg.OpenKey(player::kPreferencesKey, true));
            reg.WriteInteger("FirstRun", 0);
            ASSERT_TRUE(reg.OpenKey("\\" + std::string(player::kAssociatedKey), true));
            reg.WriteInteger(".MP4", 1);
            reg.WriteInteger(".AVI", 1);
        }
        // Loads only after the store is seeded and before the dialog is shown, so the dialog shows
        // the values written above.
        config_.LoadPreferences();
        dialog_.show();
    }
    // Matches the extension followed by a space at the start of the item text. ".AU" finds ".AU
    // - Sun…", but ".AIF" would not find ".AIFF - …". Returns nullptr when no item matches, and
    // callers use the result without checking.
    QListWidgetItem* Item(const std::string& ext) {
        for (int i = 0; i < dialog_.CheckListBoxFileTypes->count(); ++i) {
            QListWidgetItem* item = dialog_.CheckListBoxFileTypes->item(i);
            if (item->text().startsWith(QString::fromStdString(ext + " "))) {
                return item;
            }
        }
        return nullptr;
    }
    // Each run recorded by the setter begins with an "args=" line, so this counts how many times
    // OK started the setter.
    size_t SetterRuns() const { return setter_.Runs().size(); }

    // The order of the members matters. desktop_ sets the XDG variables before config_ and dialog_
    // are built. setter_ must exist before config_, which takes its folder. boxes_ must exist
    // before hook_, which captures it.
    playertest::ScratchDesktop desktop_;
    playertest::SetterFolder setter_;
    player::Configuration config_{setter_.path()};
    TFormSettings dialog_{config_};
    std::vector<platform::MessageBoxRequest> boxes_;
    // Records every message box and answers Ok at once, so no modal box blocks a test, and tests
    // can count and read what was shown.
    platform::ScopedMessageBoxHook hook_{[this](const platform::MessageBoxRequest& request) {
        boxes_.push_back(request);
        return platform::TMessageResult::Ok;
    }};
};

TEST_F(SettingsDialogTest, LooksAsDesignedAndListsEveryKnownType) {
    Start(false);
    EXPECT_EQ(dialog_.windowTitle(), "Settings");
    EXPECT_EQ(dialog_.height(), 450);
    // geometry().bottom() is the last pixel row inside the button, so adding one gives its bottom
    // edge, which must sit 8 pixels above the dialog's 450-pixel height.
    EXPECT_EQ(dialog_.ButtonOK->geometry().bottom() + 1, 450 - 8);
    EXPECT_EQ(dialog_.ButtonOK->text(), "OK");
    EXPECT_EQ(dialog_.sPageControl1->tabText(0), " Associations ");
    EXPECT_EQ(dialog_.sPageControl1->tabText(1), "  Miscellaneous ");
    EXPECT_EQ(dialog_.sPageControl1->currentWidget(), dialog_.TabSheetAssociations);
    EXPECT_EQ(dialog_.CheckUseDirectDraw->text(),
              " Use DirectDraw instead of GDI when available (improves picture quality)");
    ASSERT_EQ(dialog_.CheckListBoxFileTypes->count(), 87);
    struct Case {
        int row;
        const char* text;
    };
    // Rows are checked by index, so the list order is fixed. Extensions are padded to a common
    // width, and a longer one such as ".IRCAM" gets a single space.
    const Case cases[] = {
        {13, ".AU   - Sun Microsystems Audio File"},
        {42, ".MP4  - Video file that uses MPEG-4 compression"},
        {7, ".AIFF - Audio Interchange File Format Audio File"},
        {31, ".IRCAM - Berkeley/IRCAM/CARL Audio File"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dialog_.CheckListBoxFileTypes->item(c.row)->text().toStdString(), c.text);
    }
    // Ticked only because Start(false) stored these two wishes; .MKV was never stored.
    EXPECT_EQ(Item(".MP4")->checkState(), Qt::Checked);
    EXPECT_EQ(Item(".AVI")->checkState(), Qt::Checked);
    EXPECT_EQ(Item(".MKV")->checkState(), Qt::Unchecked);
    EXPECT_TRUE(dialog_.CheckListBoxFileTypes->isEnabled());
    EXPECT_TRUE(dialog_.MemoAdminNeeded2->isHidden());
}

// UseDirectDraw reading 1 from the store shows that OK writes the preferences even when nothing
// was changed.
TEST_F(SettingsDialogTest, OkWithoutChangesSavesAndClosesWithoutTheSetter) {
    Start(false);
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Accepted);
    EXPECT_EQ(SetterRuns(), 0u);
    EXPECT_EQ(Stored("UseDirectDraw"), 1);
}

// A store that cannot be written (its folder lies below a plain file): OK says once what failed and
// where, closes, and runs no setter, which could only fail for the same reason.
TEST_F(SettingsDialogTest, OkWithAStoreThatCannotBeWrittenSaysSoOnce) {
    // A plain file, so no folder can be created below it, and every write to the configuration
    // under XDG_CONFIG_HOME fails.
    const std::filesystem::path blocker = desktop_.home().Root() / "not-a-folder";
    testsupport::WriteFile(blocker, "");
    const testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (blocker / "config").string()};
    Start(true);
    // Two OKs with opposite DirectDraw values (ticked the first time, unticked the second), so
    // each OK has something to write. Only one box may appear across both.
    for (int ok = 0; ok < 2; ++ok) {
        dialog_.show();
        dialog_.CheckUseDirectDraw->setChecked(ok == 0);
        dialog_.ButtonOK->click();
        EXPECT_FALSE(dialog_.isVisible());
        EXPECT_EQ(dialog_.result(), QDialog::Accepted);
    }
    EXPECT_EQ(SetterRuns(), 0u);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].text.find("Your preferences cannot be saved"), std::string::npos) << boxes_[0].text;
    EXPECT_NE(boxes_[0].text.find((blocker / "config").string()), std::string::npos) << boxes_[0].text;
    // The store failure must not also produce the setter's warning.
    EXPECT_EQ(boxes_[0].text.find(kSetterFailed), std::string::npos);
}

TEST_F(SettingsDialogTest, OnlyAVideoOptionChangedIsStoredWithoutTheSetter) {
    Start(false);
    dialog_.CheckUseDirectDraw->setChecked(false);
    dialog_.CheckResizeToVideoSize->setChecked(false);
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(SetterRuns(), 0u);
    EXPECT_FALSE(config_.Preferences.UseDirectDraw);
    EXPECT_FALSE(config_.Preferences.ResizeToVideoSize);
    EXPECT_EQ(Stored("UseDirectDraw"), 0);
    EXPECT_EQ(Stored("ResizeToVideoSize"), 0);
}

// Each preference whose line says it shows in Settings has its check box there, which shows the value held
// and whose change OK stores; the others have none.
TEST_F(SettingsDialogTest, EveryPreferenceOfTheDialogHasItsBoxShowingAndStoringItsValue) {
    Start(false);
    int boxes = 0;
    // A box is looked up by the object name "Check" plus the line's field. Each box found is
    // flipped, and exactly three must exist.
    for (const player::PreferenceLine& line : player::kPreferenceLines) {
        SCOPED_TRACE(line.key);
        auto* box = dialog_.findChild<QCheckBox*>(QStringLiteral("Check") + QLatin1String(line.field));
        if (line.shows != player::PreferenceShown::Settings) {
            EXPECT_EQ(box, nullptr);
            continue;
        }
        ASSERT_NE(box, nullptr);
        ++boxes;
        EXPECT_EQ(box->isChecked(), line.stored(config_.Preferences) != 0);
        box->setChecked(!box->isChecked());
    }
    EXPECT_EQ(boxes, 3);
    // Taken after the boxes were flipped but before OK, so these are still the loaded values.
    // Ticking a box changes nothing until OK.
    std::vector<int32_t> before;
    for (const player::PreferenceLine& line : player::kPreferenceLines) {
        before.push_back(line.stored(config_.Preferences));
    }
    dialog_.ButtonOK->click();
    for (size_t i = 0; i < std::size(player::kPreferenceLines); ++i) {
        const player::PreferenceLine& line = player::kPreferenceLines[i];
        SCOPED_TRACE(line.key);
        const int32_t was = before[i];
        // Shown lines must come back flipped, so a 1 must become 0 and a 0 must become 1. Every
        // other line must keep its value, both in memory and in the store.
        const int32_t want = line.shows == player::PreferenceShown::Settings ? (was != 0 ? 0 : 1) : was;
        EXPECT_EQ(line.stored(config_.Preferences), want);
        EXPECT_EQ(Stored(line.key), want);
    }
}

TEST_F(SettingsDialogTest, ChangedTypesOrUpdateCheckRunTheSetterWithTheSavedWishes) {
    Start(false);
    Item(".MKV")->setCheckState(Qt::Checked);
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    auto runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 1u);
    // The third recorded line of the run. The wishes appear sorted, not in the order they were
    // ticked.
    EXPECT_EQ(runs[0][2], "wishes=.AVI,.MKV,.MP4");

    dialog_.show();
    // Only the update check changes here, yet the setter must run again. The fourth line of that
    // run carries the flag as eight zeros.
    dialog_.CheckCheckForUpdates->setChecked(false);
    dialog_.ButtonOK->click();
    runs = setter_.Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1][3], "checkforupdates=00000000");
    EXPECT_FALSE(dialog_.isVisible());
}

TEST_F(SettingsDialogTest, AllAndNoneTickEveryItemAndStoreOnlyOnOk) {
    Start(false);
    dialog_.sButton1->click();
    for (int i = 0; i < dialog_.CheckListBoxFileTypes->count(); ++i) {
        EXPECT_EQ(dialog_.CheckListBoxFileTypes->item(i)->checkState(), Qt::Checked);
    }
    // Still the two wishes from Start after All was clicked: the buttons change only the list, not
    // the store.
    EXPECT_EQ(StoredWishes().size(), 2u);
    dialog_.sButton2->click();
    for (int i = 0; i < dialog_.CheckListBoxFileTypes->count(); ++i) {
        EXPECT_EQ(dialog_.CheckListBoxFileTypes->item(i)->checkState(), Qt::Unchecked);
    }
    dialog_.ButtonOK->click();
    EXPECT_TRUE(StoredWishes().empty());
}

TEST_F(SettingsDialogTest, FailedSetterShowsTheWarningKeepsTheDialogAndTicksWhatTookEffect) {
    Start(false);
    // The recording setter leaves .MKV without effect. Switching to the other tab first shows that
    // the failure brings back the Associations tab.
    setter_.SetAction("drop:.MKV");
    dialog_.sPageControl1->setCurrentWidget(dialog_.TabSheetExtras);
    Item(".MKV")->setCheckState(Qt::Checked);
    dialog_.ButtonOK->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, kSetterFailed);
    EXPECT_TRUE(dialog_.isVisible());
    EXPECT_EQ(dialog_.sPageControl1->currentWidget(), dialog_.TabSheetAssociations);
    // .MKV is unticked because it did not take effect; .MP4 stays ticked because it did.
    EXPECT_EQ(Item(".MKV")->checkState(), Qt::Unchecked);
    EXPECT_EQ(Item(".MP4")->checkState(), Qt::Checked);

    // Nothing changed since: a second OK closes without running the setter again.
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    // The list now matches what is stored, so the second OK does not start the setter, and the
    // count stays at one.
    EXPECT_EQ(SetterRuns(), 1u);
}

TEST_F(SettingsDialogTest, RealSetterMakesTheDesktopOpenTheTickedTypesWithThePlayer) {
    setter_.UseRealSetter();
    // Another application is made the default for AVI. Unticking .AVI below must leave that
    // default in place.
    desktop_.InstallApplication("otherplayer.desktop", "video/x-msvideo;");
    testsupport::WriteFile(desktop_.MimeAppsList(), "[Default Applications]\nvideo/x-msvideo=otherplayer.desktop;\n");
    Start(false);
    Item(".MKV")->setCheckState(Qt::Checked);
    Item(".AVI")->setCheckState(Qt::Unchecked);
    // .M4V files are video/mp4 to the desktop as .MP4 files are: the two go together.
    Item(".M4V")->setCheckState(Qt::Checked);
    dialog_.ButtonOK->click();
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_EQ(dialog_.result(), QDialog::Accepted);
    // Wishes come back sorted. .M4V and .MP4 both map to video/mp4, which the player now opens.
    EXPECT_EQ(StoredWishes(), (std::vector<std::string>{".M4V", ".MKV", ".MP4"}));
    EXPECT_EQ(desktop_.QueryDefault("video/x-matroska"), "strevio.desktop");
    EXPECT_EQ(desktop_.QueryDefault("video/mp4"), "strevio.desktop");
    EXPECT_EQ(desktop_.QueryDefault("video/x-msvideo"), "otherplayer.desktop");
}

TEST_F(SettingsDialogTest, RealSetterThatCannotWriteTheDefaultsShowsTheWarning) {
    setter_.UseRealSetter();
    // A read-only defaults file, so the real setter cannot write any association.
    testsupport::WriteFile(desktop_.MimeAppsList(), "[Default Applications]\n");
    ::chmod(desktop_.MimeAppsList().c_str(), 0444);
    Start(false);
    Item(".MKV")->setCheckState(Qt::Checked);
    dialog_.ButtonOK->click();
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, kSetterFailed);
    EXPECT_TRUE(dialog_.isVisible());
    // Nothing took: every item is unticked, and the store names no type.
    for (const char* ext : {".MKV", ".MP4", ".AVI"}) {
        EXPECT_EQ(Item(ext)->checkState(), Qt::Unchecked) << ext;
    }
    EXPECT_TRUE(StoredWishes().empty());
    // The defaults file is left exactly as it was written.
    EXPECT_EQ(testsupport::ReadFile(desktop_.MimeAppsList()), "[Default Applications]\n");
}

TEST_F(SettingsDialogTest, AfterTheFirstStartEveryOkRunsTheSetter) {
    Start(true);
    // The pending flag stays set after OK, which is why each OK on a first start runs the setter.
    ASSERT_TRUE(config_.associationsPending);
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    dialog_.show();
    dialog_.ButtonOK->click();
    EXPECT_EQ(SetterRuns(), 2u);
    EXPECT_TRUE(config_.associationsPending);
}

TEST_F(SettingsDialogTest, WithoutAdministratorRightsTheWishesAreSavedButTheSetterNotRun) {
    // Set before Start, because the dialog applies the rights when it is shown.
    dialog_.HasAdminRights = [] { return false; };
    Start(false);
    EXPECT_FALSE(dialog_.CheckListBoxFileTypes->isEnabled());
    EXPECT_FALSE(dialog_.CheckCheckForUpdates->isEnabled());
    EXPECT_TRUE(dialog_.CheckUseDirectDraw->isEnabled());
    EXPECT_TRUE(dialog_.sButton2->isEnabled());
    EXPECT_FALSE(dialog_.MemoAdminNeeded2->isHidden());
    EXPECT_EQ(dialog_.MemoAdminNeeded2->toPlainText(),
              "You must be logged in as administrator to change these options");
    // None stays enabled while the list is disabled, and its effect is still saved: the stored
    // wishes end up empty, and the setter is not run.
    dialog_.sButton2->click();
    dialog_.ButtonOK->click();
    EXPECT_FALSE(dialog_.isVisible());
    EXPECT_TRUE(StoredWishes().empty());
    EXPECT_EQ(SetterRuns(), 0u);
    EXPECT_TRUE(boxes_.empty());
}

TEST_F(SettingsDialogTest, ClosingByTheFrameDiscardsTheEdits) {
    Start(false);
    dialog_.CheckUseDirectDraw->setChecked(false);
    Item(".MP4")->setCheckState(Qt::Unchecked);
    // Closing this way drops the edits. Showing the dialog again brings back the configuration's
    // values, and the configuration itself keeps UseDirectDraw on.
    dialog_.reject();
    dialog_.show();
    EXPECT_TRUE(dialog_.CheckUseDirectDraw->isChecked());
    EXPECT_EQ(Item(".MP4")->checkState(), Qt::Checked);
    EXPECT_TRUE(config_.Preferences.UseDirectDraw);
}

}  // namespace
