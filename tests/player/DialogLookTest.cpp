// Every window of the player as a user sees it with the skin: the captions the window manager reads, every
// text whole inside its control, and every text readable on what is behind it.
#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionGroupBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "player/ApplicationSetup.h"
#include "player/Configuration.h"
#include "player/FormAboutSrc.h"
#include "player/FormDonateSrc.h"
#include "player/FormInfoSrc.h"
#include "player/FormMainSrc.h"
#include "player/FormSettingsSrc.h"
#include "player/OpenDialogFilter.h"
#include "tests/support/TestEnv.h"
#include "winutils/Winutils_screen.h"

// Last: Xlib's macros would break the Qt headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;

// ---- What the tests measure -----------------------------------------------------------------------------

// Relative luminance and contrast ratio as the accessibility guidelines define them.
double Luminance(const QColor& c) {
    // Each 0–255 channel is scaled to 0–1 and linearised, with a straight division below the
    // 0.03928 threshold and the 2.4 power curve above it.
    auto channel = [](double v) {
        v /= 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// The ratio is symmetric and runs from 1 for equal colours to 21 for black on white, since (1 +
// 0.05) / (0 + 0.05) = 21.
double Contrast(const QColor& a, const QColor& b) {
    const double la = Luminance(a);
    const double lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The name a window manager reads from the window, through a connection of its own.
std::optional<std::string> NetWmName(WId window) {
    // Sends what Qt still holds for the server, then asks as another client would.
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    XSync(x11->display(), False);
    // The second connection goes to the display that the DISPLAY environment names; if it cannot
    // be opened, the name is nullopt.
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return std::nullopt;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> name;
    // The length argument counts 32-bit units, so up to 4096 bytes are read; the name is set only
    // when the call succeeds with 8-bit UTF8_STRING data, and whatever data came back is freed and
    // the connection closed in every case.
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr && format == 8) {
        name = std::string(reinterpret_cast<const char*>(data), count);
    }
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(display);
    return name;
}

// Where the style puts a button's or a check box's text.
QRect ButtonTextRoom(QAbstractButton* button, QStyle::SubElement element) {
    // The option is filled as the style fills it for painting, so subElementRect returns the
    // contents rectangle in the button's own coordinates.
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    return button->style()->subElementRect(element, &option, button);
}

// A text control that does not show all of its text, or that is cut by what holds it; empty when whole.
std::vector<std::string> CutTexts(QWidget* window) {
    // Each fault reads as the class name, the first 40 characters of the text in quotes, and the
    // reason.
    std::vector<std::string> faults;
    auto report = [&](QWidget* w, const QString& text, const char* why) {
        faults.push_back(std::string(w->metaObject()->className()) + " \"" + text.left(40).toStdString() +
                         "\": " + why);
    };
    // Inside a scrolling area a text may go past the visible part: it scrolls there.
    auto cutByHolder = [](QWidget* w) {
        for (QWidget* child = w; child->parentWidget() != nullptr && !child->isWindow();
             child = child->parentWidget()) {
            QWidget* holder = child->parentWidget();
            if (qobject_cast<QAbstractScrollArea*>(holder->parentWidget()) != nullptr) {
                return false;
            }
            if (!holder->rect().contains(child->geometry())) {
                return true;
            }
        }
        return false;
    };
    // findChildren searches all descendants, and visibility is taken relative to the window, so
    // hidden pages of a tab widget are skipped.
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window)) {
            continue;
        }
        QString text;
        std::optional<QSize> needed;
        QRect room = w->contentsRect();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            text = label->text();
            if (text.isEmpty()) {
                continue;
            }
            // A word-wrapped label needs the height its text takes at its current width; otherwise
            // the size hint applies. Either one is compared with the whole rect rather than the
            // contents rect, since the hint covers the whole label.
            needed = label->wordWrap() ? QSize(label->width(), label->heightForWidth(label->width()))
                                       : label->sizeHint();
            room = label->rect();
        } else if (auto* box = qobject_cast<QCheckBox*>(w)) {
            text = box->text();
            room = ButtonTextRoom(box, QStyle::SE_CheckBoxContents);
            // TextShowMnemonic measures the text as drawn: a single & shows only as an underline
            // and takes no width.
            needed = box->fontMetrics().size(Qt::TextShowMnemonic, text);
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            text = button->text();
            room = ButtonTextRoom(button, QStyle::SE_PushButtonContents);
            needed = button->fontMetrics().size(Qt::TextShowMnemonic, text);
            if (!button->icon().isNull()) {
                // A button with an icon needs the icon's width plus a 4-pixel allowance for the
                // gap before the text.
                needed->rwidth() += button->iconSize().width() + 4;
            }
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            text = group->title();
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = text;
            option.subControls = QStyle::SC_GroupBoxLabel;
            room =
                group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
            // Blanks after a title never show.
            QString shown = text;
            while (shown.endsWith(QLatin1Char(' '))) {
                shown.chop(1);
            }
            needed = group->fontMetrics().size(Qt::TextShowMnemonic, shown);
        }
        // Controls of any other kind leave needed empty and are skipped, as are texts made only of
        // blanks.
        if (!needed || text.trimmed().isEmpty()) {
            continue;
        }
        // Example: a text needing 120x16 in a room of 110x20 is reported because it is wider, even
        // though it fits in height.
        if (needed->width() > room.width() || needed->height() > room.height()) {
            report(w, text,
                   ("text of " + std::to_string(needed->width()) + "x" + std::to_string(needed->height()) +
                    " larger than its room of " + std::to_string(room.width()) + "x" +
                    std::to_string(room.height()))
                       .c_str());
        }
        if (cutByHolder(w)) {
            report(w, text, "cut by what holds it");
        }
    }
    // Two texts side by side must not cover each other.
    const QList<QWidget*> all = window->findChildren<QWidget*>();
    // Only labels and buttons with the same parent are paired, and a < b on the pointers checks
    // each pair once and never a widget against itself.
    for (QWidget* a : all) {
        for (QWidget* b : all) {
            const bool texts = (qobject_cast<QLabel*>(a) || qobject_cast<QAbstractButton*>(a)) &&
                               (qobject_cast<QLabel*>(b) || qobject_cast<QAbstractButton*>(b));
            if (a < b && texts && a->parentWidget() == b->parentWidget() && a->isVisibleTo(window) &&
                b->isVisibleTo(window) && a->geometry().intersects(b->geometry())) {
                report(a, QStringLiteral("overlaps ") + b->objectName(), "covers another text");
            }
        }
    }
    return faults;
}

