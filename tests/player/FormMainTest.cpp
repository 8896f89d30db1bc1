#include "player/FormMainSrc.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/play/FFPlayPipeline.h"
#include "engine/play/VideoState.h"
#include "platform/Dispatcher.h"
#include "platform/Registry.h"
#include "platform/qt/MessageBox.h"
#include "platform/qt/QtDispatcher.h"
#include "player/BarControls.h"
#include "player/Configuration.h"
#include "player/DialogRaiser.h"
#include "player/FormAboutSrc.h"
#include "player/FormDonateSrc.h"
#include "player/FormMainProbe.h"
#include "player/FormSettingsSrc.h"
#include "player/FullScreen.h"
#include "player/OpenDialogFilter.h"
#include "player/PlayableFile.h"
#include "player/SeekBar.h"
#include "player/Skin.h"
#include "player/VideoPanel.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_foreground.h"
#include "winutils/Winutils_screen.h"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>

namespace {

using player::TFormMain;
using testsupport::Clip;
using testsupport::MakeClip;

bool WaitFor(const std::function<bool()>& done, unsigned timeoutMs = 60000) {
    return platform::WaitPumping(done, timeoutMs);
}

class FormMainTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InstallQtDispatcher(); }
    void TearDown() override {
        form_.reset();
        config_.reset();
        platform::UninstallQtDispatcher();
    }

    void StoreInteger(const std::string& name, int32_t value) {
        platform::TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(player::kPreferencesKey, true));
        reg.WriteInteger(name, value);
    }
    int32_t StoredInteger(const std::string& name) {
        platform::TRegistry reg;
        EXPECT_TRUE(reg.OpenKeyReadOnly(player::kPreferencesKey));
        return reg.ReadInteger(name);
    }

    // Builds and shows the window as the program does, and lets its deferred start-up run.
    TFormMain& Start(std::vector<std::string> arguments = {}) {
        config_ = std::make_unique<player::Configuration>(programFolder_.Path());
        form_ = std::make_unique<TFormMain>(*config_, std::move(arguments));
        form_->SetDonationCheck([this] { ++donationChecks_; });
        EXPECT_FALSE(form_->ShowMainForm().has_value());
        EXPECT_TRUE(WaitFor([this] { return Probe(*form_).Initialised(); }));
        return *form_;
    }

    TFormMain& StartPlaying(Clip clip) {
        TFormMain& form = Start();
        Probe(form).PlayFile(MakeClip(clip).string());
        return form;
    }

    testsupport::IsolatedHome home_;
    testsupport::TempDir programFolder_;
    testsupport::ScopedEnv audio_{"SDL_AUDIODRIVER", "dummy"};
    testsupport::ScopedEnv video_{"SDL_VIDEODRIVER", "dummy"};
    std::unique_ptr<player::Configuration> config_;
    std::unique_ptr<TFormMain> form_;
    int donationChecks_ = 0;
};

TEST_F(FormMainTest, WindowHasTheBarsControlsInOrder) {
    TFormMain& form = Start();
    EXPECT_EQ(form.windowTitle(), "Strevio");
    EXPECT_EQ(form.size(), QSize(586, 347));
    EXPECT_EQ(form.minimumSize(), QSize(268, 150));
    EXPECT_EQ(Probe(form).PanelControls()->height(), 36);
    EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "BAR");
    EXPECT_EQ(player::SkinSection(Probe(form).PanelControls()), "BARPANEL");
    EXPECT_EQ(player::SkinSection(Probe(form).PanelDuration()), "BUTTON");
    EXPECT_EQ(player::SkinSection(Probe(form).TrackBarProgress()), "TRACKBAR");

    // Left to right in this order, side by side, filling the bar's width.
    const std::vector<QWidget*> expected = {Probe(form).ButtonStop(),  Probe(form).ButtonPlayOrPause(), Probe(form).PanelDuration(),
                                            Probe(form).ButtonOpen(),  Probe(form).ButtonSetup(),       Probe(form).ButtonAbout(),
                                            Probe(form).ButtonSound(), Probe(form).PanelVolume()};
    int x = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i]->parentWidget(), Probe(form).PanelControls()) << i;
        EXPECT_FALSE(expected[i]->isHidden()) << i;
        EXPECT_EQ(expected[i]->x(), x) << i;
        x += expected[i]->width();
    }
    EXPECT_EQ(x, form.width());
    EXPECT_EQ(Probe(form).ButtonStop()->size(), QSize(34, 34));
    EXPECT_EQ(Probe(form).ButtonOpen()->size(), QSize(44, 34));
    EXPECT_EQ(Probe(form).ButtonOpen()->text(), "Open");
    EXPECT_EQ(Probe(form).ButtonSetup()->text(), "Setup");
    EXPECT_EQ(Probe(form).ButtonAbout()->text(), "About");
    EXPECT_EQ(Probe(form).PanelVolume()->size(), QSize(50, 34));
    EXPECT_EQ(Probe(form).LabelCurrDuration()->text(), "00:00:00");
    EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:00:00");
    EXPECT_EQ(Probe(form).TrackBarVolume()->maximum(), 127);
    EXPECT_EQ(Probe(form).TrackBarProgress()->maximum(), 100);
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonStop()), player::kImageStop);
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePlay);
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonSound()), player::kImageSoundOn);
    EXPECT_FALSE(Probe(form).ButtonPlayOrPause()->icon().isNull());
    EXPECT_FALSE(Probe(form).FullscreenTimer()->isActive());
    EXPECT_EQ(Probe(form).FullscreenTimer()->interval(), 2000);
    EXPECT_GT(winutils::GetColorDepth(), 0);
    // The panel is a native window the engine can draw into.
    EXPECT_NE(Probe(form).Panel1()->EnsureNativeWindow(), 0u);
    EXPECT_EQ(Probe(form).Panel1()->NativeWindow(), Probe(form).Panel1()->winId());
    // Its siblings are not: a native bar would reach the X server twice for each paint of the progress.
    EXPECT_EQ(Probe(form).PanelControls()->internalWinId(), 0u);
}

