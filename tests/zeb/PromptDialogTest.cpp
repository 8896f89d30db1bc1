/*
 * Checks the prompt zeb shows when a file's type has no program. It covers the literal texts, the
 * shortening of over-wide names with the whole text kept in a tooltip, the fixed captions and
 * starting state, the drawn icon, and what OK, Enter, Escape and closing do. PromptTest gives each
 * test an isolated home, recorders for xdg-open and chooser placed first on PATH, and the chooser
 * variable set to "chooser". SetTarget must run before the dialog is used, since it parses the
 * command line into globals_ and builds the prompt from them. Outcomes are read back from the
 * recorders' runs and from the store.
 */
#include "zeb/PromptDialog.h"

#include <gtest/gtest.h>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <thread>

#include "tests/zeb/ZebTestTools.h"
#include "zeb/CommandLine.h"
#include "zeb/DisabledExts.h"
#include "zeb/ExtensionPage.h"
#include "zeb/OpenWith.h"

namespace {

using testsupport::ScopedEnv;

// Passes the byte count explicitly, so the whole std::string is converted even if it holds NUL
// bytes, and non-ASCII text is decoded as UTF-8.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Finds a descendant by object name. If the widget is missing, it records a non-fatal failure that
// names the object and still returns nullptr, because ASSERT_* can only be used in functions
// returning void.
template <typename W>
W* Child(QDialog& dialog, const char* name) {
    W* widget = dialog.findChild<W*>(name);
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

bool HasLabel(QDialog& dialog, const QString& text) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text() == text) {
            return true;
        }
    }
    return false;
}

// Runs the dialog modally while `drive` acts on it from inside its event loop, as a user would. A dialog
// that is still open after 30 s is ended with -1, so a broken prompt fails the test instead of hanging it.
int ExecWhile(zeb::PromptDialog& dialog, const std::function<void()>& drive) {
    // A zero timer fires only once exec() below has started the dialog's event loop, so drive runs
    // while the dialog is modal. Both timers use the dialog as context, so Qt drops them if the
    // dialog is destroyed first.
    QTimer::singleShot(0, &dialog, drive);
    QTimer::singleShot(30000, &dialog, [&dialog] { dialog.done(-1); });
    return dialog.exec();
}

// A prompt for one target, with the programs it may start replaced by recorders and a private store.
class PromptTest : public ::testing::Test {
protected:
    // Each call replaces dialog_, destroying the previous prompt, so every looped case in a test
    // gets a prompt built from the target it just parsed.
    void SetTarget(const std::string& path) {
        ASSERT_TRUE(zeb::ParseCommandLine({"zeb", path}, globals_));
        dialog_ = std::make_unique<zeb::PromptDialog>(globals_);
    }