// One text as drawn: where it is in the window's picture and the colour it is drawn in.
struct TextSample {
    std::string kind;
    QRect area;  // in the window's coordinates
    QColor text;
};

// The colour most of the area shows, other than the text's own: what the text stands on.
QColor Background(const QImage& picture, const QRect& area, const QColor& text) {
    // Alpha is forced to opaque so the same colour is not counted twice with different alpha;
    // pixels of exactly the text's colour are left out.
    QMap<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb pixel = picture.pixel(x, y) | 0xff000000u;
            if (pixel != (text.rgb() | 0xff000000u)) {
                ++counts[pixel];
            }
        }
    }
    QRgb best = 0;
    int most = -1;
    // QMap runs in ascending key order and only a strictly greater count replaces the best, so a
    // tie goes to the lowest RGB value; if every pixel has the text's colour, the result is black.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    }
    return QColor::fromRgb(best);
}

// How many pixels of the area are drawn in (nearly) the text's colour: the text is really drawn in it. A
// little smoothing may remain at a glyph's edge.
int TextPixels(const QImage& picture, const QRect& area, const QColor& text) {
    // Example: for black text, a pixel of (15, 15, 10) differs by 40 in all and still counts.
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = picture.pixelColor(x, y);
            if (std::abs(c.red() - text.red()) + std::abs(c.green() - text.green()) +
                    std::abs(c.blue() - text.blue()) <=
                40) {
                ++count;
            }
        }
    }
    return count;
}

