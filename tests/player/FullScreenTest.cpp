// Full screen, the keys that work whatever has the focus, the hint in the video frames, keeping the
// window inside the primary monitor and the bar's layout by width.
#include <gtest/gtest.h>
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <QScreen>
#include <QImage>
#include <QPixmap>
#include <QtTest/QTest>

#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <mutex>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/Bitmap.h"
#include "engine/play/FFPlay.h"
#include "platform/Dispatcher.h"
#include "platform/qt/QtDispatcher.h"
#include "player/Configuration.h"
#include "player/FormMainProbe.h"
#include "player/FormMainSrc.h"
#include "player/FullScreen.h"
#include "player/KeyFilter.h"
#include "player/VideoPanel.h"
#include "tests/support/Fixtures.h"
#include "tests/support/TestEnv.h"

namespace {

using player::BarArrangement;
using player::BarWidths;
using player::TFormMain;

// Pumps the event loop through platform::WaitPumping until `done` returns true or `timeoutMs` runs
// out (30 s by default); callers assert on the result, treating true as `done` having held in
// time.
bool WaitFor(const std::function<bool()>& done, unsigned timeoutMs = 30000) {
    return platform::WaitPumping(done, timeoutMs);
}

// Pure white pixels in the rows from `fromRow` down.
int WhitePixels(TBitmap& bitmap, int fromRow) {
    // Assumes 4 bytes per pixel and checks only the first three bytes of each pixel, so the fourth
    // byte never matters. A negative `fromRow` is clamped to 0 and counts the whole bitmap. A
    // `fromRow` at or past Height() gives 0. On a 240-row bitmap, 218 counts rows 218 to 239.
    int count = 0;
    for (int y = std::max(0, fromRow); y < bitmap.Height(); ++y) {
        const uint8_t* row = bitmap.ScanLine(y);
        for (int x = 0; x < bitmap.Width(); ++x) {
            if (row[x * 4] == 255 && row[x * 4 + 1] == 255 && row[x * 4 + 2] == 255) {
                ++count;
            }
        }
    }
    return count;
}

// The expected duration is the client width less the fixed widths: 586 − 284 = 302. Setup and
// About stay while that slack is at least 160 (444 − 284). Below it they go and the duration
// becomes client − 196, as in 443 − 196 = 247. With Setup and About gone, the progress bar needs a
// duration of at least 150 and the total at least 108.
TEST(BarLayout, AWidthAlwaysGivesTheSameLayout) {
    // Fixed controls: 34 + 34 + 44 + 44 + 44 + 34 + 50 = 284; without Setup and About 196.
    const BarWidths base{0, 34, 34, 44, 44, 44, 34, 50};
    struct Case {
        const char* what;
        int client;
        BarArrangement expected;
    };
    const std::vector<Case> cases = {
        {"the window's first width", 586, {true, 302, true, true}},
        {"160 of slack shows Setup and About", 444, {true, 160, true, true}},
        {"159 of slack hides both", 443, {false, 247, true, true}},
        {"duration 150 shows the progress bar", 346, {false, 150, true, true}},
        {"duration 149 hides the progress bar", 345, {false, 149, false, true}},
        {"duration 108 shows the total", 304, {false, 108, false, true}},
        {"duration 107 hides the total", 303, {false, 107, false, false}},
        {"the smallest window", 268, {false, 72, false, false}},
    };
    for (const Case& c : cases) {
        // Only `client` differs between cases; every other width comes from `base` unchanged.
        BarWidths bar = base;
        bar.client = c.client;
        const BarArrangement got = player::ArrangeBar(bar);
        EXPECT_EQ(got.setupAndAboutVisible, c.expected.setupAndAboutVisible) << c.what;
        EXPECT_EQ(got.duration, c.expected.duration) << c.what;
        EXPECT_EQ(got.progressVisible, c.expected.progressVisible) << c.what;
        EXPECT_EQ(got.totalVisible, c.expected.totalVisible) << c.what;
        // Side by side in the bar's order, the last one ending at the client's right edge.
        EXPECT_EQ(got.durationLeft, 68) << c.what;
        // Open follows the duration panel directly, so its left edge moves with the duration's
        // width.
        EXPECT_EQ(got.openLeft, 68 + got.duration) << c.what;
        // The control measured by `base.volume` must end exactly at the client's right edge, so no
        // slack is left over or overrun at any width.
        EXPECT_EQ(got.volumeLeft + base.volume, c.client) << c.what;
    }
}

// Room for the video is the work area less the border and the 36-pixel bar: 1280 − 10 = 1270 wide,
// 994 − 30 − 36 = 928 high. The result is the client size, so the border is not added back.
// 1920x1080 scaled to 1270 wide gives 1080·1270/1920 = 714.375, expected as 714. 2540x200 scales
// to 1270x100, and 100 + 36 = 136 is raised to the minimum height 150. Both a missing picture and
// 16x16 fall back to 268x150.
TEST(VideoSize, TheWindowFitsTheWorkAreaAndKeepsThePicturesShape) {
    const QSize border(10, 30);
    const QSize workArea(1280, 994);
    const QSize minimum(268, 150);
    struct Case {
        const char* what;
        QSize frame;
        QSize expected;
    };
    const std::vector<Case> cases = {
        {"a small video keeps its size", {320, 240}, {320, 276}},
        // Room for the video: 1270 x 928.
        {"1080p is scaled down to the width", {1920, 1080}, {1270, 714 + 36}},
        {"a tall video is scaled down to the height that is left", {1000, 1856}, {500, 928 + 36}},
        {"a wide video is scaled down to the width", {2540, 400}, {1270, 200 + 36}},
        {"a wide strip: the smallest height", {2540, 200}, {1270, 150}},
        {"no picture: the smallest window", {-1, -1}, {268, 150}},
        {"a tiny picture: the smallest window", {16, 16}, {268, 150}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(player::VideoClientSize(c.frame, 36, border, workArea, minimum), c.expected) << c.what;
    }
    const QRect area(0, 0, 1280, 994);
    // PlaceInside shifts a window back inside `area`. 347 + 1101 overruns 1280, so x becomes 1280
    // − 1101 = 179. The height equals the area's, so y becomes 0.
    EXPECT_EQ(player::PlaceInside(QRect(347, 338, 1101, 994), area), QPoint(179, 0));
    // The left edge is pulled in to 0. The bottom 900 + 200 = 1100 overruns 994, so y becomes 994
    // − 200 = 794.
    EXPECT_EQ(player::PlaceInside(QRect(-20, 900, 300, 200), area), QPoint(0, 794));
    EXPECT_EQ(player::PlaceInside(QRect(100, 100, 300, 200), area), QPoint(100, 100));
    // A window larger than the area on both axes ends at the area's top left, unlike
    // KeepInsidePrimary below, which ends an over-wide window at the right edge.
    EXPECT_EQ(player::PlaceInside(QRect(100, 100, 2000, 2000), area), QPoint(0, 0));
}

// The primary monitor spans x 100 to 900 and y 50 to 650. Left and top are corrected first, then
// right and bottom. So 750 + 300 overruns 900 and gives x = 600. A 1000-wide window at 300 ends at
// 900 − 1000 = −100. A point on another monitor at (1500, 900) is pulled back to the bottom-right
// corner (600, 450).
TEST(PrimaryMonitor, WindowIsPushedInsideByTheLeftAndTopEdgesFirst) {
    const QRect primary(100, 50, 800, 600);
    struct Case {
        const char* what;
        QPoint position;
        QSize size;
        QPoint expected;
    };
    const std::vector<Case> cases = {
        {"inside stays", {200, 100}, {300, 200}, {200, 100}},
        {"left of it", {-400, 100}, {300, 200}, {100, 100}},
        {"above it", {200, -10}, {300, 200}, {200, 50}},
        {"past the right edge", {750, 100}, {300, 200}, {600, 100}},
        {"past the bottom edge", {200, 600}, {300, 200}, {200, 450}},
        {"exactly at the corner", {600, 450}, {300, 200}, {600, 450}},
        {"wider than the monitor ends at its right edge", {300, 100}, {1000, 200}, {-100, 100}},
        {"on the second monitor", {1500, 900}, {300, 200}, {600, 450}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(player::KeepInsidePrimary(c.position, c.size, primary), c.expected) << c.what;
    }
}

// Each MonitorInfo pairs a rectangle with a flag for the primary monitor. keepInside is true only
// in the two-monitor cases with `useDirectDraw` set. In every case that is not kept, `primary` is
// just `previous` passed through.
TEST(PrimaryMonitor, LimitAppliesWithTwoMonitorsAndTheDirectDrawPreference) {
    const QRect left(0, 0, 1920, 1080);
    const QRect right(1920, 0, 1280, 1024);
    // This rectangle matches no monitor, so any case returning it shows the old value was kept
    // rather than recomputed.
    const QRect previous(5, 6, 7, 8);
    struct Case {
        const char* what;
        std::vector<player::MonitorInfo> monitors;
        bool useDirectDraw;
        bool keep;
        QRect primary;
    };
    const std::vector<Case> cases = {
        {"one monitor", {{left, true}}, true, false, previous},
        {"two monitors without the preference", {{left, true}, {right, false}}, false, false, previous},
        {"two monitors, the first primary", {{left, true}, {right, false}}, true, true, left},
        {"two monitors, the second primary", {{left, false}, {right, true}}, true, true, right},
        {"no primary keeps the old rectangle", {{left, false}, {right, false}}, true, true, previous},
    };
    for (const Case& c : cases) {
        const player::PrimaryLimit limit =
            player::RecomputePrimaryLimit(c.monitors, c.useDirectDraw, previous);
        EXPECT_EQ(limit.keepInside, c.keep) << c.what;
        EXPECT_EQ(limit.primary, c.primary) << c.what;
    }
}

// Runs both modes on a 400x240 32-bit bitmap. Rows 218 and below are the bottom 22 rows. More than
// 100 white pixels must be there. The count for the whole bitmap must equal the bottom count, so
// no white pixel lies above row 218.
TEST(FullScreenHint, TextIsDrawnInWhiteAtTheBottomLeft) {
    for (const bool trueFullScreen : {false, true}) {
        TBitmap bitmap;
        bitmap.SetPixelFormat(pf32bit);
        bitmap.SetSize(400, 240);
        player::DrawFullScreenHint(bitmap, trueFullScreen);
        EXPECT_GT(WhitePixels(bitmap, 218), 100) << trueFullScreen;
        EXPECT_EQ(WhitePixels(bitmap, 0), WhitePixels(bitmap, 218)) << trueFullScreen;
        // Nothing left of x = 10.
        for (int y = 0; y < bitmap.Height(); ++y) {
            for (int x = 0; x < 10; ++x) {
                // A new bitmap's left strip must still read 0 in its first byte, so the text
                // starts at x = 10 or later.
                ASSERT_EQ(bitmap.ScanLine(y)[x * 4], 0) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(player::FullScreenHintText(true), QStringLiteral("Press ESC to exit full screen mode"));
    EXPECT_EQ(player::FullScreenHintText(false), QStringLiteral("Press F11 for true full screen mode"));
}

// SetUp installs the Qt dispatcher before any form exists. TearDown destroys the form before the
// Configuration it was built on, and both while the dispatcher is still installed. Only after that
// is the dispatcher uninstalled.
class FullScreenTest : public ::testing::Test {
protected:
    void SetUp() override { platform::InstallQtDispatcher(); }
    void TearDown() override {
        form_.reset();
        config_.reset();
        platform::UninstallQtDispatcher();
    }

    TFormMain& Start() {
        // The configuration lives in a fresh temporary program folder, and the form starts with no
        // command-line arguments.
        config_ = std::make_unique<player::Configuration>(programFolder_.Path());
        form_ = std::make_unique<TFormMain>(*config_, std::vector<std::string>{});
        // ShowMainForm must return an empty optional. The test then waits for the form to report
        // that its initialisation has finished, so each test starts from a ready window.
        EXPECT_FALSE(form_->ShowMainForm().has_value());
        EXPECT_TRUE(WaitFor([this] { return Probe(*form_).Initialised(); }));
        return *form_;
    }

    // A key as the user types it into `window` (the window of whatever has the focus).
    static void Press(QWindow* window, int key, bool autoRepeat = false) {
        // Press and release both go synchronously to the QWindow rather than to a focused widget.
        // The keys must therefore be caught before normal focus dispatch. `autoRepeat` marks both
        // events alike.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
        QCoreApplication::sendEvent(window, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
        QCoreApplication::sendEvent(window, &release);
    }
    // Lets the posted messages run.
    static void Settle() {
        // The predicate is never true, so this always pumps for the full 200 ms and returns.
        platform::WaitPumping([] { return false; }, 200);
    }

    testsupport::IsolatedHome home_;
    testsupport::TempDir programFolder_;
    // The dummy audio driver lets SDL play without a sound device.
    testsupport::ScopedEnv audio_{"SDL_AUDIODRIVER", "dummy"};
    // SDL's X11 output inside the video panel, as the program draws.
    testsupport::ScopedEnv video_{"SDL_VIDEODRIVER", "x11"};
    // Declared before `form_`, but TearDown resets `form_` first because the form keeps a
    // reference to this configuration.
    std::unique_ptr<player::Configuration> config_;
    std::unique_ptr<TFormMain> form_;
};

TEST_F(FullScreenTest, F11TogglesAndEscLeavesWhateverHasTheFocus) {
    TFormMain& form = Start();
    // The keyboard hook must be in place, or F11 sent while the volume slider has the focus would
    // not reach the form.
    ASSERT_TRUE(player::KeyboardHookInstalled());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRect before = form.geometry();
    Probe(form).TrackBarVolume()->setFocus();
    Press(form.windowHandle(), Qt::Key_F11);
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrueFullScreen(); }));
    EXPECT_TRUE(form.isFullScreen());
    EXPECT_TRUE(Probe(form).PanelControls()->isHidden());
    // Entering true full screen hides the control panel and keeps the window on top of others.
    EXPECT_TRUE(form.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    // It covers the screen, with or without a window manager.
    ASSERT_TRUE(WaitFor([&] { return form.geometry() == form.screen()->geometry(); }))
        << form.geometry().width() << "x" << form.geometry().height();

    // The focus moves to another control before Esc, so leaving works from a different widget than
    // entering.
    Probe(form).ButtonOpen()->setFocus();
    Press(form.windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen(); }));
    EXPECT_FALSE(form.isFullScreen());
    // Leaving must restore the normal state, not a maximised one, with the saved position and size
    // from `before`.
    EXPECT_FALSE(form.isMaximized());
    EXPECT_FALSE(Probe(form).PanelControls()->isHidden());
    EXPECT_FALSE(form.windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    // Back where it was, as large as it was.
    ASSERT_TRUE(WaitFor([&] { return form.geometry() == before; }))
        << form.geometry().x() << "," << form.geometry().y() << " " << form.geometry().width() << "x"
        << form.geometry().height();

    // F11 enters, F11 again leaves.
    Press(form.windowHandle(), Qt::Key_F11);
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrueFullScreen(); }));
    Press(form.windowHandle(), Qt::Key_F11);
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen(); }));
    EXPECT_FALSE(form.isFullScreen());
    ASSERT_TRUE(WaitFor([&] { return form.geometry() == before; }));
}