    // Waits for the action's program, then gives a moment for anything else it might have started.
    std::vector<std::vector<std::string>> Runs(const std::string& program, bool expected) {
        // When a run is expected, this waits up to 20 s for the first one. Otherwise there is
        // nothing to wait for, so it sleeps 300 ms so that a wrongly started program has time to
        // leave its record.
        if (expected) {
            return recorders_.WaitForRuns(program, std::chrono::seconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return recorders_.Runs(program);
    }

    testsupport::IsolatedHome home_;
    // Each name becomes a recording script earlier on PATH than any real program of that name, so
    // starting it leaves a record instead of opening anything.
    zebtest::RecordingPrograms recorders_{{"xdg-open", "chooser"}};
    // A recording stand-in for the chooser, found on PATH (zeb's own would wait for a user).
    ScopedEnv chooser_{zeb::kOpenWithProgramVariable, "chooser"};
    ScopedEnv fallback_{zeb::kOpenWithFallbackVariable, std::nullopt};
    zeb::Globals globals_;
    std::unique_ptr<zeb::PromptDialog> dialog_;
};

struct TextCase {
    std::string path;
    std::string fileLine;
    std::string readAbout;  // as the button holds it, "&&" standing for a literal "&"
    std::string doNotShow;
};

// In the first case, "/home/u/report.xyz" shows only its base name and the extension upper-cased
// as "XYZ", and "README" is called extension-less. In the third case the extension is "a&b", shown
// as "A&&B" because a lone "&" in a button text marks the shortcut key. The "%s", "%n", "%1" and
// tag-like parts come through untouched, so nothing formats the text or reads it as markup.
TEST_F(PromptTest, ShowsTheFileAndItsTypeLiterally) {
    const std::vector<TextCase> cases = {
        {"/home/u/report.xyz", "File name: report.xyz", "  &Read and learn about XYZ files",
         " Do not show again for XYZ files"},
        {"README", "File name: README", "  &Read and learn about extension-less files",
         " Do not show again for extension-less files"},
        {"<i>bold<br>%s %n %1 &amp;.a&b", "File name: <i>bold<br>%s %n %1 &amp;.a&b",
         "  &Read and learn about A&&B files", " Do not show again for A&&B files"},
        {"x.%s%n", "File name: x.%s%n", "  &Read and learn about %S%N files",
         " Do not show again for %S%N files"},
        {"f.<i>t<br>", "File name: f.<i>t<br>", "  &Read and learn about <I>T<BR> files",
         " Do not show again for <I>T<BR> files"},
    };
    for (const TextCase& c : cases) {
        SetTarget(c.path);
        QLabel* fileLine = Child<QLabel>(*dialog_, "fileNameLabel");
        EXPECT_EQ(fileLine->text(), Q(c.fileLine)) << c.path;
        EXPECT_EQ(fileLine->textFormat(), Qt::PlainText);
        EXPECT_EQ(Child<QRadioButton>(*dialog_, "readAboutTypeChoice")->text(), Q(c.readAbout)) << c.path;
        EXPECT_EQ(Child<QCheckBox>(*dialog_, "doNotShowAgainBox")->text(), Q(c.doNotShow)) << c.path;
    }
}

// Names and extensions far wider than the prompt are shortened in their middle, so every line stays
// inside its own place in the prompt with both ends readable, and the whole text is the tooltip.
TEST_F(PromptTest, LongNamesAndTypesAreShortenedInsideThePrompt) {
    // The name is 100 + 96 + 4 = 200 characters and the extension is 150, both far wider than the
    // prompt.
    const std::string longName = std::string(100, 'a') + std::string(96, 'b') + ".xyz";
    const std::string longExt = std::string(150, 'e');
    struct Case {
        std::string path;
        const char* widget;
        std::string start;  // the shown text begins and ends so; the tooltip holds all of it
        std::string end;
        std::string whole;
    };
    // In the last case the extension's 120 "&" become 240 in the type texts, and both the shown
    // text and its tooltip keep that doubled form.
    const std::vector<Case> cases = {
        {"/home/u/" + longName, "fileNameLabel", "File name: aaa", "bbb.xyz", "File name: " + longName},
        {"/home/u/report." + longExt, "fileNameLabel", "File name: report.eee", "eee",
         "File name: report." + longExt},
        {"/home/u/report." + longExt, "readAboutTypeChoice", "  &Read and learn about EEE", "EEE files",
         "  &Read and learn about " + std::string(150, 'E') + " files"},
        {"/home/u/report." + longExt, "doNotShowAgainBox", " Do not show again for EEE", "EEE files",
         " Do not show again for " + std::string(150, 'E') + " files"},
        {"/home/u/" + std::string(60, '&') + "." + std::string(120, '&'), "readAboutTypeChoice",
         "  &Read and learn about &&&&", "&&&& files",
         "  &Read and learn about " + std::string(240, '&') + " files"},
    };
    for (const Case& c : cases) {
        SetTarget(c.path);
        dialog_->show();
        auto* widget = Child<QWidget>(*dialog_, c.widget);
        // QLabel and QAbstractButton both expose their text as the "text" property, so one read
        // serves labels, radio buttons and check boxes alike.
        const QString text = widget->property("text").toString();
        EXPECT_TRUE(text.startsWith(Q(c.start))) << c.widget << ": " << text.toStdString();
        EXPECT_TRUE(text.endsWith(Q(c.end))) << c.widget << ": " << text.toStdString();
        EXPECT_TRUE(text.contains(QChar(0x2026))) << text.toStdString();
        // A size hint no wider than the widget means the shortened text asks for no more room than
        // it was given.
        EXPECT_LE(widget->sizeHint().width(), widget->width()) << c.widget << ": " << text.toStdString();
        EXPECT_LE(widget->geometry().right(), dialog_->rect().right()) << c.widget;
        // The tooltip holds the whole text in lines no wider than the prompt, so no screen cuts it.
        const QStringList lines = widget->toolTip().split(QLatin1Char('\n'));
        // Joining the lines with nothing between them must give back the whole text, so the
        // tooltip only inserts line breaks and drops or adds no characters.
        EXPECT_EQ(lines.join(QString()), Q(c.whole)) << c.widget;
        EXPECT_GT(lines.size(), 1) << c.widget;
        const QFontMetrics tipMetrics(QToolTip::font());
        for (const QString& line : lines) {
            EXPECT_LE(tipMetrics.horizontalAdvance(line), dialog_->width()) << c.widget << ": " << line.toStdString();
        }
    }
    // A name that fits is shown whole, with no tooltip.
    SetTarget("/home/u/report.xyz");
    EXPECT_EQ(Child<QLabel>(*dialog_, "fileNameLabel")->text(), "File name: report.xyz");
    EXPECT_TRUE(Child<QLabel>(*dialog_, "fileNameLabel")->toolTip().isEmpty());
    EXPECT_TRUE(Child<QRadioButton>(*dialog_, "readAboutTypeChoice")->toolTip().isEmpty());
}

TEST_F(PromptTest, HasTheFixedCaptionTextsAndStartingState) {
    SetTarget("report.xyz");
    EXPECT_EQ(dialog_->windowTitle(), "Problem opening your file");
    EXPECT_TRUE(HasLabel(*dialog_, "No program is associated with the type of file you are trying to open."));
    EXPECT_TRUE(HasLabel(*dialog_, "What do you want to do:"));
    for (QLabel* label : dialog_->findChildren<QLabel*>()) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
    auto* find = Child<QRadioButton>(*dialog_, "findProgramChoice");
    auto* openWith = Child<QRadioButton>(*dialog_, "openWithChoice");
    auto* ok = Child<QPushButton>(*dialog_, "okButton");
    EXPECT_EQ(find->text(), "  &Find a program that can open your file");
    EXPECT_EQ(openWith->text(), "  &Use the desktop's standard Open With choice");
    EXPECT_EQ(ok->text(), "&OK");
    EXPECT_TRUE(ok->isDefault());
    EXPECT_TRUE(find->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(*dialog_, "doNotShowAgainBox")->isChecked());
    // With TabFocus cleared, Tab never lands on the box, while a click can still tick it.
    EXPECT_EQ(Child<QCheckBox>(*dialog_, "doNotShowAgainBox")->focusPolicy() & Qt::TabFocus, 0);
    EXPECT_EQ(dialog_->GetSelectedAction(), zeb::PromptDialog::kFindProgram);
}

TEST_F(PromptTest, DrawsItsIconAtTheTopLeft) {
    SetTarget("report.xyz");
    dialog_->show();
    const QImage shot = dialog_->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    // The background is sampled at the top centre, four pixels down, away from the icon. With the
    // icon's corner at (12, 12), the badge pixel is (34, 36), and (52, 36) lies beyond the
    // 32-pixel square.
    const QColor background = shot.pixelColor(shot.width() / 2, 4);
    // The icon's blue badge lies in its lower right quarter.
    const QColor badge = shot.pixelColor(12 + 22, 12 + 24);
    EXPECT_NE(badge, background);
    EXPECT_GT(badge.blue(), badge.red() + 60);
    // Nothing of the icon lies outside its 32 x 32 square.
    EXPECT_EQ(shot.pixelColor(12 + 40, 12 + 24), background);
}

struct ChoiceCase {
    const char* label;
    const char* choice;  // the radio button's object name
    bool doNotShowAgain;
    bool opensPage;
    bool opensChooser;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.label;
}

class PromptChoiceTest : public PromptTest, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(PromptChoiceTest, OkActsOnTheChoiceAndTheBox) {
    const ChoiceCase& c = GetParam();
    // The target holds a space, double quotes and a word starting with "-", and its extension is
    // upper case. The page URL uses the lower-cased "xyz", while the chooser must get the target
    // unchanged as one argument.
    const std::string target = "/data/my \"odd\" -report.XYZ";
    SetTarget(target);
    const int result = ExecWhile(*dialog_, [&] {
        Child<QRadioButton>(*dialog_, c.choice)->click();
        if (c.doNotShowAgain) {
            Child<QCheckBox>(*dialog_, "doNotShowAgainBox")->click();
        }
        Child<QPushButton>(*dialog_, "okButton")->click();
    });
    EXPECT_EQ(result, zeb::PromptDialog::kOk);
    EXPECT_FALSE(dialog_->isVisible());

    const auto pages = Runs("xdg-open", c.opensPage);
    const auto choosers = Runs("chooser", c.opensChooser);
    if (c.opensPage) {
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0], std::vector<std::string>{"http://" ZEB_VENDOR_HOST "/extension/xyz"});
    } else {
        EXPECT_TRUE(pages.empty());
    }
    if (c.opensChooser) {
        ASSERT_EQ(choosers.size(), 1u);
        EXPECT_EQ(choosers[0], std::vector<std::string>{target});
    } else {
        EXPECT_TRUE(choosers.empty());
    }