// Every enabled text of the window, by the kind of control that draws it.
std::vector<TextSample> TextSamples(QWidget* window) {
    std::vector<TextSample> samples;
    // The area is mapped into the window and clipped to it, and empty areas are dropped; the
    // colour comes from the widget's palette for the role, not from the picture.
    auto add = [&](const std::string& kind, QWidget* w, const QRect& local, QPalette::ColorRole role) {
        const QRect area = QRect(w->mapTo(window, local.topLeft()), local.size()) & window->rect();
        if (!area.isEmpty()) {
            samples.push_back({kind, area, w->palette().color(role)});
        }
    };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !w->isEnabled()) {
            continue;
        }
        if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && !label->text().isEmpty()) {
            add("label", label, label->contentsRect(), label->foregroundRole());
            // A label with a link is sampled a second time over the same area in the Link role, so
            // the link colour must both contrast with the background and actually appear there.
            if (label->text().contains(QStringLiteral("<a "))) {
                add("link", label, label->contentsRect(), QPalette::Link);
            }
        } else if (auto* box = qobject_cast<QCheckBox*>(w); box != nullptr && !box->text().isEmpty()) {
            add("check box", box, ButtonTextRoom(box, QStyle::SE_CheckBoxContents), box->foregroundRole());
        } else if (auto* button = qobject_cast<QPushButton*>(w);
                   button != nullptr && !button->text().isEmpty()) {
            const QRect contents = ButtonTextRoom(button, QStyle::SE_PushButtonContents);
            // The text's measured size is centred in the contents rectangle, which is where a
            // centred button text is drawn.
            add("button", button,
                QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter,
                                    button->fontMetrics().size(Qt::TextShowMnemonic, button->text()),
                                    contents),
                button->foregroundRole());
        } else if (auto* group = qobject_cast<QGroupBox*>(w); group != nullptr && !group->title().isEmpty()) {
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.subControls = QStyle::SC_GroupBoxLabel;
            add("group box", group,
                group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group),
                group->foregroundRole());
        } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i) {
                // Each tab is inset by 4 pixels on every side to stay off its frame.
                add(i == tabs->currentIndex() ? "current tab" : "tab", tabs,
                    tabs->tabRect(i).adjusted(4, 4, -4, -4), tabs->foregroundRole());
            }
        } else if (auto* header = qobject_cast<QHeaderView*>(w)) {
            // Only the first three visible sections are sampled, in the viewport's coordinates,
            // inset 3 pixels left and right and 2 pixels at the top and bottom.
            for (int i = 0; i < header->count() && i < 3; ++i) {
                if (!header->isSectionHidden(i)) {
                    add("header", header->viewport(),
                        QRect(header->sectionViewportPosition(i) + 3, 2, header->sectionSize(i) - 6,
                              header->viewport()->height() - 4),
                        QPalette::ButtonText);
                }
            }
        } else if (auto* view = qobject_cast<QAbstractItemView*>(w);
                   view != nullptr && view->model() != nullptr) {
            // Only column 0 of the first four rows is sampled; selected rows use HighlightedText.
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()) && row < 4; ++row) {
                const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
                const bool selected =
                    view->selectionModel() != nullptr && view->selectionModel()->isSelected(index);
                add(selected ? "selected item" : "item", view->viewport(), view->visualRect(index),
                    selected ? QPalette::HighlightedText : QPalette::Text);
            }
        } else if (auto* combo = qobject_cast<QComboBox*>(w); combo != nullptr && !combo->isEditable()) {
            QStyleOptionComboBox option;
            option.initFrom(combo);
            add("combo box", combo,
                combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                               combo),
                combo->foregroundRole());
        } else if (auto* edit = qobject_cast<QLineEdit*>(w); edit != nullptr && !edit->text().isEmpty()) {
            add("line edit", edit, edit->contentsRect(), QPalette::Text);
        } else if (auto* memo = qobject_cast<QPlainTextEdit*>(w);
                   memo != nullptr && !memo->toPlainText().isEmpty()) {
            add("memo", memo->viewport(), memo->viewport()->rect(), QPalette::Text);
        }
    }
    return samples;
}

// ---- The windows ----------------------------------------------------------------------------------------

// Runs open(), which shows a window modally, and look() on that window while it is up; then closes it.
void WhileShown(const std::function<void()>& open, const std::function<void(QWidget&)>& look) {
    // open() blocks in the dialog's modal loop, and the poll timer fires inside that loop every 10
    // ms until a modal window is visible. It stops first so that look() runs only once, then
    // closes the window, which ends the loop.
    bool looked = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* shown = QApplication::activeModalWidget();
        if (shown == nullptr || !shown->isVisible()) {
            return;
        }
        poll.stop();
        look(*shown);
        looked = true;
        shown->close();
    });
    QTimer guard;
    guard.setSingleShot(true);
    // If no window has been closed after 30 seconds, the guard closes whatever modal window is up,
    // so open() returns and the test fails on looked instead of hanging.
    QObject::connect(&guard, &QTimer::timeout, [&] {
        if (QWidget* shown = QApplication::activeModalWidget()) {
            shown->close();
        }
    });
    poll.start();
    guard.start(30s);
    open();
    EXPECT_TRUE(looked) << "the window did not come up";
}