// The share of the panel's pixels (in its middle half) that are not black, and a picture of it.
struct PanelPicture {
    QImage image;
    double lit = 0;
};

PanelPicture GrabPanel(QWidget& panel) {
    PanelPicture picture;
    // Grabs the panel's native window from the screen, so the picture SDL drew into it is
    // captured, not only what Qt painted. It is converted to RGB32 so qGray reads each pixel the
    // same way.
    picture.image = panel.screen()->grabWindow(panel.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    // For a 400x240 image, the middle half is (100, 60, 200, 120). Sampling every second pixel
    // gives 100 × 60 = 6000 samples.
    const QRect middle(picture.image.width() / 4, picture.image.height() / 4, picture.image.width() / 2,
                       picture.image.height() / 2);
    int lit = 0;
    int all = 0;
    for (int y = middle.top(); y <= middle.bottom(); y += 2) {
        for (int x = middle.left(); x <= middle.right(); x += 2) {
            ++all;
            // A sample counts as lit when its gray level is above 24.
            lit += qGray(picture.image.pixel(x, y)) > 24 ? 1 : 0;
        }
    }
    // An empty grab has no samples and gives 0 rather than dividing by zero.
    picture.lit = all > 0 ? static_cast<double>(lit) / all : 0;
    return picture;
}

// The picture in the panel fills its middle and changes while the file plays.
void ExpectPlayingPicture(TFormMain& form, const char* when) {
    const QImage first = GrabPanel(*Probe(form).Panel1()).image;
    PanelPicture now;
    // Re-grabs on every poll for up to 30 s. It needs the middle more than 90% lit, the same size
    // as the first grab, and different pixels, which shows the video has advanced.
    const bool moved = WaitFor(
        [&] {
            now = GrabPanel(*Probe(form).Panel1());
            return now.lit > 0.9 && now.image.size() == first.size() && now.image != first;
        },
        30000);
    EXPECT_TRUE(moved) << when << ": lit " << now.lit;
    // The grab is in device pixels, so it must match the panel's size times its device pixel
    // ratio.
    EXPECT_EQ(now.image.size(), Probe(form).Panel1()->size() * Probe(form).Panel1()->devicePixelRatio()) << when;
    // When STREVIO_SCREENSHOTS names a folder, the whole screen (window 0) is saved there as
    // `<when>.png`.
    if (const char* shots = std::getenv("STREVIO_SCREENSHOTS")) {
        form.screen()->grabWindow(0).save(QString::fromUtf8(shots) + "/" + when + ".png");
    }
}

TEST_F(FullScreenTest, F11AndEscKeepThePicturePlayingInTheSameNativeWindow) {
    // Native window ids and SDL's x11 driver require the xcb platform, so the test stops on any
    // other.
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    TFormMain& form = Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Probe(form).PlayFile(testsupport::MakeClip(testsupport::Clip::LongVideo).string());
    ASSERT_TRUE(Probe(form).Playing());
    // Records the panel's native window id. The picture must survive full screen in this same
    // window and not a recreated one.
    const unsigned long nativeWindow = Probe(form).Panel1()->NativeWindow();
    ASSERT_NE(nativeWindow, 0u);
    const QRect playing = form.geometry();
    ExpectPlayingPicture(form, "playing");

    Press(form.windowHandle(), Qt::Key_F11);
    // The panel alone covers the screen once the bar is hidden and the form fills the screen.
    ASSERT_TRUE(WaitFor([&] { return Probe(form).Panel1()->size() == form.screen()->geometry().size(); }));
    ExpectPlayingPicture(form, "full-screen");
    EXPECT_EQ(Probe(form).Panel1()->NativeWindow(), nativeWindow);
    // winId() must still equal the recorded id, so Qt did not recreate the panel's native window
    // either.
    EXPECT_EQ(static_cast<unsigned long>(Probe(form).Panel1()->winId()), nativeWindow);

    Press(form.windowHandle(), Qt::Key_Escape);
    // Waits for both the original geometry and the bar to reappear before checking the picture
    // again.
    ASSERT_TRUE(WaitFor([&] { return form.geometry() == playing && !Probe(form).PanelControls()->isHidden(); }));
    ExpectPlayingPicture(form, "back");
    EXPECT_EQ(Probe(form).Panel1()->NativeWindow(), nativeWindow);
    EXPECT_TRUE(Probe(form).Playing());
    // Full screen and back must not pause or stop playback, and Stop stays enabled.
    EXPECT_EQ(Probe(form).MyPlayer()->PlayState(), psPlay);
    EXPECT_TRUE(Probe(form).ButtonStop()->isEnabled());
    Probe(form).StopPlayback();
}

TEST_F(FullScreenTest, EscInANormalWindowChangesNothingAndAutoRepeatIsIgnored) {
    TFormMain& form = Start();
    const QRect before = form.geometry();
    // Esc in a normal window must not toggle, restore or move anything.
    Press(form.windowHandle(), Qt::Key_Escape);
    Settle();
    EXPECT_FALSE(Probe(form).TrueFullScreen());
    EXPECT_FALSE(form.isMaximized());
    EXPECT_EQ(form.geometry(), before);

    // Held down: the first press toggles, the repeats do not toggle it back.
    Press(form.windowHandle(), Qt::Key_F11);
    // The five presses marked autoRepeat mimic a held key. Only the first non-repeat F11 may
    // toggle, so the form must still be in full screen afterwards.
    for (int i = 0; i < 5; ++i) {
        Press(form.windowHandle(), Qt::Key_F11, true);
    }
    Settle();
    EXPECT_TRUE(Probe(form).TrueFullScreen());
    Press(form.windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen(); }));
}

