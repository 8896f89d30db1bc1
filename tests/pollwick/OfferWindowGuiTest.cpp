// The offer window: its texts and layout from the answer, the page and download paths, cancel,
// dismiss, and which addresses it opens.
#include "pollwick/FormMainProbe.h"

#include <gtest/gtest.h>

#include <QPixmap>
#include <algorithm>
#include <cstdlib>

#include "platform/qt/MessageBox.h"
#include "tests/pollwick/GuiTestSupport.h"

namespace pollwick {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::GuiFixture;
using testing::PumpFor;
using testing::PumpUntil;
using testing::ScriptOptions;

constexpr auto kBound = 90s;

class OfferWindow : public GuiFixture {
protected:
    void SetUp() override {
        // The base SetUp must run first: it wires the dispatcher to Qt, loads the home's
        // Configuration and sets the download folder that every download test below reads through
        // downloads_.
        GuiFixture::SetUp();
        // A recording opener first on PATH: every address the window opens lands in opened_.
        const fs::path bin = home_.home().Root() / "bin";
        opened_ = home_.home().Root() / "opened.txt";
        testsupport::WriteFile(bin / "xdg-open",
                               "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_.string() + "'\n");
        // fs::permissions replaces the mode by default, so the script ends with owner read, write
        // and execute; without the execute bit the shell could not start it.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        // The recording bin goes before the inherited PATH, so a lookup of xdg-open finds the
        // script before any opener installed on the machine.
        path_ = std::make_unique<testsupport::ScopedEnv>("PATH", bin.string() + ":" + std::getenv("PATH"));
    }

    // Makes the window and lets it run its start-up message.
    std::unique_ptr<TFormMain> makeForm() {
        // The form takes data_ as it stands now, so each test fills in the DisplayData fields
        // before calling makeForm; later changes to data_ are not re-applied by this call.
        auto form = std::make_unique<TFormMain>(data_);
        // EXPECT rather than ASSERT, since a function returning a value cannot use ASSERT; a form
        // that never initialises still records a failure within ten seconds.
        EXPECT_TRUE(PumpUntil([&] { return form->Initialised(); }, 10s));
        // Shown here so that the later isVisible checks reflect only what the form does to itself
        // after its buttons are clicked.
        form->show();
        return form;
    }

    // The addresses opened so far, once the openers started have written as many lines as expected holds
    // (each runs as a program of its own, late on a loaded machine), and after a moment for any more.
    std::string opened(const std::string& expected) {
        // One opener run writes one line, so the number of newlines counts the addresses opened.
        const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
        // With an empty expectation the count needed is zero and the wait ends at once, leaving
        // only the pause below to catch an unwanted opening.
        PumpUntil([&] { return lines(testsupport::ReadFile(opened_)) >= lines(expected); }, kBound);
        // The extra 300 ms lets openers that started after the count was reached write their
        // lines, so a surplus address shows up as a mismatch instead of passing.
        PumpFor(300ms);
        return testsupport::ReadFile(opened_);
    }

    // An installer script that writes marker, padded to size bytes so that it is fetched in parts.
    std::string installer(const fs::path& marker, size_t size) {
        // The script writes "ran" to the marker and exits 0; the padding after the exit never
        // runs. Each padding line is 48 bytes, so a size of 600000 yields a script of at least
        // 600000 bytes, at most 47 over.
        std::string script = "#!/bin/sh\necho ran > '" + marker.string() + "'\nexit 0\n";
        while (script.size() < size) {
            script += "# padding line of the test installer, never run\n";
        }
        return script;
    }

    // Writes the file before starting a server on serverRoot_, and replaces any earlier server_,
    // so a test calls this once and then reads server_ for its address.
    void serve(const std::string& name, const std::string& data, const std::string& script = "{}") {
        testsupport::WriteFile(serverRoot_.Path() / name, data);
        testsupport::HttpServerOptions options = ScriptOptions(script);
        options.root = serverRoot_.Path();
        server_ = std::make_unique<testsupport::HttpServer>(options);
    }

    void saveScreenshot(QWidget& form, const char* name) {
        // Screenshots are only taken when the environment names a folder; otherwise this does
        // nothing and the test is unaffected.
        if (const char* dir = std::getenv("POLLWICK_SCREENSHOT_DIR")) {
            form.grab().save(QString::fromStdString((fs::path(dir) / name).string()));
        }
    }

    // The form writes its state back into this object: tests read uiState from data_ after clicks
    // to follow the window's progress.
    DisplayData data_;
    fs::path opened_;
    std::unique_ptr<testsupport::ScopedEnv> path_;
    testsupport::TempDir serverRoot_;
    // Null until serve is called; tests that read server_ call serve first.
    std::unique_ptr<testsupport::HttpServer> server_;
};

// A default DisplayData must leave the designed texts, sizes and controls untouched.
TEST_F(OfferWindow, EmptyAnswerKeepsTheDesignAndShowsTheCheckBox) {
    auto form = makeForm();
    EXPECT_EQ(form->windowTitle(), "Plumbrook Update Available!");
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Update Now");
    EXPECT_EQ(FormMainProbe(*form).ButtonDismiss()->text(), "Remind me later");
    EXPECT_EQ(FormMainProbe(*form).CheckNotAgain()->text(), "Don't remind me of this update again");
    EXPECT_TRUE(FormMainProbe(*form).CheckNotAgain()->isVisible());
    EXPECT_FALSE(FormMainProbe(*form).LabelProgress()->isVisible());
    EXPECT_FALSE(FormMainProbe(*form).ProgressBar()->isVisible());
    // The design client area is 598 by 304; the answer-driven sizes below are measured against
    // these numbers.
    EXPECT_EQ(form->ClientWidth(), 598);
    EXPECT_EQ(form->ClientHeight(), 304);
    // The action button's right edge is 457 + 120 = 577, which leaves 21 pixels to the 598 client
    // edge; the same margin is kept when the client widens.
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->geometry(), QRect(457, 263, 120, 25));
    // Description height -1: it reaches down to the bottom of the progress bar.
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->geometry(), QRect(64, 96, 513, 204 + 17 - 96));
    EXPECT_TRUE(FormMainProbe(*form).ImageProductIcon()->pixmap().isNull());
    // The title bar offers no close button: the offer ends through its buttons.
    EXPECT_FALSE(form->windowFlags() & Qt::WindowCloseButtonHint);
    // Asking the window to close is refused while the offer is open, so the form stays visible.
    form->close();
    EXPECT_TRUE(form->isVisible());
}