TEST_F(FormMainTest, SkinImagesAndStylesheetAreBuiltIn) {
    for (int i = 0; i < player::kImageCount; ++i) {
        const QIcon icon = player::SkinImage(i);
        EXPECT_FALSE(icon.pixmap(24, 24).isNull()) << i;
    }
    EXPECT_TRUE(player::SkinImage(player::kImageCount).isNull());
    const QString style = player::SkinStyleSheet();
    EXPECT_TRUE(style.contains("rgb(63, 69, 87)"));
    EXPECT_TRUE(style.contains("rgb(205, 213, 222)"));
}

// The skin's images are PNGs read as such: guessing their format would load every image-format plugin
// into the process while the window is being built.
TEST_F(FormMainTest, SkinImagesLoadNoImageFormatPlugin) {
    for (int i = 0; i < player::kImageCount; ++i) {
        EXPECT_FALSE(player::SkinImage(i).pixmap(24, 24).isNull()) << i;
    }
    std::ifstream maps("/proc/self/maps");
    ASSERT_TRUE(maps.is_open());
    for (std::string line; std::getline(maps, line);) {
        EXPECT_EQ(line.find("/imageformats/"), std::string::npos) << line;
    }
}

TEST_F(FormMainTest, StartUpLoadsPreferencesAndDisablesPlaybackControls) {
    StoreInteger("Volume", 200);
    StoreInteger("Mute", 1);
    TFormMain& form = Start();
    EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_FALSE(Probe(form).TrackBarProgress()->isEnabled());
    EXPECT_EQ(Probe(form).TrackBarVolume()->value(), 127);
    EXPECT_EQ(config_->Preferences.Volume, 127);
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonSound()), player::kImageMuted);
    EXPECT_NE(Probe(form).MyPlayer(), nullptr);
    EXPECT_FALSE(Probe(form).PlayerOk());

    form.close();
    EXPECT_EQ(StoredInteger("Volume"), 127);
    EXPECT_EQ(StoredInteger("Mute"), 1);
    EXPECT_TRUE(std::filesystem::exists(home_.DataHome() / "Strevio" / "Strevio.dat"));
}

TEST_F(FormMainTest, MissingFileArgumentIsNotPlayed) {
    TFormMain& form = Start({"/no/such/file.mp4"});
    EXPECT_TRUE(Probe(form).CurrentVideo().empty());
    EXPECT_FALSE(Probe(form).Playing());
    EXPECT_FALSE(Probe(form).PlayerOk());
}

TEST_F(FormMainTest, SoundButtonTogglesMuteAndVolumeWaitsForTheLibraries) {
    TFormMain& form = Start();
    Probe(form).ButtonSound()->click();
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonSound()), player::kImageMuted);
    EXPECT_TRUE(config_->Preferences.Mute);
    Probe(form).ButtonSound()->click();
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonSound()), player::kImageSoundOn);
    EXPECT_FALSE(config_->Preferences.Mute);

    // Before the first file has loaded the libraries the bar moves alone.
    Probe(form).TrackBarVolume()->setValue(40);
    EXPECT_EQ(config_->Preferences.Volume, 127);
}

TEST_F(FormMainTest, PlayingWithoutAPlayerObjectShowsTheError) {
    std::vector<platform::MessageBoxRequest> shown;
    platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    config_ = std::make_unique<player::Configuration>(programFolder_.Path());
    form_ = std::make_unique<TFormMain>(*config_, std::vector<std::string>{});
    // The deferred start-up has not run yet, so there is no player object.
    Probe(*form_).PlayFile(MakeClip(Clip::AudioOnly).string());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Strevio Error");
    EXPECT_EQ(shown[0].text, "Cannot play video - player not allocated");
    EXPECT_FALSE(Probe(*form_).Playing());
}

TEST(UncaughtExceptionTest, IsShownInAMessageBoxWithItsMessage) {
    std::vector<platform::MessageBoxRequest> shown;
    platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    player::ShowUncaughtException("the preferences file is damaged");
    player::ShowUncaughtException("");  // a thrown value that is no exception
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, platform::TMessageKind::Error);
    EXPECT_EQ(shown[0].caption, "Strevio");
    EXPECT_EQ(shown[0].text, "the preferences file is damaged");
    EXPECT_EQ(shown[1].caption, "Strevio");
    EXPECT_EQ(shown[1].text, "");
}

TEST_F(FormMainTest, PositionEventsMoveTheBarUnlessItIsHeld) {
    TFormMain& form = Start();
    int w = 0;
    int h = 0;
    Probe(form).FFPlayerFileOpen(10'000'000, 320, 240, w, h);
    EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:00:10");
    EXPECT_TRUE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_TRUE(Probe(form).TrackBarProgress()->isEnabled());
    EXPECT_EQ(Probe(form).TrackBarProgress()->maximum(), 100);

    Probe(form).FFPlayerPosition(3'456'789);
    EXPECT_EQ(Probe(form).LabelCurrDuration()->text(), "00:00:03");
    EXPECT_EQ(Probe(form).TrackBarProgress()->value(), 34);

    Probe(form).TrackBarProgressMouseDown();
    Probe(form).FFPlayerPosition(5'000'000);
    EXPECT_EQ(Probe(form).LabelCurrDuration()->text(), "00:00:05");
    EXPECT_EQ(Probe(form).TrackBarProgress()->value(), 34);
    Probe(form).TrackBarProgressMouseUp();

    Probe(form).MarkPlaying();
    Probe(form).FFPlayerPosition(10'000'000);
    EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_FALSE(Probe(form).Playing());
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePlay);
}

namespace {

// Counts the paints a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        paints += event->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

}  // namespace