TEST_F(FullScreenTest, MaximisedWindowGoesBackToNormalOnF11OrEsc) {
    TFormMain& form = Start();
    // From a maximised window, F11 or Esc only restores the normal state. Neither enters true full
    // screen, and the panel stays visible.
    for (const int key : {Qt::Key_F11, Qt::Key_Escape}) {
        form.showMaximized();
        ASSERT_TRUE(WaitFor([&] { return form.isMaximized(); }));
        Press(form.windowHandle(), key);
        ASSERT_TRUE(WaitFor([&] { return !form.isMaximized(); })) << key;
        EXPECT_FALSE(Probe(form).TrueFullScreen()) << key;
        EXPECT_FALSE(Probe(form).PanelControls()->isHidden()) << key;
    }
}

TEST_F(FullScreenTest, KeysWorkWhileAModalDialogIsOpen) {
    TFormMain& form = Start();
    bool sawFullScreen = false;
    QDialog dialog(&form);
    dialog.setModal(true);
    // The zero-delay timer fires once dialog.exec() runs its own loop, so the keys arrive while
    // the modal dialog blocks the form. F11 is sent only if the dialog already has a native
    // window.
    QTimer::singleShot(0, &dialog, [&] {
        dialog.windowHandle() != nullptr ? Press(dialog.windowHandle(), Qt::Key_F11) : void();
        // The message is handled while the dialog still runs.
        platform::WaitPumping([&] { return Probe(form).TrueFullScreen(); }, 60000);
        // Read inside the dialog's loop, before Esc, to show that full screen was reached while
        // the dialog was modal.
        sawFullScreen = Probe(form).TrueFullScreen();
        Press(dialog.windowHandle(), Qt::Key_Escape);  // also closes the dialog
    });
    dialog.exec();
    EXPECT_TRUE(sawFullScreen);
    // Leaving full screen is checked after exec() returns, since Esc's effect may still be
    // pending.
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen(); }));
}