// Every text and layout field of the answer is set at once, to show each one reaches its control.
TEST_F(OfferWindow, AnswerTextsAndGeometryAreApplied) {
    data_.caption = "Foo 2.0 is here";
    data_.topMessage = "<b>A new Foo</b> <a href=\"https://foo.example/\">is out</a>";
    data_.productName = "<font color=\"#1565c0\">Foo Player</font>";
    data_.versionText = "Version 2.0 (you have 1.0)";
    data_.bottomMessage = "<i>Free as always</i>";
    data_.checkBoxCaption = "Never again";
    data_.actionCaption = "Get it";
    data_.dismissCaption = "Later";
    data_.content = "First line\n<b>Second</b> line\nThird";
    data_.iconIndex = 3;
    data_.clientWidth = 640;
    data_.clientHeight = 200;  // below the design height: the window keeps its design height
    data_.actionWidth = 100;
    data_.dismissLeft = 10;
    data_.descriptionHeight = 50;
    data_.versionTextVisible = false;
    auto form = makeForm();
    saveScreenshot(*form, "offer.png");
    EXPECT_EQ(form->windowTitle(), "Foo 2.0 is here");
    EXPECT_EQ(FormMainProbe(*form).LabelTopMessage()->text().toStdString(), data_.topMessage);
    EXPECT_EQ(FormMainProbe(*form).LabelTopMessage()->textFormat(), Qt::RichText);
    EXPECT_EQ(FormMainProbe(*form).LabelBottomMessage()->text().toStdString(), data_.bottomMessage);
    EXPECT_EQ(FormMainProbe(*form).CheckNotAgain()->text(), "Never again");
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Get it");
    EXPECT_EQ(FormMainProbe(*form).ButtonDismiss()->text(), "Later");
    // versionTextVisible false hides the version label while the product name label stays shown.
    EXPECT_FALSE(FormMainProbe(*form).LabelProductVersion()->isVisible());
    EXPECT_TRUE(FormMainProbe(*form).LabelProductName()->isVisible());
    // Content is split on newlines, one list entry per line: three lines give three entries, with
    // markup left in the text.
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->count(), 3);
    // Index 3 is within the icon table, so a pixmap is set.
    EXPECT_FALSE(FormMainProbe(*form).ImageProductIcon()->pixmap().isNull());
    // The width 640 is taken, while the height 200 is raised to the design's 304; the width gain
    // of 640 - 598 = 42 drives the positions checked next.
    EXPECT_EQ(form->ClientWidth(), 640);
    EXPECT_EQ(form->ClientHeight(), 304);
    // Right-anchored buttons follow the wider client; left-anchored edges stay.
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->geometry(), QRect(457 + 42, 263, 100, 25));
    // dismissLeft is a design-space left edge: 10 becomes 52 after the 42-pixel shift, and the
    // button keeps its design width of 120.
    EXPECT_EQ(FormMainProbe(*form).ButtonDismiss()->geometry(), QRect(10 + 42, 263, 120, 25));
    // The description widens by 42 to 555 while its height comes from descriptionHeight, 50,
    // instead of reaching down to the bar.
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->geometry(), QRect(64, 96, 513 + 42, 50));
    EXPECT_EQ(FormMainProbe(*form).LabelTopMessage()->geometry().width(), 561 + 42);
}