// Positions move the bar's value every tenth of a second; on a long file its thumb stays on the same
// pixel meanwhile and the bar is not repainted, and a position that moves the thumb shows it moved.
TEST_F(FormMainTest, PositionEventsRepaintTheBarWhenItsThumbMoves) {
    TFormMain& form = Start();
    int w = 0;
    int h = 0;
    constexpr int64_t kHundredHours = int64_t{360'000} * 1'000'000;
    Probe(form).FFPlayerFileOpen(kHundredHours, 1280, 720, w, h);
    auto* bar = dynamic_cast<player::SeekBar*>(Probe(form).TrackBarProgress());
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(WaitFor([&] { return bar->isVisible() && bar->width() > 20; }));
    Probe(form).FFPlayerPosition(1'000'000);
    PaintCounter counter(bar);
    QTest::qWait(200);
    const int settled = counter.paints;
    const QRect start = bar->ThumbRect();
    for (int64_t pts = 1'100'000; pts <= 1'900'000; pts += 100'000) {
        Probe(form).FFPlayerPosition(pts);
        QApplication::processEvents();
    }
    QTest::qWait(200);
    EXPECT_EQ(bar->value(), 19);
    EXPECT_EQ(bar->ThumbRect(), start);
    EXPECT_EQ(counter.paints, settled);

    Probe(form).FFPlayerPosition(kHundredHours / 2);
    EXPECT_TRUE(WaitFor([&] { return counter.paints > settled; }));
    EXPECT_GT(bar->ThumbRect().center().x(), start.center().x());
}

TEST_F(FormMainTest, VideoPanelCountsAsSeenOnlyWhileItsWindowIsShownAndNotMinimised) {
    TFormMain& form = Start();
    EXPECT_TRUE(Probe(form).Panel1()->OnScreen());
    form.showMinimized();
    EXPECT_TRUE(WaitFor([&] { return !Probe(form).Panel1()->OnScreen(); }));
    form.showNormal();
    EXPECT_TRUE(WaitFor([&] { return Probe(form).Panel1()->OnScreen(); }));
    form.hide();
    EXPECT_FALSE(Probe(form).Panel1()->OnScreen());
    form.show();
    EXPECT_TRUE(Probe(form).Panel1()->OnScreen());
}

TEST_F(FormMainTest, NegativeDurationLeavesTheTotalAndSeeksNothing) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    Probe(form).MyPlayer()->Pause();
    TVideoState* is = Pipeline(*Probe(form).MyPlayer()).VideoState();
    ASSERT_NE(is, nullptr);
    // The start's own seek to 0 is taken first; then a mark shows whether anything asks again.
    ASSERT_TRUE(WaitFor([&] { return is->seek.req.load() == 0; }));
    constexpr int64_t kMark = 1'234'567;
    is->seek.pos = kMark;

    Probe(form).LabelTotalDuration()->setText("00:01:00");
    Probe(form).ButtonStop()->setEnabled(false);
    int w = 0;
    int h = 0;
    Probe(form).FFPlayerFileOpen(-5, 320, 240, w, h);
    EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:01:00");
    EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_EQ(Probe(form).TrackBarProgress()->maximum(), 0);
    Probe(form).TrackBarProgress()->setValue(0);
    Probe(form).TrackBarProgressChange();
    platform::WaitPumping([] { return false; }, 200);
    EXPECT_EQ(is->seek.req.load(), 0);
    EXPECT_EQ(is->seek.pos, kMark);
    Probe(form).StopPlayback();
}

TEST_F(FormMainTest, FileOpenSizesTheWindowToTheVideo) {
    TFormMain& form = Start();
    int w = 0;
    int h = 0;
    Probe(form).FFPlayerFileOpen(2'000'000, 320, 240, w, h);
    EXPECT_EQ(form.size(), QSize(320, 240 + 36));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    // A picture larger than the screen: the window, bar included, fits the monitor's work area, placed
    // inside it, and the picture keeps its shape.
    Probe(form).FFPlayerFileOpen(2'000'000, 1920, 1080, w, h);
    const QRect area = form.screen()->availableGeometry();
    ASSERT_TRUE(WaitFor([&] { return area.contains(form.frameGeometry()); }))
        << form.frameGeometry().x() << "," << form.frameGeometry().y() << " " << form.frameGeometry().width()
        << "x" << form.frameGeometry().height();
    EXPECT_EQ(h, form.height() - 36);
    EXPECT_NEAR(static_cast<double>(w) / h, 1920.0 / 1080.0, 0.01);
    EXPECT_FALSE(Probe(form).PanelControls()->isHidden());

    // Without a picture the window goes down to its minimum height, and only as narrow as the whole bar
    // still shows: its progress bar and both times, so sound alone can be sought at once.
    Probe(form).FFPlayerFileOpen(2'000'000, -1, -1, w, h);
    const int wholeBar = 34 + 34 + 44 + 44 + 44 + 34 + 50 + player::kBarSlack;
    EXPECT_EQ(form.size(), QSize(wholeBar, 150));
    EXPECT_EQ(w, wholeBar);
    EXPECT_EQ(h, 150 - 36);
    EXPECT_EQ(Probe(form).PanelControls()->geometry(), QRect(0, 150 - 36, wholeBar, 36));
    EXPECT_EQ(Probe(form).PanelVolume()->geometry().right() + 1, wholeBar);
    for (const QWidget* shown : {static_cast<QWidget*>(Probe(form).LabelCurrDuration()),
                                 static_cast<QWidget*>(Probe(form).TrackBarProgress()),
                                 static_cast<QWidget*>(Probe(form).LabelTotalDuration()),
                                 static_cast<QWidget*>(Probe(form).ButtonSetup()), static_cast<QWidget*>(Probe(form).ButtonAbout())}) {
        EXPECT_FALSE(shown->isHidden()) << shown->objectName().toStdString();
    }
    EXPECT_GE(Probe(form).PanelDuration()->width(), player::kProgressShownFrom);
    EXPECT_LE(Probe(form).LabelCurrDuration()->sizeHint().width() + 8, Probe(form).PanelDuration()->width());
    // The user may still make it as small as the window goes: the bar's own rule then hides what does not fit.
    form.resize(268, 150);
    EXPECT_TRUE(WaitFor([&] { return form.size() == QSize(268, 150); }));
    EXPECT_TRUE(Probe(form).ButtonSetup()->isHidden());
    EXPECT_TRUE(Probe(form).TrackBarProgress()->isHidden());

    // With the preference off the size stays.
    config_->Preferences.ResizeToVideoSize = false;
    form.resize(500, 400);
    Probe(form).FFPlayerFileOpen(2'000'000, 320, 240, w, h);
    EXPECT_EQ(form.size(), QSize(500, 400));
}