class DialogLookTest : public ::testing::Test {
protected:
    // The player's application setup is applied once to the running QApplication before any test
    // of the suite.
    static void SetUpTestSuite() { player::SetUpApplication(*qobject_cast<QApplication*>(qApp)); }

    // The three files give the file dialog entries to list. The forms are built in dependency
    // order: About takes the donate form, and Settings takes the configuration. HasAdminRights
    // reads admin_ each time it is called, so a dialog entry can change the answer.
    void SetUp() override {
        files_ = std::make_unique<testsupport::TempDir>();
        for (const char* name : {"clip.mp4", "song.mp3", "notes.txt"}) {
            testsupport::WriteFile(*files_ / name, "x");
        }
        config_ = std::make_unique<player::Configuration>();
        main_ = std::make_unique<player::TFormMain>(*config_, std::vector<std::string>{});
        main_->show();
        donate_ = std::make_unique<player::TFormDonate>(main_.get());
        about_ = std::make_unique<player::TFormAbout>(*donate_, main_.get());
        info_ = std::make_unique<player::TFormInfo>(main_.get());
        settings_ = std::make_unique<player::TFormSettings>(*config_, main_.get());
        settings_->HasAdminRights = [this] { return admin_; };
    }

    // Forms are destroyed before what they refer to, and the configuration last.
    void TearDown() override {
        settings_.reset();
        info_.reset();
        about_.reset();
        donate_.reset();
        main_.reset();
        config_.reset();
    }

    // Every dialog of the player, each with the caption it must carry, shown in turn.
    struct Dialog {
        std::string caption;
        std::function<void()> open;
        std::function<void(QWidget&)> prepare;
    };
    // page(index) builds the prepare step that switches the settings page control; the third
    // Settings entry shows the dialog with admin_ false and sets it back to true after exec
    // returns.
    std::vector<Dialog> Dialogs() {
        auto page = [this](int index) {
            return [this, index](QWidget&) { settings_->sPageControl1->setCurrentIndex(index); };
        };
        auto settings = [this] { settings_->exec(); };
        return {
            {"Settings", settings, page(0)},
            {"Settings", settings, page(1)},
            {"Settings",
             [this, settings] {
                 admin_ = false;
                 settings();
                 admin_ = true;
             },
             page(0)},
            {"About", [this] { about_->exec(); }, {}},
            {"Please read this", [this] { donate_->exec(); }, {}},
            {"Important information", [this] { info_->ShowInfo(0, "", ""); }, {}},
            {"Strevio Warning",
             [] {
                 winutils::ShowWarningMessage("%s",
                                              "Changing the file association for some of the selected file "
                                              "types failed. Those that failed have been de-selected in the "
                                              "list.");
             },
             {}},
            {"Strevio Error",
             [] { winutils::ShowErrorMessage("%s", "Cannot play video - player not allocated"); },
             {}},
            {"Open",
             [this] {
                 // The file dialog as the main window opens it.
                 QFileDialog dialog(main_.get());
                 dialog.setNameFilters(player::OpenDialogNameFilters());
                 dialog.setFileMode(QFileDialog::ExistingFile);
                 dialog.setSizeGripEnabled(true);
                 dialog.setDirectory(QString::fromStdString(files_->Path().string()));
                 dialog.exec();
             },
             [](QWidget& dialog) {
                 // Wait for the folder's files to be listed, and select one.
                 auto* view = dialog.findChild<QAbstractItemView*>(QStringLiteral("treeView"));
                 // The wait ends after at least two rows are listed, or after 30 seconds.
                 const auto until = std::chrono::steady_clock::now() + 30s;
                 while (view != nullptr && view->model()->rowCount(view->rootIndex()) < 2 &&
                        std::chrono::steady_clock::now() < until) {
                     QApplication::processEvents(QEventLoop::AllEvents, 50);
                 }
                 // The selected row and the typed name give the contrast test a selected item and
                 // a line edit with text, two of the kinds it requires.
                 if (view != nullptr && view->model()->rowCount(view->rootIndex()) > 0) {
                     view->setCurrentIndex(view->model()->index(0, 0, view->rootIndex()));
                 }
                 if (auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) {
                     name->setText(QStringLiteral("clip.mp4"));
                 }
             }},
        };
    }

    // Shows each dialog, lets its layout settle and hands it to look().
    void ForEachDialog(const std::function<void(const Dialog&, QWidget&)>& look) {
        // processEvents after prepare lets a page switch or a new selection take effect before
        // look() measures the window.
        for (const Dialog& dialog : Dialogs()) {
            WhileShown(dialog.open, [&](QWidget& shown) {
                if (dialog.prepare) {
                    dialog.prepare(shown);
                }
                QApplication::processEvents();
                look(dialog, shown);
            });
        }
    }