// Runs a real check against a local server whose answer carries the window's texts as tagged
// fields.
TEST_F(OfferWindow, CheckedAnswerOpensTheWindowWithItsTexts) {
    testsupport::HttpServer server(ScriptOptions(
        testing::BodyScript("/check", testing::TaggedAnswer({{"data", "Y"},
                                                             {"ver", "2.0"},
                                                             {"fc", "Foo 2.0 Available"},
                                                             {"h1", "<b>Foo 2.0</b> is ready"},
                                                             {"nmc", "Foo Player"},
                                                             {"vtc", "You have ##CURRVER##"},
                                                             {"abc", "Install"},
                                                             {"icnid", "1"},
                                                             {"content", "Faster start\nNew skins"}}))));
    // Points updates.cfg at the local server, writes a state with a zero start-up delay, and
    // reloads the configuration so both take effect before the check.
    testing::UpdatesCfg cfg;
    cfg.url = server.Url("/check");
    home_.writeUpdatesCfg(cfg);
    home_.writeState("delay_min_after_startup=0\n");
    home_.loadConfiguration();
    // CheckForUpdates fills data_ from the answer and returns true when there is an offer to show.
    ASSERT_TRUE(CheckForUpdates(home_.programFolder(), data_, kDesignClientWidth, kDesignClientHeight));
    auto form = makeForm();
    saveScreenshot(*form, "checked-offer.png");
    EXPECT_EQ(form->windowTitle(), "Foo 2.0 Available");
    EXPECT_EQ(FormMainProbe(*form).LabelTopMessage()->text(), "<b>Foo 2.0</b> is ready");
    // The ##CURRVER## placeholder in the answer is replaced by the installed version string of the
    // fixture's home.
    EXPECT_EQ(FormMainProbe(*form).LabelProductVersion()->text(), "You have 1.0 (build 7)");
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Install");
    // "Faster start\nNew skins" holds one newline, so the description has two entries.
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->count(), 2);
}

// Oversized captions, control characters, unclosed markup and file links must not stop the window
// from opening or reach the opener.
TEST_F(OfferWindow, HostileTextsAreShownWithoutHarm) {
    data_.caption = std::string(1 << 20, 'C') + "\x01\x1b[2J";
    data_.topMessage = "<img src=\"file:///etc/passwd\"><a href=\"file:///etc/passwd\">x</a>\x07";
    data_.productName = "<script>alert(1)</script><table><tr><td>";
    data_.content = std::string(5000, '\n') + "<b>unclosed";
    data_.checkBoxCaption = std::string(100000, 'x');
    auto form = makeForm();
    // 5000 newlines followed by "<b>unclosed" split into 5001 entries: 5000 empty lines and the
    // last one holding the markup.
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->count(), 5001);
    // The signal is emitted directly, as a click on the link would, so the label's handler must
    // refuse the file address.
    emit FormMainProbe(*form).LabelTopMessage()->linkActivated("file:///etc/passwd");
    // An empty expectation returns after the short pause; an empty log means the address never
    // reached the opener.
    EXPECT_EQ(opened(""), "");
}

// A client 100 pixels taller than the design moves the bottom-anchored controls down by 100: the
// action button from 263 to 363 and the bar from 204 to 304, and the description grows from 125 to
// 225.
TEST_F(OfferWindow, TallerClientMovesTheBottomAnchoredControls) {
    data_.clientHeight = 404;
    auto form = makeForm();
    EXPECT_EQ(form->ClientHeight(), 404);
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->geometry().top(), 363);
    EXPECT_EQ(FormMainProbe(*form).ProgressBar()->geometry().top(), 304);
    EXPECT_EQ(FormMainProbe(*form).MemoDescription()->geometry().height(), 125 + 100);
}

