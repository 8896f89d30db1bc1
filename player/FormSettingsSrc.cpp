/*
 * Builds and runs the options dialog: a tab of checkable file types taken from the configuration's
 * known extensions, and a tab of check boxes tied to the preference table. Each programmed show
 * rebuilds the list and the boxes from the configuration under the preferences lock. OK writes
 * them back under the same lock, saves, and only after a successful save runs the association
 * setter. The setter only runs when the list changed or associations are still pending, and only
 * with admin rights. A failed setter keeps the dialog open on the associations tab.
 */
#include "player/FormSettingsSrc.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QTabWidget>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "player/Configuration.h"
#include "player/Skin.h"
#include "winutils/Winutils.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_screen.h"

namespace player {

namespace {

using winutils::DebugLog;
using winutils::kDebugGeneral;

// The pages' height at the design client height; the constructor adds to it whatever the taller
// fixed height gives.
constexpr int kPageControlHeight = 317;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;
// Each list item keeps its row in KnownExtensions under this role, because types that cannot be
// associated are left out of the list, so a list index is not a table row.
constexpr int kRowRole = Qt::UserRole;

// Reads back the KnownExtensions row stored in FormShow; an item without the role yields 0.
int TableRow(const QListWidgetItem* item) {
    return item->data(kRowRole).toInt();
}

}  // namespace

TFormSettings::TFormSettings(Configuration& configuration, QWidget* parent)
    : QDialog(parent), config_(configuration) {
    setObjectName(QStringLiteral("FormSettings"));
    setWindowTitle(QStringLiteral("Settings"));
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    HasAdminRights = [] { return winutils::HasAdminRights(); };
    // The larger of the two heights, so with the constants as they stand the dialog is 488 by 450.
    const int height = std::max(kDesignClientHeight, kMinimumClientHeight);
    setFixedSize(kClientWidth, height);

    sPageControl1 = new QTabWidget(this);
    sPageControl1->setObjectName(QStringLiteral("sPageControl1"));
    // The pages take what the taller client area gives above the OK button.
    sPageControl1->setGeometry(0, 0, kClientWidth, kPageControlHeight + (height - kDesignClientHeight));
    BuildAssociationsPage();
    BuildExtrasPage();

    ButtonOK = new QPushButton(QStringLiteral("OK"), this);
    ButtonOK->setObjectName(QStringLiteral("ButtonOK"));
    // Bottom-right corner with an 8-pixel margin: x = 488 - 8 - 75 = 405, y = 450 - 8 - 25 = 417.
    ButtonOK->setGeometry(kClientWidth - 8 - kButtonWidth, height - 8 - kButtonHeight, kButtonWidth,
                          kButtonHeight);
    ButtonOK->setDefault(true);
    connect(ButtonOK, &QPushButton::clicked, this, [this] { ButtonOKClick(); });
}

void TFormSettings::BuildAssociationsPage() {
    TabSheetAssociations = new QWidget();
    TabSheetAssociations->setObjectName(QStringLiteral("TabSheetAssociations"));
    sPageControl1->addTab(TabSheetAssociations, QStringLiteral(" Associations "));
    // Room inside the page below its tab strip; with 411-pixel pages this is 381. The list and the
    // admin notice below are placed from it.
    const int pageHeight = sPageControl1->height() - 30;

    labelAssociate =
        new QLabel(QStringLiteral("Associate Strevio with the following file types:"), TabSheetAssociations);
    labelAssociate->setGeometry(8, 6, 400, 16);

    CheckListBoxFileTypes = new QListWidget(TabSheetAssociations);
    CheckListBoxFileTypes->setObjectName(QStringLiteral("CheckListBoxFileTypes"));
    // The list leaves room on the right for the All and None buttons: 488 - 16 - 8 - 75 = 389
    // wide, 381 - 70 = 311 high.
    CheckListBoxFileTypes->setGeometry(8, 26, kClientWidth - 16 - 8 - kButtonWidth, pageHeight - 70);

    sButton1 = new QPushButton(QStringLiteral("All"), TabSheetAssociations);
    sButton1->setObjectName(QStringLiteral("sButton1"));
    sButton1->setGeometry(kClientWidth - 12 - kButtonWidth, 26, kButtonWidth, kButtonHeight);
    sButton2 = new QPushButton(QStringLiteral("None"), TabSheetAssociations);
    sButton2->setObjectName(QStringLiteral("sButton2"));
    sButton2->setGeometry(kClientWidth - 12 - kButtonWidth, 26 + kButtonHeight + 6, kButtonWidth,
                          kButtonHeight);
    connect(sButton1, &QPushButton::clicked, this, [this] { sButton1Click(); });
    connect(sButton2, &QPushButton::clicked, this, [this] { sButton2Click(); });

    MemoAdminNeeded2 =
        new QPlainTextEdit(QStringLiteral("You must be logged in as administrator to change these options"),
                           TabSheetAssociations);
    MemoAdminNeeded2->setObjectName(QStringLiteral("MemoAdminNeeded2"));
    MemoAdminNeeded2->setReadOnly(true);
    MemoAdminNeeded2->setGeometry(8, pageHeight - 38, kClientWidth - 24, 34);
    // Hidden until FormShow finds the user lacks admin rights.
    MemoAdminNeeded2->hide();
}

void TFormSettings::BuildExtrasPage() {
    TabSheetExtras = new QWidget();
    TabSheetExtras->setObjectName(QStringLiteral("TabSheetExtras"));
    sPageControl1->addTab(TabSheetExtras, QStringLiteral("  Miscellaneous "));

    GroupBoxVideoPlayback = new QGroupBox(QStringLiteral(" Video Playback  "), TabSheetExtras);
    GroupBoxVideoPlayback->setObjectName(QStringLiteral("GroupBoxVideoPlayback"));
    GroupBoxVideoPlayback->setGeometry(8, 8, kClientWidth - 24, 76);
    CheckResizeToVideoSize =
        new QCheckBox(QStringLiteral(" Resize player window to video size"), GroupBoxVideoPlayback);
    CheckResizeToVideoSize->setObjectName(QStringLiteral("CheckResizeToVideoSize"));
    CheckResizeToVideoSize->setGeometry(12, 22, kClientWidth - 60, 20);
    CheckUseDirectDraw = new QCheckBox(
        QStringLiteral(" Use DirectDraw instead of GDI when available (improves picture quality)"),
        GroupBoxVideoPlayback);
    CheckUseDirectDraw->setObjectName(QStringLiteral("CheckUseDirectDraw"));
    CheckUseDirectDraw->setGeometry(12, 46, kClientWidth - 60, 20);

    GroupBoxCheckForUpdates = new QGroupBox(QStringLiteral(" Check for updates "), TabSheetExtras);
    GroupBoxCheckForUpdates->setObjectName(QStringLiteral("GroupBoxCheckForUpdates"));
    GroupBoxCheckForUpdates->setGeometry(8, 94, kClientWidth - 24, 52);
    CheckCheckForUpdates =
        new QCheckBox(QStringLiteral(" Automatically check for updates"), GroupBoxCheckForUpdates);
    CheckCheckForUpdates->setObjectName(QStringLiteral("CheckCheckForUpdates"));
    CheckCheckForUpdates->setGeometry(12, 22, kClientWidth - 60, 20);
}

QString TFormSettings::ItemText(const KnownExtension& known) {
    std::string text = known.Extension;
    // Pads to at least five characters: "avi" becomes "avi  ". An extension of five or more
    // characters is left as it is, so its columns do not line up.
    while (text.size() <= 4) {
        text += ' ';
    }
    return QString::fromStdString(text + " - " + known.description);
}

void TFormSettings::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only a show the program asked for reloads the dialog. A spontaneous one, such as the window
    // system restoring it, keeps the user's unsaved ticks.
    if (!event->spontaneous()) {
        FormShow();
    }
}