TEST_F(FullScreenTest, HintIsDrawnIntoTheFramesForTwoSeconds) {
    TFormMain& form = Start();
    Probe(form).PlayFile(testsupport::MakeClip(testsupport::Clip::LongVideo).string());
    ASSERT_TRUE(Probe(form).PlayerOk());
    ASSERT_TRUE(Probe(form).Playing());
    // Every frame that went through the window's hook handler: its time stamp and whether the handler
    // added white text at its bottom.
    struct Frame {
        int64_t pts;
        bool hinted;
    };
    // The mutex serialises the hook's pushes with the final read of `frames` at the end of the
    // test.
    std::mutex lock;
    std::vector<Frame> frames;
    // Wraps the form's own hook handler. White pixels in the bottom 20 rows are counted before and
    // after the handler runs. A frame counts as hinted only if the handler set `update` and added
    // more than 50 white pixels.
    Probe(form).MyPlayer()->OnVideoHook = [&](TObject* sender, TObject* bitmap, const int64_t& pts, bool& update) {
        auto* picture = dynamic_cast<TBitmap*>(bitmap);
        const int before = picture ? WhitePixels(*picture, picture->Height() - 20) : 0;
        Probe(form).FFPlayerVideoHook(sender, bitmap, pts, update);
        const bool hinted =
            picture != nullptr && update && WhitePixels(*picture, picture->Height() - 20) > before + 50;
        std::lock_guard guard(lock);
        frames.push_back({pts, hinted});
    };
    Press(form.windowHandle(), Qt::Key_F11);
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrueFullScreen(); }));
    // Entering full screen turns the video hook on and starts a 2000 ms timer for the hint.
    EXPECT_TRUE(Probe(form).MyPlayer()->VideoHook());
    EXPECT_TRUE(Probe(form).FullscreenTimer()->isActive());
    EXPECT_EQ(Probe(form).FullscreenTimer()->interval(), 2000);
    // The timer's first tick ends the hint.
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).MyPlayer()->VideoHook(); }));
    Press(form.windowHandle(), Qt::Key_Escape);
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen(); }));
    // Leaving full screen stops the hint timer.
    EXPECT_FALSE(Probe(form).FullscreenTimer()->isActive());
    // Switches the hook off before stopping playback, so the final check only sees frames taken
    // while the hint could be on.
    Probe(form).MyPlayer()->SetVideoHook(false);
    Probe(form).StopPlayback();

    // The frames stamped while the hint was on all carry it, in the order of their media time.
    std::lock_guard guard(lock);
    ASSERT_FALSE(frames.empty());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Every frame recorded must carry the hint, and the time stamps must rise strictly in the
        // order the hook saw them.
        EXPECT_TRUE(frames[i].hinted) << "frame at " << frames[i].pts << " us";
        if (i > 0) {
            EXPECT_GT(frames[i].pts, frames[i - 1].pts) << i;
        }
    }
}