    // Members are destroyed in reverse order, so home_, declared first, outlives every form and
    // the configuration.
    testsupport::IsolatedHome home_;
    std::unique_ptr<testsupport::TempDir> files_;
    std::unique_ptr<player::Configuration> config_;
    std::unique_ptr<player::TFormMain> main_;
    std::unique_ptr<player::TFormDonate> donate_;
    std::unique_ptr<player::TFormAbout> about_;
    std::unique_ptr<player::TFormInfo> info_;
    std::unique_ptr<player::TFormSettings> settings_;
    bool admin_ = true;
};

TEST_F(DialogLookTest, WindowManagerReadsEachCaptionExactly) {
    // The caption is read over an X connection, so other platforms skip the test; the main window
    // is checked first, then each dialog against its expected caption.
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        GTEST_SKIP() << "needs an X server";
    }
    EXPECT_EQ(NetWmName(main_->winId()), std::optional<std::string>("Strevio"));
    ForEachDialog([](const Dialog& dialog, QWidget& shown) {
        EXPECT_EQ(NetWmName(shown.winId()), std::optional<std::string>(dialog.caption));
    });
}

TEST_F(DialogLookTest, EveryTextIsWholeInItsControl) {
    ForEachDialog([](const Dialog& dialog, QWidget& shown) {
        // Each fault is a separate failure carrying the dialog's caption, and the loop goes on to
        // the remaining dialogs.
        for (const std::string& fault : CutTexts(&shown)) {
            ADD_FAILURE() << dialog.caption << ": " << fault;
        }
    });
}

TEST_F(DialogLookTest, AboutCreditsScrollToTheirLastLine) {
    WhileShown([this] { about_->exec(); },
               [this](QWidget&) {
                   QApplication::processEvents();
                   QLabel* credits = about_->HTMListBox1;
                   auto* scroller = about_->findChild<QScrollArea*>();
                   ASSERT_NE(scroller, nullptr);
                   // The credits label must be at least as tall as its text needs at its width;
                   // otherwise its lower lines would be clipped rather than scrolled.
                   EXPECT_GE(credits->height(), credits->heightForWidth(credits->width()));
                   // The last line can be scrolled into the panel.
                   EXPECT_EQ(scroller->verticalScrollBar()->maximum(),
                             std::max(0, credits->height() - scroller->viewport()->height()));
                   // A label no wider than the viewport is never cut at the side.
                   EXPECT_LE(credits->width(), scroller->viewport()->width());
               });
}

TEST_F(DialogLookTest, EveryTextReadsOnWhatIsBehindIt) {
    // Without smoothing every pixel of a glyph is drawn in the text's colour, so the test finds it exactly.
    const QFont smooth = QApplication::font();
    QFont sharp = smooth;
    sharp.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(sharp);
    std::set<std::string> kinds;
    ForEachDialog([&](const Dialog& dialog, QWidget& shown) {
        // The grab is the dialog's picture in its own coordinates, which the sample areas share.
        const QImage picture = shown.grab().toImage();
        for (const TextSample& sample : TextSamples(&shown)) {
            kinds.insert(sample.kind);
            const QColor behind = Background(picture, sample.area, sample.text);
            // 4.5 is the guidelines' minimum ratio for normal text.
            EXPECT_GE(Contrast(sample.text, behind), 4.5)
                << dialog.caption << ": " << sample.kind << " " << sample.text.name().toStdString() << " on "
                << behind.name().toStdString();
            // At least one pixel of the text's colour must be present, so the palette colour being
            // checked is the one actually drawn.
            EXPECT_GT(TextPixels(picture, sample.area, sample.text), 0)
                << dialog.caption << ": " << sample.kind << " is not drawn in "
                << sample.text.name().toStdString();
        }
    });
    // Every kind of text control the dialogs use was looked at.
    for (const char* kind : {"label", "link", "check box", "button", "group box", "tab", "current tab",
                             "item", "selected item", "header", "combo box", "line edit", "memo"}) {
        // kinds is a set, so each kind counts once; every listed kind must have been sampled in at
        // least one dialog.
        EXPECT_EQ(kinds.count(kind), 1u) << kind;
    }
    // The smoothed font is restored for the tests that follow.
    QApplication::setFont(smooth);
}

}  // namespace