void TFormSettings::TickFromAssociations() {
    const auto& known = config_.KnownExtensions();
    for (int i = 0; i < CheckListBoxFileTypes->count(); ++i) {
        QListWidgetItem* item = CheckListBoxFileTypes->item(i);
        // Looks the extension up through the stored table row, not the list index.
        const std::string& ext = known[static_cast<size_t>(TableRow(item))].Extension;
        item->setCheckState(config_.AssociatedFileTypes.IndexOf(ext) >= 0 ? Qt::Checked : Qt::Unchecked);
    }
}

QCheckBox* TFormSettings::PreferenceBox(const PreferenceLine& line) {
    if (line.shows != PreferenceShown::Settings) {
        return nullptr;
    }
    // Looked up by object name, so a preference is tied to a box only by naming the box "Check"
    // plus the line's field. A missing box gives null and the line is skipped by both callers.
    return findChild<QCheckBox*>(QStringLiteral("Check") + QLatin1String(line.field));
}

void TFormSettings::FormShow() {
    DebugLog(kDebugGeneral, "TFormPreferences::FormShow: BEGIN");
    config_.Prefs_Lock("FormSettingsSrc.cpp", __LINE__);
    // The list is built afresh on every show, so ticks the user left without pressing OK are
    // dropped.
    CheckListBoxFileTypes->clear();
    const auto& known = config_.KnownExtensions();
    for (size_t row = 0; row < known.size(); ++row) {
        if (!known[row].canAssociate) {
            continue;
        }
        auto* item = new QListWidgetItem(ItemText(known[row]), CheckListBoxFileTypes);
        item->setData(kRowRole, static_cast<int>(row));
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
    }
    TickFromAssociations();
    for (const PreferenceLine& line : kPreferenceLines) {
        if (QCheckBox* box = PreferenceBox(line)) {
            // Any non-zero stored value ticks the box.
            box->setChecked(line.stored(config_.Preferences) != 0);
        }
    }
    config_.Prefs_Unlock("FormSettingsSrc.cpp", __LINE__);

    // Rights are checked outside the lock and on every show. Without them the associations list
    // and the update box are greyed out and the notice explains why.
    const bool admin = HasAdminRights();
    CheckListBoxFileTypes->setEnabled(admin);
    CheckCheckForUpdates->setEnabled(admin);
    MemoAdminNeeded2->setVisible(!admin);
    sPageControl1->setCurrentWidget(TabSheetAssociations);
    // Focus goes to the list only when it is enabled; a disabled widget cannot take it.
    if (CheckListBoxFileTypes->isEnabled()) {
        CheckListBoxFileTypes->setFocus(Qt::OtherFocusReason);
    }
    DebugLog(kDebugGeneral, "TFormPreferences::FormShow: END");
}