TEST_F(FormMainTest, StatesCountPlaysAndRunTheDonationCheck) {
    TFormMain& form = Start();
    Probe(form).FFPlayerState(psPlay);
    Probe(form).FFPlayerState(psPlay);
    EXPECT_EQ(config_->code_x, 2);
    Probe(form).FFPlayerState(psPause);
    Probe(form).FFPlayerState(psResume);
    EXPECT_EQ(donationChecks_, 0);
    Probe(form).MarkPlaying();
    Probe(form).FFPlayerState(psEnd);
    EXPECT_TRUE(WaitFor([&] { return !Probe(form).Playing(); }));
    EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "BAR");
    Probe(form).FFPlayerState(psStop);
    // Asked once the engine's report has been delivered, never inside it: a dialog's loop there would hold
    // the engine's event thread until the user answers.
    EXPECT_EQ(donationChecks_, 1);
    EXPECT_TRUE(WaitFor([&] { return donationChecks_ == 2; }));
}

TEST_F(FormMainTest, LaterInstanceArgumentsPlayOnlyTheFirstEntry) {
    TFormMain& form = Start();
    std::vector<platform::MessageBoxRequest> shown;
    const platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    Probe(form).HandOver(std::vector<std::string>{"/no/such/a.mp4", "/no/such/b.mp4"});
    EXPECT_TRUE(WaitFor([&] { return Probe(form).HandedOverArguments().empty(); }));
    // The first is the one to play; that it cannot be played is said, and nothing else is tried.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, "Cannot play video - No such file \"/no/such/a.mp4\"");
    EXPECT_TRUE(shown[0].modeless);
    EXPECT_TRUE(Probe(form).CurrentVideo().empty());
    EXPECT_FALSE(Probe(form).Playing());
}

TEST_F(FormMainTest, CancellingTheOpenDialogResumesAndChoosingAFilePlaysIt) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    QStringList seenFilters;
    form.SetOpenDialog([&](const QStringList& filters) -> std::optional<QString> {
        seenFilters = filters;
        EXPECT_EQ(Probe(form).MyPlayer()->PlayState(), psPause);
        return std::nullopt;
    });
    Probe(form).ButtonOpen()->click();
    EXPECT_EQ(seenFilters, player::OpenDialogNameFilters());
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePause);

    const std::string audio = MakeClip(Clip::AudioOnly).string();
    form.SetOpenDialog([&](const QStringList&) -> std::optional<QString> {
        return QString::fromStdString(audio);
    });
    Probe(form).ButtonOpen()->click();
    EXPECT_EQ(Probe(form).CurrentVideo(), audio);
    EXPECT_TRUE(Probe(form).Playing());
    EXPECT_EQ(Probe(form).FrameWidth(), -1);
}

TEST_F(FormMainTest, PlayingAClipShowsItsFactsAndCountsThePlay) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    EXPECT_TRUE(Probe(form).PlayerOk());
    EXPECT_TRUE(Probe(form).Playing());
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePause);
    EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "ICOLINE");
    EXPECT_EQ(Probe(form).FrameWidth(), 320);
    EXPECT_EQ(Probe(form).FrameHeight(), 240);
    EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:00:02");
    EXPECT_TRUE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_EQ(Probe(form).TrackBarProgress()->maximum(), 20);
    EXPECT_EQ(form.size(), QSize(320, 276));

    EXPECT_TRUE(WaitFor([&] { return config_->code_x == 1; }));
    // The size holds while the file plays into the panel.
    EXPECT_EQ(form.size(), QSize(320, 276));

    // Starting another file stops this one first; its stop still runs the donation check.
    Probe(form).PlayFile(MakeClip(Clip::AudioOnly).string());
    EXPECT_TRUE(Probe(form).Playing());
    EXPECT_GE(donationChecks_, 1);
    EXPECT_EQ(form.size(), QSize(34 + 34 + 44 + 44 + 44 + 34 + 50 + player::kBarSlack, 150));
}

// A clip recorded on its side (its display matrix turns it a quarter) is sized as it is shown: upright.
TEST_F(FormMainTest, ClipRecordedOnItsSideSizesTheWindowUpright) {
    const std::filesystem::path turned = testsupport::MakeFixture(
        "player_video_audio_rotate_90.mp4",
        {"-i", MakeClip(Clip::VideoAudio).string(), "-c", "copy", "-metadata:s:v", "rotate=90", "{out}"});
    TFormMain& form = Start();
    Probe(form).PlayFile(turned.string());
    ASSERT_TRUE(Probe(form).Playing());
    EXPECT_EQ(Probe(form).FrameWidth(), 240);
    EXPECT_EQ(Probe(form).FrameHeight(), 320);
    EXPECT_GT(form.size().height(), form.size().width());
    EXPECT_EQ(Probe(form).MyPlayer()->DefaultWidth(), 240);
    EXPECT_EQ(Probe(form).MyPlayer()->DefaultHeight(), 320);
}

TEST_F(FormMainTest, ClipPlayedToItsEndResetsTheBarAndChecksForDonationTwice) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).Playing(); }, 60000)) << "the file never reached its end";
    EXPECT_TRUE(WaitFor([&] { return donationChecks_ >= 2; }));
    EXPECT_EQ(donationChecks_, 2);  // once for the end, once for the stop that follows it
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePlay);
    EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "BAR");
    EXPECT_EQ(Probe(form).LabelCurrDuration()->text(), QString::fromStdString(player::FormatPlayTime(Probe(form).Duration())));
    EXPECT_EQ(Probe(form).TrackBarProgress()->value(), Probe(form).TrackBarProgress()->maximum());
}

TEST_F(FormMainTest, PauseResumeAndStopActOnThePlayingFile) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    Probe(form).ButtonPlayOrPause()->click();
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePlay);
    EXPECT_TRUE(WaitFor([&] { return Probe(form).MyPlayer()->PlayState() == psPause; }));
    Probe(form).ButtonPlayOrPause()->click();
    EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePause);
    EXPECT_TRUE(WaitFor([&] { return Probe(form).MyPlayer()->PlayState() != psPause; }));

    Probe(form).ButtonStop()->click();
    EXPECT_FALSE(Probe(form).Playing());
    EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
    EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "BAR");
    EXPECT_EQ(Probe(form).MyPlayer()->PlayState(), psStop);
}