TEST_F(FullScreenTest, WindowIsKeptInsideThePrimaryMonitorOnlyWhenAsked) {
    TFormMain& form = Start();
    // Sets the limit directly to an 800x600 primary monitor with keepInside on, so the check does
    // not depend on the real monitors.
    Probe(form).SetPrimaryLimit({true, QRect(0, 0, 800, 600)});
    form.move(700, 500);
    // Uses the frame size, including any decoration, so the expected position puts the frame's
    // right and bottom edges at 800 and 600.
    const QSize frame = form.frameGeometry().size();
    ASSERT_TRUE(WaitFor([&] { return form.pos() == QPoint(800 - frame.width(), 600 - frame.height()); }))
        << form.pos().x() << "," << form.pos().y();

    // With keepInside off, the same kind of move must stay exactly where it was asked.
    Probe(form).SetPrimaryLimit({false, QRect(0, 0, 800, 600)});
    form.move(650, 500);
    ASSERT_TRUE(WaitFor([&] { return form.pos() == QPoint(650, 500); }))
        << form.pos().x() << "," << form.pos().y();
}

TEST(ScreenSnap, AWindowNearAnEdgeOfTheWorkAreaSnapsOntoIt) {
    const QRect area(0, 0, 1280, 994);
    struct Case {
        const char* what;
        QPoint position;
        QPoint expected;
    };
    // With kSnapBuffer, a gap of 10 snaps and a gap of 11 does not. Windows past an edge snap back
    // too. The last case starts at x 974, its right edge 6 short of 1280, so it snaps to 980. It
    // starts at y 803, its bottom edge 9 past 994, so it snaps to 794.
    const std::vector<Case> cases = {
        {"away from every edge", {100, 200}, {100, 200}},
        {"10 inside the left and top edges", {10, 10}, {0, 0}},
        {"11 inside stays", {11, 11}, {11, 11}},
        {"past the left and top edges", {-8, -3}, {0, 0}},
        {"near the right and bottom edges", {1280 - 300 - 6, 994 - 200 + 9}, {980, 794}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(player::SnapToEdges(QRect(c.position, QSize(300, 200)), area, player::kSnapBuffer), c.expected)
            << c.what;
    }
}

TEST_F(FullScreenTest, TheWindowSnapsToTheScreensEdges) {
    TFormMain& form = Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const QRect area = form.screen()->availableGeometry();
    // A gap of 7 and 4 from the work area's corner is within the snap distance, so the window
    // should land on the corner.
    form.move(area.left() + 7, area.top() + 4);
    ASSERT_TRUE(WaitFor([&] { return form.pos() == area.topLeft(); }))
        << form.pos().x() << "," << form.pos().y();
    // 40 and 50 are outside the snap distance, so the move must be kept exactly.
    form.move(area.left() + 40, area.top() + 50);
    ASSERT_TRUE(WaitFor([&] { return form.pos() == area.topLeft() + QPoint(40, 50); }))
        << form.pos().x() << "," << form.pos().y();
}

// The bar as the window shows it: what is visible, and where.
std::vector<QRect> BarGeometry(TFormMain& form) {
    // The controls are listed in a fixed order. A hidden control is recorded as a null QRect, so
    // one comparison checks both visibility and position.
    std::vector<QRect> controls;
    for (QWidget* w : std::initializer_list<QWidget*>{Probe(form).ButtonStop(), Probe(form).ButtonPlayOrPause(), Probe(form).PanelDuration(),
                                                      Probe(form).ButtonOpen(), Probe(form).ButtonSetup(), Probe(form).ButtonAbout(),
                                                      Probe(form).ButtonSound(), Probe(form).PanelVolume(), Probe(form).TrackBarProgress(),
                                                      Probe(form).LabelTotalDuration()}) {
        controls.push_back(w->isHidden() ? QRect() : w->geometry());
    }
    return controls;
}

TEST_F(FullScreenTest, TheBarIsLaidOutFromTheWidthAloneWhicheverWayItWasReached) {
    TFormMain& form = Start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    const int height = form.height();
    // Each width's layout when reached by widening from the smallest window.
    std::vector<std::vector<QRect>> widening;
    // Each width from the minimum up to 640 is visited in turn. Setup and About appear from 444,
    // the same 284 + 160 threshold as in ArrangeBar.
    for (int w = form.minimumWidth(); w <= 640; ++w) {
        form.resize(w, height);
        widening.push_back(BarGeometry(form));
        const bool shown = w >= 444;
        EXPECT_EQ(!Probe(form).ButtonSetup()->isHidden(), shown) << w;
        EXPECT_EQ(!Probe(form).ButtonAbout()->isHidden(), shown) << w;
        // The bar stays whole: its last control ends at the window's right edge.
        EXPECT_EQ(Probe(form).PanelVolume()->geometry().right() + 1, w) << w;
    }
    // The same widths reached by narrowing one pixel at a time.
    for (int w = 640; w >= form.minimumWidth(); --w) {
        form.resize(w, height);
        // The entry for width w sits at index w − minimumWidth in `widening`, so each narrowed
        // layout is compared with the widened layout of the same width.
        EXPECT_EQ(BarGeometry(form), widening[static_cast<size_t>(w - form.minimumWidth())]) << w;
    }
    // After full screen and back the bar is that of the width.
    form.resize(600, height);
    const std::vector<QRect> at600 = BarGeometry(form);
    Press(form.windowHandle(), Qt::Key_F11);
    ASSERT_TRUE(WaitFor([&] { return Probe(form).TrueFullScreen(); }));
    Press(form.windowHandle(), Qt::Key_Escape);
    // Waits for both the end of full screen and the width of 600, so the bar is compared only
    // after the old size is back.
    ASSERT_TRUE(WaitFor([&] { return !Probe(form).TrueFullScreen() && form.width() == 600; }));
    EXPECT_EQ(BarGeometry(form), at600);
    EXPECT_FALSE(Probe(form).ButtonSetup()->isHidden());
    // Setup and About sit after Open, in that order.
    EXPECT_EQ(Probe(form).ButtonSetup()->x(), Probe(form).ButtonOpen()->x() + Probe(form).ButtonOpen()->width());
    EXPECT_EQ(Probe(form).ButtonAbout()->x(), Probe(form).ButtonSetup()->x() + Probe(form).ButtonSetup()->width());
}

}  // namespace