void TFormSettings::ButtonOKClick() {
    DebugLog(kDebugGeneral, "TFormPreferences::ButtonOKClick: BEGIN");
    config_.Prefs_Lock("FormSettingsSrc.cpp", __LINE__);
    // A snapshot taken before the list is rebuilt in the list's order; the comparison below is of
    // sequences, so a change in order also counts as a change.
    const std::vector<std::string> before = config_.AssociatedFileTypes.Items();
    config_.AssociatedFileTypes.Clear();
    const auto& known = config_.KnownExtensions();
    for (int i = 0; i < CheckListBoxFileTypes->count(); ++i) {
        const QListWidgetItem* item = CheckListBoxFileTypes->item(i);
        if (item->checkState() == Qt::Checked) {
            config_.AssociatedFileTypes.Add(known[static_cast<size_t>(TableRow(item))].Extension);
        }
    }
    bool changed = config_.AssociatedFileTypes.Items() != before;
    // Compared before the loop below writes the boxes into Preferences; after it the two values
    // would always match.
    changed = changed || CheckCheckForUpdates->isChecked() != config_.Preferences.CheckForUpdates;
    for (const PreferenceLine& line : kPreferenceLines) {
        if (const QCheckBox* box = PreferenceBox(line)) {
            line.setFromStore(config_.Preferences, StoredPreference(box->isChecked()));
        }
    }
    const bool saved = config_.SavePreferences();
    // The lock is released before any message box is shown.
    config_.Prefs_Unlock("FormSettingsSrc.cpp", __LINE__);

    if (!saved) {
        // The setter takes the wishes from the store, so without them stored it cannot change anything:
        // what failed is the store, said once per run.
        if (const std::optional<std::string> failure = config_.TakeSaveFailureToReport()) {
            std::fprintf(stderr, "Strevio: %s\n", failure->c_str());
            // TakeSaveFailureToReport gives the message only once per run, so a second failed OK
            // closes the dialog without a box.
            winutils::ShowWarningMessage("%s", failure->c_str());
        }
        DebugLog(kDebugGeneral, "TFormPreferences::ButtonOKClick: END - preferences not saved");
        // The dialog closes even though nothing was stored.
        accept();
        return;
    }
    // Rights are asked again here, because they may have changed since the dialog was shown.
    if ((changed || config_.associationsPending) && HasAdminRights()) {
        if (!config_.SetFileAssociations()) {
            // Re-ticks the list from AssociatedFileTypes as it stands after the setter ran.
            TickFromAssociations();
            winutils::ShowWarningMessage("%s",
                                         "Changing the file association for some of the selected file types "
                                         "failed. Those that failed have been de-selected in the list.");
            sPageControl1->setCurrentWidget(TabSheetAssociations);
            config_.associationsPending = false;
            DebugLog(kDebugGeneral, "TFormPreferences::ButtonOKClick: END - setter failed");
            // Returns without accept, so the dialog stays open on the associations tab for another
            // try.
            return;
        }
    }
    DebugLog(kDebugGeneral, "TFormPreferences::ButtonOKClick: END");
    accept();
}

void TFormSettings::SetAllTicks(bool ticked) {
    for (int i = 0; i < CheckListBoxFileTypes->count(); ++i) {
        CheckListBoxFileTypes->item(i)->setCheckState(ticked ? Qt::Checked : Qt::Unchecked);
    }
}

void TFormSettings::sButton1Click() {
    SetAllTicks(true);
}

void TFormSettings::sButton2Click() {
    SetAllTicks(false);
}

}  // namespace player