TEST_F(FormMainTest, VolumeAndMuteReachThePlayerOnceLoaded) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).PlayerOk());
    Probe(form).TrackBarVolume()->setValue(50);
    EXPECT_EQ(Probe(form).MyPlayer()->AudioVolume(), 50);
    EXPECT_EQ(config_->Preferences.Volume, 50);
    Probe(form).ButtonSound()->click();
    EXPECT_TRUE(Probe(form).MyPlayer()->Mute());
    form.close();
    EXPECT_EQ(StoredInteger("Volume"), 50);
    EXPECT_EQ(StoredInteger("Mute"), 1);

    // The next start shows both again and hands them to the next file.
    form_.reset();
    TFormMain& again = StartPlaying(Clip::AudioOnly);
    EXPECT_EQ(Probe(again).TrackBarVolume()->value(), 50);
    EXPECT_EQ(player::ImageIndex(Probe(again).ButtonSound()), player::kImageMuted);
    ASSERT_TRUE(Probe(again).Playing());
    EXPECT_EQ(Probe(again).MyPlayer()->AudioVolume(), 50);
    EXPECT_TRUE(Probe(again).MyPlayer()->Mute());
}

// A file that cannot be opened leaves the window idle, showing no file's times, and says why in an error
// box; the window still plays the next file. The same at the start and when a later start hands the file
// over while another one plays.
TEST_F(FormMainTest, UnplayableFileLeavesTheWindowIdleAndSaysWhy) {
    std::vector<platform::MessageBoxRequest> shown;
    const platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    const std::string broken = MakeClip(Clip::NoStreams).string();
    TFormMain& form = Start();
    for (const bool handedOverWhilePlaying : {false, true}) {
        SCOPED_TRACE(handedOverWhilePlaying ? "handed over while another file plays" : "first file");
        shown.clear();
        if (handedOverWhilePlaying) {
            Probe(form).PlayFile(MakeClip(Clip::LongVideo).string());
            ASSERT_TRUE(Probe(form).Playing());
            ASSERT_TRUE(WaitFor([&] { return Probe(form).LabelCurrDuration()->text() != "00:00:00"; }));
            ASSERT_EQ(Probe(form).LabelTotalDuration()->text(), "00:01:00");
            Probe(form).HandOver({broken});
            ASSERT_TRUE(WaitFor([&] { return Probe(form).HandedOverArguments().empty(); }));
        } else {
            Probe(form).PlayFile(broken);
        }
        EXPECT_TRUE(Probe(form).PlayerOk());
        EXPECT_FALSE(Probe(form).Playing());
        EXPECT_EQ(player::ImageIndex(Probe(form).ButtonPlayOrPause()), player::kImagePlay);
        EXPECT_FALSE(Probe(form).ButtonStop()->isEnabled());
        EXPECT_EQ(player::SkinSection(Probe(form).Panel1()), "BAR");
        EXPECT_EQ(Probe(form).LabelCurrDuration()->text(), "00:00:00");
        EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:00:00");
        EXPECT_EQ(Probe(form).TrackBarProgress()->value(), 0);
        EXPECT_FALSE(Probe(form).TrackBarProgress()->isEnabled());
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].caption, "Strevio Error");
        EXPECT_EQ(shown[0].text, "Cannot play video - Failed to open file \"" + broken + "\" or configure filtergraph");
    }
    // The window still plays the next file.
    Probe(form).PlayFile(MakeClip(Clip::AudioOnly).string());
    EXPECT_TRUE(Probe(form).Playing());
    EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:00:02");
    EXPECT_TRUE(Probe(form).TrackBarProgress()->isEnabled());
}

// The boxes that the window shows without a loop of their own, as the user sees them.
std::vector<QMessageBox*> ShownBoxes() {
    std::vector<QMessageBox*> shown;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
            shown.push_back(box);
        }
    }
    return shown;
}

// A file handed over while the window opens another one (a hand-over handled inside the open's wait) is
// not refused: it is opened once that open is over, with no error.
TEST_F(FormMainTest, AFileHandedOverDuringAnOpenPlaysAfterIt) {
    std::vector<platform::MessageBoxRequest> shown;
    const platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    TFormMain& form = Start();
    const std::string first = MakeClip(Clip::VideoAudio).string();
    const std::string second = MakeClip(Clip::LongVideo).string();
    for (const bool whileAnotherPlays : {false, true}) {
        SCOPED_TRACE(whileAnotherPlays ? "while another file plays" : "from idle");
        // Handled at the open's first wait for messages.
        Probe(form).HandOver({second});
        Probe(form).PlayFile(first);
        EXPECT_TRUE(Probe(form).HandedOverArguments().empty());
        EXPECT_EQ(Probe(form).CurrentVideo(), second);
        EXPECT_TRUE(Probe(form).Playing());
        EXPECT_EQ(Probe(form).LabelTotalDuration()->text(), "00:01:00");
        EXPECT_TRUE(shown.empty()) << shown.front().text;
    }
    Probe(form).StopPlayback();
}