// Icon indices run from 0 up to kIconCount - 1, each a 32 by 32 image; indices outside that range
// give a null image instead of failing.
TEST_F(OfferWindow, IconsExistOnlyForTheSevenIndices) {
    for (int i = 0; i < TFormMain::kIconCount; ++i) {
        EXPECT_EQ(TFormMain::ProductIcon(i).size(), QSize(32, 32));
    }
    EXPECT_TRUE(TFormMain::ProductIcon(7).isNull());
    EXPECT_TRUE(TFormMain::ProductIcon(-1).isNull());
    data_.iconIndex = 7;
    auto form = makeForm();
    // An out-of-range index in the answer leaves the icon area empty.
    EXPECT_TRUE(FormMainProbe(*form).ImageProductIcon()->pixmap().isNull());
}

// A link to try and whether the opener is expected to receive it.
struct LinkCase {
    const char* link;
    bool opened;
};

// Lets gtest print the link itself when naming or reporting a parameter.
void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.link;
}

class LabelLinks : public OfferWindow, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(LabelLinks, OnlyWebAddressesAreOpened) {
    data_.topMessage = "text";
    auto form = makeForm();
    // Both labels get the same link, so an accepted address shows up twice in the log and a
    // refused one not at all.
    emit FormMainProbe(*form).LabelTopMessage()->linkActivated(QString::fromUtf8(GetParam().link));
    emit FormMainProbe(*form).LabelBottomMessage()->linkActivated(QString::fromUtf8(GetParam().link));
    const std::string expected =
        GetParam().opened ? std::string(GetParam().link) + "\n" + GetParam().link + "\n" : "";
    EXPECT_EQ(opened(expected), expected) << GetParam().link;
}

// Only http and https addresses are accepted, the scheme compared without regard to case; other
// schemes, plain paths, a bare host, a text starting with a dash and an empty link all stay
// unopened.
INSTANTIATE_TEST_SUITE_P(Addresses, LabelLinks,
                         ::testing::Values(LinkCase{"https://foo.example/news", true},
                                           LinkCase{"HTTP://foo.example/", true},
                                           LinkCase{"file:///etc/passwd", false},
                                           LinkCase{"javascript:alert(1)", false},
                                           LinkCase{"smb://host/share", false},
                                           LinkCase{"/etc/passwd", false}, LinkCase{"www.foo.example", false},
                                           LinkCase{"-e http://foo.example/", false}, LinkCase{"", false}));