    // A fresh Globals is loaded from the store, so the check sees what was saved rather than the
    // dialog's own state.
    zeb::Globals stored;
    zeb::LoadDisabledExtensions(stored);
    EXPECT_EQ(zeb::IsExtensionDisabled(stored, "xyz"), c.doNotShowAgain);
    EXPECT_EQ(stored.disabled_exts.size(), c.doNotShowAgain ? 1u : 0u);

    if (c.doNotShowAgain) {
        // The next start for this extension goes straight to the chooser, without a prompt.
        zebtest::RecordingPrograms next({"xdg-open", "chooser"});
        ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
        EXPECT_EQ(zebtest::RunZeb({"/data/next.xyz"}), 0);
        const auto nextChoosers = next.WaitForRuns("chooser", std::chrono::seconds(20));
        ASSERT_EQ(nextChoosers.size(), 1u);
        EXPECT_EQ(nextChoosers[0], std::vector<std::string>{"/data/next.xyz"});
    }
}

// Find and read both open the page through xdg-open, and open with runs the chooser. Cases are
// named by index because gtest parameter names may hold only letters, digits and underscores, and
// the labels contain spaces.
INSTANTIATE_TEST_SUITE_P(
    Choices, PromptChoiceTest,
    ::testing::Values(ChoiceCase{"find", "findProgramChoice", false, true, false},
                      ChoiceCase{"find and remember", "findProgramChoice", true, true, false},
                      ChoiceCase{"read", "readAboutTypeChoice", false, true, false},
                      ChoiceCase{"read and remember", "readAboutTypeChoice", true, true, false},
                      ChoiceCase{"open with", "openWithChoice", false, false, true},
                      ChoiceCase{"open with and remember", "openWithChoice", true, false, true}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(PromptTest, EnterPressesOkWithTheFirstChoice) {
    SetTarget("README");
    // Return activates the default OK button with the starting find choice, and README has no
    // extension, so the no-ext page opens.
    const int result = ExecWhile(*dialog_, [&] { QTest::keyClick(dialog_.get(), Qt::Key_Return); });
    EXPECT_EQ(result, zeb::PromptDialog::kOk);
    const auto pages = Runs("xdg-open", true);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], std::vector<std::string>{"http://" ZEB_VENDOR_HOST "/extension/no-ext"});
}

TEST_F(PromptTest, EscapeKeepsThePromptAndClosingActsNever) {
    SetTarget("report.xyz");
    bool visibleAfterEscape = false;
    const int result = ExecWhile(*dialog_, [&] {
        Child<QRadioButton>(*dialog_, "openWithChoice")->click();
        Child<QCheckBox>(*dialog_, "doNotShowAgainBox")->click();
        // The choice and box are set first, so the test shows that neither Escape nor close() acts
        // on them.
        QTest::keyClick(dialog_.get(), Qt::Key_Escape);
        visibleAfterEscape = dialog_->isVisible();
        dialog_->close();
    });
    EXPECT_TRUE(visibleAfterEscape);
    EXPECT_EQ(result, zeb::PromptDialog::kClosed);
    EXPECT_TRUE(Runs("chooser", false).empty());
    EXPECT_TRUE(Runs("xdg-open", false).empty());
    EXPECT_TRUE(zebtest::StoredValueNames().empty());
}

}  // namespace