// Files that fail one after another, each handed over by a later start, show one box with the newest
// reason; the window stays closable with the box up, and the box goes with it.
TEST_F(FormMainTest, FailedHandOversShowOneBoxWithTheNewestReason) {
    TFormMain& form = Start();
    form.show();
    const std::string broken = MakeClip(Clip::NoStreams).string();
    const std::filesystem::path folder = programFolder_.Path();
    const std::vector<std::string> files = {broken, (folder / "missing.mp4").string(), folder.string(),
                                            "-unknown"};
    for (const std::string& file : files) {
        Probe(form).HandOver({file});
        ASSERT_TRUE(WaitFor([&] { return Probe(form).HandedOverArguments().empty(); }));
        ASSERT_TRUE(WaitFor([&] { return !ShownBoxes().empty(); }));
        const std::vector<QMessageBox*> boxes = ShownBoxes();
        ASSERT_EQ(boxes.size(), 1u) << file;
        EXPECT_EQ(boxes[0]->windowTitle(), "Strevio Error");
        EXPECT_TRUE(boxes[0]->text().startsWith("Cannot play video - ")) << boxes[0]->text().toStdString();
        EXPECT_TRUE(boxes[0]->text().contains(QString::fromStdString(file))) << boxes[0]->text().toStdString();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(WaitFor([] { return ShownBoxes().empty(); }));
}

// A donation check that falls due while a modal dialog runs waits until that dialog has closed: no
// dialog's loop ever opens another.
TEST_F(FormMainTest, TheDonationCheckWaitsForTheOpenDialog) {
    TFormMain& form = Start();
    QDialog dialog(&form);
    int checksWhileOpen = -1;
    QTimer::singleShot(0, &dialog, [&] {
        Probe(form).FFPlayerState(psStop);
        checksWhileOpen = donationChecks_;
        dialog.accept();
    });
    dialog.exec();
    EXPECT_EQ(checksWhileOpen, 0);
    EXPECT_TRUE(WaitFor([&] { return donationChecks_ == 1; }));
}

// Preferences that cannot be stored (the store's folder lies below a plain file): playback is not
// hindered, and the window says once, naming the place, that the settings are not kept.
TEST_F(FormMainTest, PreferencesThatCannotBeStoredAreSaidOnce) {
    const std::filesystem::path blocker = home_.Root() / "not-a-folder";
    testsupport::WriteFile(blocker, "");
    const testsupport::ScopedEnv config{"XDG_CONFIG_HOME", (blocker / "config").string()};
    std::vector<platform::MessageBoxRequest> shown;
    const platform::ScopedMessageBoxHook hook([&](const platform::MessageBoxRequest& r) {
        shown.push_back(r);
        return platform::TMessageResult::Ok;
    });
    TFormMain& form = Start();
    // Said once the start is over: the first run's list is stored after it.
    ASSERT_TRUE(WaitFor([&] { return !shown.empty(); }));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].caption, "Strevio Warning");
    EXPECT_NE(shown[0].text.find("Your preferences cannot be saved"), std::string::npos) << shown[0].text;
    EXPECT_NE(shown[0].text.find((blocker / "config").string()), std::string::npos) << shown[0].text;
    EXPECT_TRUE(shown[0].modeless);
    Probe(form).PlayFile(MakeClip(Clip::AudioOnly).string());
    EXPECT_TRUE(Probe(form).Playing());
    form.close();
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(FormMainTest, SetupWordsActOnlyAsTheOnlyArgumentInExactCase) {
    using Arguments = std::vector<std::string>;
    for (const Arguments& arguments : {Arguments{"-INSTALL"}, Arguments{"-Uninstall"}, Arguments{"-install", "clip.mp4"}}) {
        config_ = std::make_unique<player::Configuration>(programFolder_.Path());
        form_ = std::make_unique<TFormMain>(*config_, arguments);
        EXPECT_FALSE(form_->ShowMainForm().has_value()) << arguments.front();
        EXPECT_TRUE(form_->isVisible());
        form_.reset();
    }
    // Without the association setter beside the program, installing fails.
    config_ = std::make_unique<player::Configuration>(programFolder_.Path());
    form_ = std::make_unique<TFormMain>(*config_, std::vector<std::string>{"-install"});
    EXPECT_EQ(form_->ShowMainForm(), 1);
    std::filesystem::copy_file(STREVIO_TEST_SETTER, programFolder_ / "StrevioSetupFileAssociations");
    config_ = std::make_unique<player::Configuration>(programFolder_.Path());
    form_ = std::make_unique<TFormMain>(*config_, std::vector<std::string>{"-install"});
    EXPECT_EQ(form_->ShowMainForm(), 0);
    EXPECT_FALSE(form_->isVisible());
    EXPECT_EQ(StoredInteger("Volume"), 127);
}

TEST_F(FormMainTest, SessionEndClosesAndSavesLikeTheUser) {
    TFormMain& form = Start();
    form.show();
    config_->code_x = 9;
    Probe(form).TrackBarVolume()->setValue(10);  // libraries not loaded: the stored volume stays
    form.EndSessionHandler();
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(StoredInteger("Volume"), 127);
    EXPECT_NE(testsupport::ReadFile(home_.DataHome() / "Strevio" / "Strevio.dat").find("code_x=9\r\n"),
              std::string::npos);
}

TEST_F(FormMainTest, DraggingTheProgressBarSeeksOnRelease) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    form.resize(800, 400);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrackBarProgress()->width() > 200; }));
    TVideoState* is = Pipeline(*Probe(form).MyPlayer()).VideoState();
    ASSERT_NE(is, nullptr);
    const int64_t before = is->seek.pos;

    QSlider* bar = Probe(form).TrackBarProgress();
    const QPoint start(8, bar->height() / 2);
    const QPoint end(bar->width() * 3 / 4, bar->height() / 2);
    QTest::mousePress(bar, Qt::LeftButton, {}, start);
    EXPECT_TRUE(Probe(form).ProgressHeld());
    QTest::mouseMove(bar, end);
    // While the button is held, the bar's own changes seek nothing and position events leave it alone.
    EXPECT_EQ(is->seek.pos, before);
    const int held = bar->value();
    Probe(form).FFPlayerPosition(100'000);
    EXPECT_EQ(bar->value(), held);

    EXPECT_GT(held, 0);

    // The release seeks once to where the bar was let go (position events may move it afterwards).
    QTest::mouseRelease(bar, Qt::LeftButton, {}, end);
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).ProgressHeld(); }));
    const int64_t expected = Probe(form).Duration() * held / bar->maximum();
    EXPECT_NEAR(static_cast<double>(is->seek.pos), static_cast<double>(expected), 100000.0);
}