// With downloadInWindow false, the action button opens targetUrl as a page instead of downloading
// it.
class PageOffer : public OfferWindow, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PageOffer, ActionOpensOnlyAWebPageAndCloses) {
    data_.downloadInWindow = false;
    data_.targetUrl = GetParam().link;
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // The window closes on the click whether or not the address was accepted.
    EXPECT_FALSE(form->isVisible());
    const std::string expected = GetParam().opened ? std::string(GetParam().link) + "\n" : "";
    EXPECT_EQ(opened(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Addresses, PageOffer,
                         ::testing::Values(LinkCase{"https://foo.example/download", true},
                                           LinkCase{"file:///etc/passwd", false},
                                           LinkCase{"ftp://foo.example/setup", false}));

// The 600000-byte installer is large enough to be fetched as several ranged parts, then run once
// it is whole.
TEST_F(OfferWindow, AcceptingDownloadsTheInstallerInPartsAndRunsIt) {
    const fs::path marker = home_.home().Root() / "installer-ran";
    serve("setup.sh", installer(marker, 600000));
    data_.targetUrl = server_->Url("/setup.sh");
    data_.saveAsFileName = "FooSetup.sh";
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // The click switches the window to downloading at once, before any event is pumped: Cancel
    // replaces the action, dismiss hides and the bar shows.
    EXPECT_EQ(data_.uiState, DisplayData::kDownloading);
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Cancel");
    EXPECT_FALSE(FormMainProbe(*form).ButtonDismiss()->isVisible());
    EXPECT_TRUE(FormMainProbe(*form).ProgressBar()->isVisible());
    // ASSERT, because the checks after this only make sense once the installer has run and written
    // its marker.
    ASSERT_TRUE(PumpUntil([&] { return fs::exists(marker); }, kBound));
    EXPECT_EQ(testsupport::ReadFile(marker), "ran\n");
    EXPECT_EQ(data_.uiState, DisplayData::kDone);
    EXPECT_FALSE(form->isVisible());
    EXPECT_EQ(FormMainProbe(*form).ProgressBar()->value(), 100);
    // The installer is saved under saveAsFileName in the configured download folder.
    EXPECT_TRUE(fs::exists(downloads_ / "FooSetup.sh"));

    int ranged = 0;
    for (const auto& r : server_->RequestsFor("/setup.sh")) {
        // A request for bytes 0 to 1 is left out, so only the ranged requests for the content's
        // parts count towards the two needed.
        if (r.HasHeader("range") && r.Header("range") != "bytes=0-1") {
            ++ranged;
        }
    }
    EXPECT_GE(ranged, 2) << "the installer came in parts";
}

// Runnable means an ELF program, taken here from /bin/true, or a file starting with "#!"; a script
// without that line, an archive, a file holding only the first three bytes of the four-byte ELF
// magic, an empty file and a missing file are not.
TEST(InstallerKind, OnlyElfProgramsAndHashBangScriptsRunDirectly) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        bool runnable;
    };
    const Case cases[] = {
        {"elf", testsupport::ReadFile("/bin/true"), true},
        {"script.sh", "#!/bin/sh\nexit 0\n", true},
        {"bare.sh", "echo no interpreter line\n", false},
        {"package.deb", "!<arch>\ndebian-binary   ", false},
        {"image.AppImage", std::string("\x7f" "EL", 3), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        testsupport::WriteFile(dir.Path() / c.name, c.content);
        EXPECT_EQ(TFormMain::IsDirectlyRunnable((dir.Path() / c.name).string()), c.runnable) << c.name;
    }
    EXPECT_FALSE(TFormMain::IsDirectlyRunnable((dir.Path() / "missing").string()));
}

// A case's name for the test, the name the download is saved as, and the bytes that begin the
// file.
struct OpenedInstallerCase {
    const char* name;
    const char* saveAs;
    const char* content;
};

void PrintTo(const OpenedInstallerCase& c, std::ostream* os) { *os << c.name; }

class OpenedInstaller : public OfferWindow, public ::testing::WithParamInterface<OpenedInstallerCase> {};

// A package or a script without an interpreter line is handed to the desktop's opener, never run.
TEST_P(OpenedInstaller, IsHandedToTheOpenerAndNeverMadeExecutable) {
    const fs::path marker = home_.home().Root() / "installer-ran";
    // The echo line would write the marker if the file were ever run by a shell; resize pads the
    // content with newlines to 300000 bytes.
    std::string content = std::string(GetParam().content) + "echo ran > '" + marker.string() + "'\n";
    content.resize(300000, '\n');
    serve("dl.bin", content);
    data_.targetUrl = server_->Url("/dl.bin");
    data_.saveAsFileName = GetParam().saveAs;
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // Handing the file to the opener ends with the window closing, so its hiding marks the end of
    // the download and the hand-off.
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }, kBound));
    const fs::path saved = downloads_ / GetParam().saveAs;
    // The opener receives the full path of the saved file.
    EXPECT_EQ(opened(saved.string() + "\n"), saved.string() + "\n");
    EXPECT_EQ(data_.uiState, DisplayData::kDone);
    // No execute bit for owner, group or others is set on a file handed to the opener.
    EXPECT_EQ(fs::status(saved).permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none);
    EXPECT_FALSE(fs::exists(marker));
}