TEST_F(FormMainTest, AClickOnTheProgressGrooveSeeksThere) {
    TFormMain& form = StartPlaying(Clip::VideoAudio);
    ASSERT_TRUE(Probe(form).Playing());
    Probe(form).MyPlayer()->Pause();
    form.resize(800, 400);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrackBarProgress()->width() > 200; }));
    TVideoState* is = Pipeline(*Probe(form).MyPlayer()).VideoState();
    ASSERT_NE(is, nullptr);

    QSlider* bar = Probe(form).TrackBarProgress();
    const QPoint at(bar->width() * 3 / 4, bar->height() / 2);
    QTest::mouseClick(bar, Qt::LeftButton, {}, at);
    // Read before events are pumped: a position report of the paused picture, still on its way, may move the
    // bar back until the seek lands.
    const int clicked = bar->value();
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).ProgressHeld(); }));
    // Where the click was, not one step towards it.
    EXPECT_NEAR(clicked, bar->maximum() * 3 / 4, bar->maximum() / 10);
    ASSERT_TRUE(WaitFor([&] { return is->seek.pos > Probe(form).Duration() / 2; }));
    EXPECT_NEAR(static_cast<double>(is->seek.pos), Probe(form).Duration() * 0.75,
                Probe(form).Duration() * 0.1);
    Probe(form).StopPlayback();
}

TEST_F(FormMainTest, TheDisabledStopButtonLooksDisabled) {
    // In the program's skin.
    qApp->setStyleSheet(player::SkinStyleSheet());
    struct PlainStyle {
        ~PlainStyle() { qApp->setStyleSheet(QString()); }
    } plainAfter;
    TFormMain& form = Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ASSERT_FALSE(Probe(form).ButtonStop()->isEnabled());
    // The brightest pixel of the button's image: the enabled image is light on the dark skin.
    auto brightest = [](QWidget* button) {
        const QImage image = button->grab().toImage();
        int most = 0;
        for (int y = 8; y < image.height() - 8; ++y) {
            for (int x = 8; x < image.width() - 8; ++x) {
                most = std::max(most, qGray(image.pixel(x, y)));
            }
        }
        return most;
    };
    const int disabled = brightest(Probe(form).ButtonStop());
    Probe(form).ButtonStop()->setEnabled(true);
    const int enabled = brightest(Probe(form).ButtonStop());
    EXPECT_LT(disabled, enabled - 60) << disabled << " vs " << enabled;
}

TEST_F(FormMainTest, DebugLogWithAMaskWritesTheStartUpLines) {
    winutils::testing::ResetDebugLog();
    config_ = std::make_unique<player::Configuration>(programFolder_.Path());
    config_->Preferences.DebugMask = 1;
    testsupport::WriteFile(config_->Preferences.LogFile, "previous run\n");
    form_ = std::make_unique<TFormMain>(*config_, std::vector<std::string>{"/no/such/file.mp4"});
    ASSERT_TRUE(WaitFor([this] { return Probe(*form_).Initialised(); }));
    form_.reset();
    winutils::testing::ResetDebugLog();

    EXPECT_EQ(testsupport::ReadFile(config_->Preferences.LogFile1), "previous run\n");
    const std::string log = testsupport::ReadFile(config_->Preferences.LogFile);
    const QRegularExpression line(QStringLiteral(R"(^\d{6}-\d{3} \d{4,}: TFormMain::InitHandler: BEGIN$)"),
                                  QRegularExpression::MultilineOption);
    EXPECT_TRUE(line.match(QString::fromStdString(log)).hasMatch()) << log;
    EXPECT_NE(log.find(": TFormMain::TFormMain: Posting init message\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": TFormMain::InitHandler: Not a file to play [/no/such/file.mp4]\n"),
              std::string::npos);
    EXPECT_NE(log.find(": TFormMain::InitHandler END\n"), std::string::npos);
}

TEST_F(FormMainTest, AMinimisedWindowComesBackToTheFrontWithTheFocus) {
    TFormMain& form = Start();
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(WaitFor([&] { return other.isActiveWindow(); }));
    form.showMinimized();
    ASSERT_TRUE(WaitFor([&] { return form.isMinimized(); }));

    winutils::ForceForegroundWindow(Probe(form).ButtonOpen());
    EXPECT_TRUE(WaitFor([&] { return form.isActiveWindow() && !form.isMinimized(); }));
    // Already in front: true at once.
    EXPECT_TRUE(winutils::ForceForegroundWindow(Probe(form).Panel1()));
}

// The X server's own view of the program's windows: their stacking and the input focus. A window's
// top-level is its ancestor that is a child of the root window (the window manager's frame, if one runs).
class XStacking {
public:
    XStacking() : display_(XOpenDisplay(nullptr)) {}
    ~XStacking() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    XStacking(const XStacking&) = delete;
    XStacking& operator=(const XStacking&) = delete;
    bool ok() const { return display_ != nullptr; }

    Window TopLevel(Window window) const {
        const Window rootWindow = DefaultRootWindow(display_);
        while (window != None && window != PointerRoot && window != rootWindow) {
            Window root = None;
            Window parent = None;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) {
                return None;
            }
            if (children != nullptr) {
                XFree(children);
            }
            if (parent == rootWindow) {
                return window;
            }
            window = parent;
        }
        return None;
    }
    // True when `upper` is shown and stacked above `lower`.
    bool ShownAbove(Window upper, Window lower) const {
        upper = TopLevel(upper);
        lower = TopLevel(lower);
        XWindowAttributes attributes;
        if (upper == None || lower == None || XGetWindowAttributes(display_, upper, &attributes) == 0 ||
            attributes.map_state != IsViewable) {
            return false;
        }
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) == 0) {
            return false;
        }
        // Bottom to top.
        const std::vector<Window> order(children, children + count);
        XFree(children);
        const auto upperAt = std::find(order.begin(), order.end(), upper);
        const auto lowerAt = std::find(order.begin(), order.end(), lower);
        return upperAt != order.end() && lowerAt != order.end() && upperAt > lowerAt;
    }
    bool HasFocus(Window window) const {
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus != None && TopLevel(focus) == TopLevel(window);
    }

private:
    Display* display_;
};