// The third argument names each instance after the case's name instead of its index.
INSTANTIATE_TEST_SUITE_P(Kinds, OpenedInstaller,
                         ::testing::Values(OpenedInstallerCase{"Package", "FooSetup.deb", "!<arch>\n"},
                                           OpenedInstallerCase{"ScriptWithoutInterpreterLine", "FooSetup.sh",
                                                               "# setup\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfferWindow, InstallerThatCannotBeOpenedIsReportedAsAFailure) {
    // 150000 bytes of 'p' are neither ELF nor a "#!" script, so the window takes the opener path.
    serve("dl.bin", std::string(150000, 'p'));
    data_.targetUrl = server_->Url("/dl.bin");
    data_.saveAsFileName = "FooSetup.deb";
    auto form = makeForm();
    // No opener anywhere on the search path.
    testsupport::TempDir emptyBin;
    // PATH is replaced after the form is made and before the click, pointing only at an empty
    // folder, so no opener can be found when the download finishes.
    testsupport::ScopedEnv noOpener("PATH", emptyBin.Path().string());
    FormMainProbe(*form).ButtonAction()->click();
    ASSERT_TRUE(PumpUntil([&] { return data_.uiState == DisplayData::kFailed; }, kBound));
    // The pause lets late events arrive, proving the window stays open with the error instead of
    // closing later.
    PumpFor(700ms);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(FormMainProbe(*form).LabelProgress()->text(),
              "Error: Could not start the downloaded installer.");
    // After a failure the action button turns into an enabled Close.
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Close");
    EXPECT_TRUE(FormMainProbe(*form).ButtonAction()->isEnabled());
}

TEST_F(OfferWindow, CancelStopsTheDownloadAndRunsNothing) {
    const fs::path marker = home_.home().Root() / "installer-ran";
    // The server script paces this file so the transfer is still running when the cancel click
    // arrives.
    serve("setup.sh", installer(marker, 600000), R"({"/setup.sh": {"rate": 60000}})");
    data_.targetUrl = server_->Url("/setup.sh");
    data_.saveAsFileName = "FooSetup.sh";
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // Waiting for the server to see a request makes the cancel hit a transfer in progress.
    ASSERT_TRUE(PumpUntil([&] { return !server_->RequestsFor("/setup.sh").empty(); }, kBound));
    // The second click lands on the same button, now reading Cancel.
    FormMainProbe(*form).ButtonAction()->click();
    EXPECT_EQ(data_.uiState, DisplayData::kCancelled);
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Close");
    EXPECT_EQ(FormMainProbe(*form).LabelProgress()->text(), "Cancelled");
    EXPECT_EQ(FormMainProbe(*form).ProgressBar()->value(), 0);

    // The cancel stops the running transfer; whatever the worker reports afterwards is ignored.
    DownloadQueueThreadInfo* info = form->Queue()->Info(0);
    // Waits until queue slot 0 reports its worker done, then pumps 1.5 seconds more so any late
    // progress or completion messages are delivered and shown to be ignored.
    ASSERT_TRUE(PumpUntil([&] { return info->locked_getDone(); }, kBound));
    PumpFor(1500ms);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(data_.uiState, DisplayData::kCancelled);
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Close");
    EXPECT_EQ(FormMainProbe(*form).LabelProgress()->text(), "Cancelled");
    EXPECT_EQ(FormMainProbe(*form).ProgressBar()->value(), 0);
    EXPECT_TRUE(form->isVisible());
    // Close on a cancelled window hides it.
    FormMainProbe(*form).ButtonAction()->click();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(OfferWindow, FailedDownloadWithoutFallbackStaysWithTheError) {
    serve("other.bin", "x");
    // Only other.bin is served, so the target address fails; with no fallbackUrl the window stays
    // with the error.
    data_.targetUrl = server_->Url("/missing.sh");
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    ASSERT_TRUE(PumpUntil([&] { return data_.uiState == DisplayData::kFailed; }, kBound));
    PumpFor(700ms);
    EXPECT_TRUE(form->isVisible());
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Close");
    EXPECT_EQ(FormMainProbe(*form).LabelProgress()->text().left(7), "Error: ");
    // A failure without a fallback opens nothing.
    EXPECT_EQ(opened(""), "");
    FormMainProbe(*form).ButtonAction()->click();
    EXPECT_FALSE(form->isVisible());
}

// Every byte came, but the file is not what the server announced: the window says so and empties the bar
// that the arriving bytes had nearly filled.
TEST_F(OfferWindow, DownloadThatFailsAfterItsBytesArrivedEmptiesTheBar) {
    // The file is about 600000 bytes while the server announces 610000, so the download fails only
    // after its bytes have arrived.
    const fs::path marker = home_.home().Root() / "installer-ran";
    // Paced, so that the parts' progress outlasts the window's progress throttle and reaches the bar.
    serve("setup.sh", installer(marker, 600000), R"({"/setup.sh": {"announce_total": 610000, "rate": 400000}})");
    data_.targetUrl = server_->Url("/setup.sh");
    data_.saveAsFileName = "FooSetup.sh";
    auto form = makeForm();
    // Keeps the highest bar value seen while pumping, since the bar is emptied once the failure
    // arrives.
    int highest = 0;
    FormMainProbe(*form).ButtonAction()->click();
    ASSERT_TRUE(PumpUntil(
        [&] {
            highest = std::max(highest, FormMainProbe(*form).ProgressBar()->value());
            return data_.uiState == DisplayData::kFailed;
        },
        kBound));
    PumpFor(700ms);
    EXPECT_GT(highest, 0) << "the bar had moved";
    EXPECT_EQ(FormMainProbe(*form).ProgressBar()->value(), 0);
    EXPECT_EQ(FormMainProbe(*form).LabelProgress()->text().left(7), "Error: ");
    // The reason shown is specific to the failure, not the generic download message.
    EXPECT_NE(FormMainProbe(*form).LabelProgress()->text(), "Error: Problem handling download");
    EXPECT_FALSE(fs::exists(marker));
    // Neither the installer ran nor the incomplete file was left in the download folder.
    EXPECT_FALSE(fs::exists(downloads_ / "FooSetup.sh"));
}

// A case's name and the route script spliced in for "/dl.deb".
struct HostileServerCase {
    const char* name;
    const char* route;  // of "/dl.deb"; versions serve a.deb, then b.deb
};

void PrintTo(const HostileServerCase& c, std::ostream* os) { *os << c.name; }

class HostileServerOffer : public OfferWindow, public ::testing::WithParamInterface<HostileServerCase> {};

// Servers that name no version, honour ranges only at first, or answer short ranges with nothing: the
// package handed to the opener is one version of the file, whole.
TEST_P(HostileServerOffer, OpensOneWholeVersionOfTheFile) {
    // Two 1.5 MB files of equal length that differ after a shared package header, so a mix of
    // their parts would be the right size yet match neither.
    std::string a(1500000, 'a');
    std::string b(1500000, 'b');
    a.replace(0, 8, "!<arch>\n");
    b.replace(0, 8, "!<arch>\n");
    testsupport::WriteFile(serverRoot_.Path() / "a.deb", a);
    testsupport::WriteFile(serverRoot_.Path() / "b.deb", b);
    // The route text is wrapped as the value of "/dl.deb" in the server script, and dl.deb itself
    // starts out equal to a.
    serve("dl.deb", a, std::string(R"({"/dl.deb": )") + GetParam().route + "}");
    data_.targetUrl = server_->Url("/dl.deb");
    data_.saveAsFileName = "FooSetup.deb";
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // On a timeout the progress label's text is printed, showing why the window stayed open.
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }, kBound))
        << FormMainProbe(*form).LabelProgress()->text().toStdString();
    const fs::path saved = downloads_ / "FooSetup.deb";
    EXPECT_EQ(opened(saved.string() + "\n"), saved.string() + "\n");
    const std::string got = testsupport::ReadFile(saved);
    // The saved file must equal one version byte for byte, not a mix of parts from both.
    EXPECT_TRUE(got == a || got == b) << "one version, whole";
}

// Each case's name becomes the test's name; the route scripts switch files after two requests with
// no validators, stop honouring ranges after two requests, or answer short ranges with nothing.
INSTANTIATE_TEST_SUITE_P(
    Servers, HostileServerOffer,
    ::testing::Values(HostileServerCase{"NoValidatorSameLengthChange",
                                        R"({"versions": [{"file": "a.deb", "requests": 2}, {"file": "b.deb"}],
                                            "etag": "none", "last_modified": false})"},
                      HostileServerCase{"RangeHonouredOnlyFirst",
                                        R"({"ranges_honoured": 2, "etag": "none", "last_modified": false})"},
                      HostileServerCase{"EmptyShortRanges", R"({"short_by_one": true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure's reason is long; the window shows it whole, wrapped above the bar, never cut at its edge.
TEST_F(OfferWindow, LongErrorIsShownWholeAboveTheBar) {
    // The server answers /setup.sh with status 417, which the window reports as a long error
    // reason.
    serve("other.bin", "x", R"({"/setup.sh": {"statuses": [417]}})");
    data_.targetUrl = server_->Url("/setup.sh");
    data_.saveAsFileName = "FooSetup.sh";
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    ASSERT_TRUE(PumpUntil([&] { return data_.uiState == DisplayData::kFailed; }, kBound));
    PumpFor(700ms);
    saveScreenshot(*form, "long-error.png");
    QLabel& label = *FormMainProbe(*form).LabelProgress();
    ASSERT_TRUE(label.text().startsWith("Error: ")) << label.text().toStdString();
    // Checks the premise: the reason is wider than the label, so it can only fit by wrapping.
    ASSERT_GT(label.fontMetrics().horizontalAdvance(label.text()), label.width()) << "a text longer than a line";
    EXPECT_TRUE(label.wordWrap());
    // heightForWidth gives the height the wrapped text needs at the label's width; the label must
    // be at least that tall.
    EXPECT_GE(label.height(), label.heightForWidth(label.width())) << "every line of it shows";
    EXPECT_EQ(label.toolTip(), label.text());
    const QRect text = label.geometry();
    // The layout keeps the description above the error and the error above the bar, all within the
    // window's width.
    EXPECT_LT(text.bottom(), FormMainProbe(*form).ProgressBar()->geometry().top());
    EXPECT_LT(FormMainProbe(*form).MemoDescription()->geometry().bottom(), text.top())
        << "the description gives way";
    EXPECT_LE(text.right(), form->width());
}

// Runs a failed download with each fallback address and checks which of them reach the opener.
class FallbackPage : public OfferWindow, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FallbackPage, FailedDownloadOpensOnlyAWebFallback) {
    serve("other.bin", "x");
    data_.targetUrl = server_->Url("/missing.sh");
    data_.fallbackUrl = GetParam().link;
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // The window closes after a failed download whenever a fallback is set, even when that
    // fallback is refused and nothing is opened.
    ASSERT_TRUE(PumpUntil([&] { return !form->isVisible(); }, kBound));
    EXPECT_EQ(data_.uiState, DisplayData::kFailed);
    const std::string expected = GetParam().opened ? std::string(GetParam().link) + "\n" : "";
    EXPECT_EQ(opened(expected), expected);
}

INSTANTIATE_TEST_SUITE_P(Addresses, FallbackPage,
                         ::testing::Values(LinkCase{"https://foo.example/manual-download", true},
                                           LinkCase{"javascript:alert(1)", false},
                                           LinkCase{"file:///bin/sh", false}));

TEST_F(OfferWindow, InvalidDownloadAddressIsReportedAndNothingIsFetched) {
    std::vector<std::string> boxes;
    // The hook records each message box's text and answers Ok, so no real dialog blocks the test.
    platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        boxes.push_back(r.text);
        return platform::TMessageResult::Ok;
    });
    // An ftp address is refused as a download target.
    data_.targetUrl = "ftp://foo.example/setup";
    auto form = makeForm();
    FormMainProbe(*form).ButtonAction()->click();
    // The box is shown during the click itself, exactly once.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "ftp://foo.example/setup is not a valid link.");
    // After the refusal the window stays in the downloading state with Cancel showing, and the
    // next check shows nothing was queued.
    EXPECT_EQ(data_.uiState, DisplayData::kDownloading);
    EXPECT_EQ(FormMainProbe(*form).ButtonAction()->text(), "Cancel");
    PumpFor(500ms);
    EXPECT_EQ(form->Queue()->WaitingCount(), 0);
    EXPECT_FALSE(form->Queue()->Info(0)->locked_checkIfHasVideoCopy());
    // Cancel, then Close, end the window as for any other download.
    FormMainProbe(*form).ButtonAction()->click();
    EXPECT_EQ(data_.uiState, DisplayData::kCancelled);
    FormMainProbe(*form).ButtonAction()->click();
    EXPECT_FALSE(form->isVisible());
}