// Every dialog comes up above the main window and takes the focus, with or without a window manager,
// also when its native window is older than the main window's last raise: the program makes its
// dialogs at the start, and starting a file raises the main window.
TEST_F(FormMainTest, DialogsComeUpAboveTheMainWindowWithTheFocus) {
    player::InstallDialogRaiser(*qApp);
    const XStacking x;
    ASSERT_TRUE(x.ok());
    TFormMain& form = Start();
    player::TFormSettings settings(*config_, &form);
    player::TFormDonate donate(&form);
    player::TFormAbout about(donate, &form);
    form.SetSettingsDialog([&] { settings.exec(); });
    form.SetAboutDialog([&] { about.exec(); });
    const struct {
        QDialog* dialog;
        QPushButton* button;
    } cases[] = {{&settings, Probe(form).ButtonSetup()}, {&about, Probe(form).ButtonAbout()}, {&settings, Probe(form).ButtonSetup()}};
    for (const auto& c : cases) {
        const std::string name = c.dialog->windowTitle().toStdString();
        c.dialog->winId();
        ASSERT_TRUE(winutils::ForceForegroundWindow(&form) ||
                    WaitFor([&] { return form.isActiveWindow(); }));
        bool above = false;
        bool focused = false;
        QTimer::singleShot(0, c.dialog, [&] {
            const auto dialogWindow = static_cast<Window>(c.dialog->winId());
            const auto mainWindow = static_cast<Window>(form.winId());
            WaitFor([&] {
                above = x.ShownAbove(dialogWindow, mainWindow);
                focused = x.HasFocus(dialogWindow) && c.dialog->isActiveWindow();
                return above && focused;
            });
            c.dialog->close();
        });
        c.button->click();
        EXPECT_TRUE(above) << name;
        EXPECT_TRUE(focused) << name;
    }
}

// A file handed over while a dialog runs plays, and the window it raises stays under that dialog, which
// keeps the focus: a window raised over the dialog that blocks it would look hung without a window
// manager. On an X server of its own, where no other test's window takes the focus.
TEST_F(FormMainTest, AFileHandedOverUnderADialogLeavesTheDialogOnTopWithTheFocus) {
    player::InstallDialogRaiser(*qApp);
    const XStacking x;
    ASSERT_TRUE(x.ok());
    TFormMain& form = Start();
    player::TFormDonate donate(&form);
    player::TFormAbout about(donate, &form);
    form.SetAboutDialog([&] { about.exec(); });
    const std::string clip = MakeClip(Clip::LongVideo).string();
    bool played = false;
    bool above = false;
    bool stackedAbove = false;
    bool active = false;
    QTimer::singleShot(0, &about, [&] {
        const auto dialogWindow = static_cast<Window>(about.winId());
        const auto mainWindow = static_cast<Window>(form.winId());
        WaitFor([&] { return x.ShownAbove(dialogWindow, mainWindow); });
        Probe(form).HandOver({clip});
        played = WaitFor([&] { return Probe(form).Playing(); });
        above = WaitFor([&] { return x.ShownAbove(dialogWindow, mainWindow) && about.isActiveWindow(); });
        stackedAbove = x.ShownAbove(dialogWindow, mainWindow);
        active = about.isActiveWindow();
        about.close();
    });
    Probe(form).ButtonAbout()->click();
    EXPECT_TRUE(played);
    EXPECT_TRUE(above) << "stacked above: " << stackedAbove << ", active: " << active;
    EXPECT_EQ(Probe(form).CurrentVideo(), clip);
    Probe(form).StopPlayback();
}

TEST(ReadableTextTest, ShowsBytesThatAreNoUtf8AsLatin1) {
    struct Case {
        std::string bytes;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"plain.mp4", "plain.mp4"},
        {"caf\xE9.mp4", "caf\xC3\xA9.mp4"},
        {"f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x8E\xAC", "f\xC3\xBCr \xE2\x82\xAC \xF0\x9F\x8E\xAC"},
        {"cut \xE2\x82", "cut \xC3\xA2\xC2\x82"},
        {"\xFF\xC0\x80", "\xC3\xBF\xC3\x80\xC2\x80"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(player::ReadableText(c.bytes), c.shown) << c.bytes;
    }
}

struct TimeCase {
    int64_t microseconds;
    const char* text;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.microseconds << " us"; }

class PlayTimeTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(PlayTimeTest, Formats) {
    EXPECT_EQ(player::FormatPlayTime(GetParam().microseconds), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Times, PlayTimeTest,
                         ::testing::Values(TimeCase{0, "00:00:00"}, TimeCase{999'999, "00:00:00"},
                                           TimeCase{59'999'999, "00:00:59"},
                                           TimeCase{3'661'000'000, "01:01:01"},
                                           TimeCase{100LL * 3600 * 1000000, "100:00:00"}));

TEST(OpenDialogFilterTest, GroupsMatchTheirExtensionsInEitherCase) {
    const QStringList filters = player::OpenDialogNameFilters();
    ASSERT_EQ(filters.size(), 4);
    EXPECT_TRUE(filters[0].startsWith("All supported files ("));
    EXPECT_TRUE(filters[1].startsWith("Video files ("));
    EXPECT_TRUE(filters[2].startsWith("Audio files ("));
    EXPECT_EQ(filters[3], "All files (*.*)");
    auto patterns = [](const QString& filter) {
        const qsizetype open = filter.indexOf('(');
        return filter.mid(open + 1, filter.size() - open - 2).split(' ');
    };
    EXPECT_EQ(patterns(filters[0]).size(), 37 * 2);
    EXPECT_EQ(patterns(filters[1]).size(), 17 * 2);
    EXPECT_EQ(patterns(filters[2]).size(), 19 * 2);
    EXPECT_TRUE(QDir::match(patterns(filters[0]), "clip.mp4"));
    EXPECT_TRUE(QDir::match(patterns(filters[0]), "CLIP.RMVB"));
    EXPECT_FALSE(QDir::match(patterns(filters[1]), "clip.rmvb"));
    EXPECT_TRUE(QDir::match(patterns(filters[2]), "song.flac"));
    EXPECT_FALSE(QDir::match(patterns(filters[2]), "clip.mkv"));
}

}  // namespace