TEST_F(OfferWindow, DismissWithTheBoxCheckedIgnoresTheOfferedVersion) {
    data_.offeredVersion = "2.0";
    auto form = makeForm();
    FormMainProbe(*form).CheckNotAgain()->setChecked(true);
    FormMainProbe(*form).ButtonDismiss()->click();
    EXPECT_FALSE(form->isVisible());
    // Reloading from disk proves the ignored version was written to the state, not only held in
    // memory.
    home_.loadConfiguration();
    EXPECT_EQ(gConfig->ignore_version, "2.0");
    // Ignoring a version leaves the ad setting as it was.
    EXPECT_FALSE(gConfig->no_ads);
}

TEST_F(OfferWindow, DismissWithTheBoxCheckedForAnAdStopsAds) {
    // For an ad the checked box sets no_ads and leaves ignore_version empty.
    data_.adShown = true;
    auto form = makeForm();
    FormMainProbe(*form).CheckNotAgain()->setChecked(true);
    FormMainProbe(*form).ButtonDismiss()->click();
    home_.loadConfiguration();
    EXPECT_TRUE(gConfig->no_ads);
    EXPECT_TRUE(gConfig->ignore_version.empty());
}

TEST_F(OfferWindow, DismissWithoutTheBoxWritesNothing) {
    home_.writeState("days_between_checks=5\n");
    home_.loadConfiguration();
    data_.offeredVersion = "2.0";
    auto form = makeForm();
    FormMainProbe(*form).ButtonDismiss()->click();
    EXPECT_FALSE(form->isVisible());
    // The state file is byte for byte what the test wrote, so a plain dismiss saves nothing.
    EXPECT_EQ(testsupport::ReadFile(home_.stateFile()), "days_between_checks=5\n");
}

}  // namespace
}  // namespace pollwick
