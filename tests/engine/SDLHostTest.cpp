/*
 * Tests for the SDL host: it drives the host inside an X test window with a play thread and an
 * event thread, then checks drawn pixels, resizes, exposes, how clicks and closes are routed,
 * destroyed windows, the SDL driver environment variables set from the settings, a failed start,
 * and the mapping from window rectangles to picture pixels. TestPlayer paints fixed colours on
 * every refresh pass and pushes its states into the event ring. Playback wires loader, host, ring,
 * player, stop event and both threads, and collects the states the event thread delivers under a
 * lock. The order is: construct (load SDL, DoSDLInit), Start (event thread, then play thread),
 * PushQuit, then Ended; the destructor quits and joins the play thread before it drops the event
 * thread and calls DoSDLQuit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/Myutils.h"
#include "engine/load/AVLibLoader.h"
#include "engine/load/libsdl.h"
#include "engine/play/PlayEvent.h"
#include "engine/play/PlayThread.h"
#include "engine/play/SDLHost.h"
#include "tests/engine/PlayerTestSupport.h"
#include "tests/engine/XTestHost.h"
#include "tests/support/TestEnv.h"

namespace {

// Returns nullopt for an unset variable rather than an empty string, so the tests can tell a
// removed variable from one that is set but empty.
std::optional<std::string> Env(const char* AName) {
    const char* value = std::getenv(AName);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// These are compared as 0xRRGGBB against window pixels, so they must match the SDL_MapRGB(255, 0,
// 0) and (0, 0, 255) fills in video_refresh.
constexpr uint32_t kPictureColour = 0xFF0000;
constexpr uint32_t kBackColour = 0x0000FF;

// A player whose every refresh pass fills the output with the back colour and a picture rectangle at
// (10, 10)-(110, 90), and which reports its states through the event ring as the engine's player does.
class TestPlayer : public TObject, public TPlayLoopOwner {
public:
    TestPlayer(TSDLHost& AHost, TSDLLoader& ALoader, TPlayEvent& ARing)
        : FHost(AHost), FLoader(ALoader), FRing(ARing) {}

    TObject* Sender() override { return this; }
    void DoState(TPlayState AState) override {
        TEventItem item;
        item.EventType = etState;
        item.State = AState;
        FRing.PushEvent(item);
    }
    // try_lock_for returns false when the timeout passes, which tells the caller the data was not
    // locked.
    bool LockData(unsigned ATimeoutMs) override {
        return FDataLock.try_lock_for(std::chrono::milliseconds(ATimeoutMs));
    }
    void UnlockData() override { FDataLock.unlock(); }
    bool HasFile() override { return FHasFile; }
    bool StopRequested() override { return StopAsked; }
    // Always due, so each loop pass draws and the pixel checks need no extra trigger.
    bool RefreshDue() override { return true; }
    // A pass every 10 ms, as the engine's loop once made: the host is what these tests look at.
    double RefreshInterval() override { return 0.01; }
    // The first pass sets a video mode of the host's client size and reports the resulting surface
    // size through ScreenResized. If SetVideoMode fails or leaves no screen, ScreenWidth and
    // ScreenHeight stay 0 and the null-screen return below skips drawing without counting a draw;
    // the zero-size test relies on both.
    void video_refresh(double&) override {
        if (!FModeSet) {
            FModeSet = true;
            const HostSize size = FHost.ClientSize();
            if (FHost.SetVideoMode(size.Width, size.Height) && FHost.Screen()) {
                ScreenResized(FHost.Screen()->w, FHost.Screen()->h);
            }
        }
        // Drawing is done under the host's update-rect lock, the same lock the resize test takes
        // around its own direct drawing.
        std::lock_guard lock(FHost.UpdateRectLock());
        SDL_Surface* screen = FHost.Screen();
        if (!screen) {
            return;
        }
        FLoader.SDL_FillRect(screen, nullptr, FLoader.SDL_MapRGB(screen->format, 0, 0, 255));
        // SDL_Rect is x, y, w, h, so the picture covers window pixels 10..109 by 10..89, and (50,
        // 50) always falls inside it.
        SDL_Rect picture{10, 10, 100, 80};
        FLoader.SDL_FillRect(screen, &picture, FLoader.SDL_MapRGB(screen->format, 255, 0, 0));
        // With all zeros, SDL_UpdateRect pushes the whole surface. UpdateDisplayRect then records
        // the picture's place, which DisplayToActualRect later uses for its mapping.
        FLoader.SDL_UpdateRect(screen, 0, 0, 0, 0);
        FHost.UpdateDisplayRect(10, 10, 100, 80);
        ++Draws;
    }
    void ForceRefresh() override { ++ForcedRefreshes; }
    void alloc_picture() override {}
    void ScreenResized(int AWidth, int AHeight) override {
        ScreenWidth = AWidth;
        ScreenHeight = AHeight;
    }
    // Clearing the file here is what the owner-freed test observes through HasFile after the play
    // thread is reset.
    void do_exit() override { FHasFile = false; }
    void SetLooping() override { Looping = true; }
    void WaitForWork(double seconds) override {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }

    std::atomic<int> Draws{0};
    std::atomic<int> ForcedRefreshes{0};
    std::atomic<int> ScreenWidth{0};
    std::atomic<int> ScreenHeight{0};
    std::atomic<bool> Looping{false};
    // The file's stop was asked for, as the player's stop request does.
    std::atomic<bool> StopAsked{false};

private:
    TSDLHost& FHost;
    TSDLLoader& FLoader;
    TPlayEvent& FRing;
    std::timed_mutex FDataLock;
    std::atomic<bool> FHasFile{true};
    // Only read and written on the play thread, so it need not be atomic.
    bool FModeSet = false;  // play thread
};

// One file's worth of engine around a host window: SDL, the play thread, the event ring and its thread.
class Playback {
public:
    // Started keeps DoSDLInit's result so each test can assert on it and print LastErrMsg. A lost
    // host window is turned into the same stop request a user stop makes. The delivery callback
    // records each state and whether any of them arrived off the main thread; it must be set
    // before the event thread is built around the ring.
    explicit Playback(HostWindow* AHost, TSDLStartSettings ASettings = Embedded()) {
        enginetest::KeepXServer();
        EXPECT_TRUE(Loader.Load("", kSDLLibraryFile)) << Loader.LastErrMsg();
        Started = Host.DoSDLInit(AHost, ASettings);
        Host.onHostLost = [this] { PushQuit(); };
        TEventDelivery delivery;
        delivery.State = [this](TPlayState AState) {
            std::lock_guard lock(StatesLock);
            States.push_back(AState);
            OffMainThread = OffMainThread || !IsMainThread();
        };
        Events.emplace(Ring, delivery);
    }
    // The play thread is stopped and joined before the event thread is dropped, so no state is
    // pushed to a ring with no reader. SDL is shut down last, after nothing uses the host.
    ~Playback() {
        if (Play) {
            PushQuit();
            EXPECT_TRUE(Ended());
            Play->WaitFor();
        }
        Events.reset();
        Host.DoSDLQuit();
    }

    // Video via vdDirectDraw with audio disabled; with a host window, the first test expects this
    // to embed on the x11 driver.
    static TSDLStartSettings Embedded() {
        TSDLStartSettings settings;
        settings.VideoDriver = vdDirectDraw;
        settings.DisableAudio = true;
        return settings;
    }

    // The event thread starts first so the psPlay state the play thread reports has a consumer.
    void Start() {
        Events->Start();
        Play.emplace(Player, Host, Loader, StopEvent);
        Play->Start();
    }
    // Asks for the file's stop as the player does: the request, then the event that wakes the loop.
    void PushQuit() {
        // The flag is set before the event is pushed, so the loop that wakes on the event already
        // sees the request.
        Player.StopAsked = true;
        SDL_Event event{};
        event.type = kQuitEvent;
        Loader.SDL_PushEvent(&event);
    }
    // The play thread has ended and the owner has had psStop.
    bool Ended(enginetest::XTestHost* AHost = nullptr) {
        // Pumping the host window on each poll lets messages bound for the window be handled while
        // waiting. WaitFor(0) polls the stop event without blocking, and the last delivered state
        // must be psStop.
        return playertest::WaitUntil([&] {
            if (AHost) {
                AHost->Pump();
            }
            std::lock_guard lock(StatesLock);
            return StopEvent.WaitFor(0) == platform::wrSignaled && !States.empty() && States.back() == psStop;
        });
    }
    // psPlay has reached the owner. Until then a stop may take its slot: the ring keeps only the latest
    // of states that follow each other unread.
    bool PlayReported() {
        return playertest::WaitUntil([&] {
            std::lock_guard lock(StatesLock);
            return !States.empty() && States.front() == psPlay;
        });
    }
    std::vector<TPlayState> DeliveredStates() {
        std::lock_guard lock(StatesLock);
        return States;
    }

    // Declaration order is construction order: Loader comes before Host, and Host and Ring come
    // before Player, which holds references to all three. Host is given Player's address before
    // Player is constructed.
    TSDLLoader Loader;
    TSDLHost Host{&Player, Loader};
    TPlayEvent Ring;
    TestPlayer Player{Host, Loader, Ring};
    platform::TEvent StopEvent{true, true};
    bool Started = false;
    std::mutex StatesLock;
    std::vector<TPlayState> States;
    bool OffMainThread = false;
    std::optional<TEventThread> Events;
    std::optional<TPlayThread> Play;
};

// Each poll pumps the window first, so pending X events are handled before the pixel is read.
bool WaitForPixel(enginetest::XTestHost& AHost, int AX, int AY, uint32_t AColour) {
    return playertest::WaitUntil([&] {
        AHost.Pump();
        return AHost.Pixel(AX, AY) == AColour;
    });
}

}  // namespace

TEST(SDLHost, DrawsInsideTheHostWindowAndFollowsItsMessages) {
    playertest::LogCapture log;
    enginetest::XTestHost window(320, 240);
    Playback playback(&window);
    ASSERT_TRUE(playback.Started) << playback.Host.LastErrMsg();
    EXPECT_TRUE(playback.Host.Embedded());
    EXPECT_EQ(playback.Host.WindowId(), window.NativeWindow());
    // After init the host must not leave SDL_WINDOWID in the environment, while the video driver
    // variable stays set to x11.
    EXPECT_EQ(Env("SDL_WINDOWID"), std::nullopt);
    EXPECT_EQ(Env("SDL_VIDEODRIVER"), "x11");
    EXPECT_TRUE(log.Contains("using video driver: x11")) << log.All();

    playback.Start();
    EXPECT_TRUE(playertest::WaitUntil([&] { return playback.Player.Looping.load(); }));
    ASSERT_TRUE(playback.PlayReported());
    ASSERT_TRUE(WaitForPixel(window, 50, 50, kPictureColour)) << std::hex << window.Pixel(50, 50);
    EXPECT_EQ(window.Pixel(300, 200), kBackColour);
    // 320 is the window's width, which shows the first video mode took the host's client size.
    EXPECT_EQ(playback.Player.ScreenWidth, 320);

    // A size change reaches the play thread as a new video mode.
    window.Resize(400, 300);
    EXPECT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        return playback.Player.ScreenWidth == 400 && playback.Player.ScreenHeight == 300;
    }));
    EXPECT_TRUE(WaitForPixel(window, 390, 290, kBackColour));

    // An expose asks for a redraw.
    const int forced = playback.Player.ForcedRefreshes;
    window.ExposeAll();
    EXPECT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        return playback.Player.ForcedRefreshes > forced;
    }));

    // A click takes the focus and still reaches the window's own handling; a close is swallowed.
    window.SendButtonPress(5, 5);
    window.SendClose();
    EXPECT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        return window.OwnMouseDowns() == 1 && window.CloseRequests() == 1;
    }));
    EXPECT_EQ(window.FocusCount(), 1);
    EXPECT_EQ(window.OwnCloses(), 0);

    // The window's rectangle maps back to picture pixels through the drawn rectangle.
    EXPECT_EQ(playback.Host.DisplayToActualRect({60, 50, 110, 90}, true, 200, 160),
              (TRect{100, 80, 200, 160}));

    playback.PushQuit();
    EXPECT_TRUE(playback.Ended(&window));
    EXPECT_EQ(playback.DeliveredStates(), (std::vector<TPlayState>{psPlay, psStop}));
    // No state was delivered off the main thread; here that is the thread pumping the window
    // inside Ended.
    EXPECT_FALSE(playback.OffMainThread);
}

// The window's moves reach the play thread as resizes to the size it has: the surface stays as it is,
// picture and all (a new video mode would clear it).
TEST(SDLHost, AResizeToTheSameSizeKeepsThePictureOnScreen) {
    enginetest::XTestHost window(160, 120);
    Playback playback(&window);
    ASSERT_TRUE(playback.Started) << playback.Host.LastErrMsg();
    TSDLHost& host = playback.Host;
    // The first mode is set here on the test thread, with no play thread running, so the surface
    // is handled directly.
    ASSERT_TRUE(host.SetVideoMode(160, 120));
    SDL_Surface* const screen = host.Screen();
    ASSERT_NE(screen, nullptr);
    {
        std::lock_guard lock(host.UpdateRectLock());
        playback.Loader.SDL_FillRect(screen, nullptr, playback.Loader.SDL_MapRGB(screen->format, 255, 0, 0));
        playback.Loader.SDL_UpdateRect(screen, 0, 0, 0, 0);
    }
    ASSERT_TRUE(WaitForPixel(window, 50, 50, kPictureColour)) << std::hex << window.Pixel(50, 50);

    const void* const pixels = screen->pixels;
    // Setting the same size again must keep both the surface and its pixel buffer.
    ASSERT_TRUE(host.SetVideoMode(160, 120));
    EXPECT_EQ(host.Screen(), screen);
    EXPECT_EQ(screen->pixels, pixels);
    // The index assumes 4 bytes per pixel: row 50 begins at 50 * pitch / 4 words, plus 50 for the
    // column. The mask drops the top byte, which is not part of the colour.
    EXPECT_EQ(static_cast<const uint32_t*>(screen->pixels)[50 * screen->pitch / 4 + 50] & 0xFFFFFF, kPictureColour);
    window.Pump();
    EXPECT_EQ(window.Pixel(50, 50), kPictureColour) << std::hex << window.Pixel(50, 50);

    // Another size is a new mode of that size.
    ASSERT_TRUE(host.SetVideoMode(200, 150));
    ASSERT_NE(host.Screen(), nullptr);
    EXPECT_EQ(host.Screen()->w, 200);
    EXPECT_EQ(host.Screen()->h, 150);
}

TEST(SDLHost, StoppedSDLLeavesTheWindowToItsOwner) {
    enginetest::XTestHost window(160, 120);
    {
        Playback playback(&window);
        ASSERT_TRUE(playback.Started);
        playback.Start();
        ASSERT_TRUE(WaitForPixel(window, 50, 50, kPictureColour));
    }
    // The sink is gone: a close is the window's own again.
    window.SendClose();
    EXPECT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        return window.OwnCloses() == 1;
    }));
}

TEST(SDLHost, HostWindowDestroyedWhilePlayingEndsTheFile) {
    struct Case {
        const char* Name;
        bool Notify;
        const char* Logged;
    };
    // The two ways a host window is lost: the window announces its destruction, or it simply
    // disappears. Each has its own log line.
    for (const Case& c : {Case{"host says it goes", true, "is being destroyed: the file ends"},
                          Case{"window vanishes unannounced", false, "is gone: the file ends"}}) {
        SCOPED_TRACE(c.Name);
        playertest::LogCapture log;
        enginetest::XTestHost window(200, 150);
        Playback playback(&window);
        ASSERT_TRUE(playback.Started);
        playback.Start();
        ASSERT_TRUE(WaitForPixel(window, 50, 50, kPictureColour));
        ASSERT_TRUE(playback.PlayReported());
        window.Destroy(c.Notify);
        EXPECT_TRUE(playback.Ended());
        EXPECT_TRUE(log.Contains(c.Logged)) << log.All();
        // Both ways must end in psPlay then psStop and mark the window lost.
        EXPECT_TRUE(playback.Host.WindowLost());
        EXPECT_EQ(playback.DeliveredStates(), (std::vector<TPlayState>{psPlay, psStop}));
    }
}

TEST(SDLHost, ZeroSizeWindowIsLoggedAndNothingIsDrawn) {
    playertest::LogCapture log;
    enginetest::XTestHost window(0, 0);
    Playback playback(&window);
    ASSERT_TRUE(playback.Started) << playback.Host.LastErrMsg();
    playback.Start();
    EXPECT_TRUE(playertest::WaitUntil([&] { return log.Contains("The host window has no area (0x0)"); }));
    // With a 0x0 client area no surface exists, so video_refresh returns before drawing.
    EXPECT_EQ(playback.Host.Screen(), nullptr);
    EXPECT_EQ(playback.Player.Draws, 0);
    playback.PushQuit();
    EXPECT_TRUE(playback.Ended(&window));
    // The message appears once even though the loop ran many passes.
    EXPECT_EQ(log.Count("has no area"), 1);
}

TEST(SDLHost, DriverVariablesFollowTheSettings) {
    struct Case {
        const char* Name;
        TSDLStartSettings Settings;
        std::optional<std::string> Video;
        std::optional<std::string> Audio;
        std::optional<std::string> YUVHWAccel;
    };
    const auto settings = [](TAudioDriver AAudio, TVideoDriver AVideo, bool ADisableDisplay) {
        TSDLStartSettings s;
        s.AudioDriver = AAudio;
        s.VideoDriver = AVideo;
        s.DisableDisplay = ADisableDisplay;
        // Audio is only switched off when a specific driver is asked for, so SDL's start does not
        // depend on that driver working.
        s.DisableAudio = AAudio != adDefault;  // no sound server here: the variable is what is checked
        return s;
    };
    // The drivers a user named before the start.
    const std::string userVideo = "dummy";
    const std::string userAudio = "dummy";
    testsupport::ScopedEnv video("SDL_VIDEODRIVER", userVideo);
    testsupport::ScopedEnv audio("SDL_AUDIODRIVER", userAudio);
    // vdGDI forces x11 and sets SDL_VIDEO_YUV_HWACCEL to "0". The defaults leave the user's
    // variables untouched, and a disabled display gets the dummy video driver. adWaveOut selects
    // alsa and adDirectSound selects pulse.
    const Case cases[] = {
        {"GDI output", settings(adDefault, vdGDI, false), "x11", userAudio, "0"},
        {"default keeps the user's choice", settings(adDefault, vdDefault, false), userVideo, userAudio,
         std::nullopt},
        {"direct output", settings(adWaveOut, vdDirectDraw, false), "x11", "alsa", std::nullopt},
        {"display disabled", settings(adDirectSound, vdGDI, true), "dummy", "pulse", std::nullopt},
    };
    enginetest::KeepXServer();
    TSDLLoader loader;
    ASSERT_TRUE(loader.Load("", kSDLLibraryFile)) << loader.LastErrMsg();
    TObject sender;
    TSDLHost host(&sender, loader);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // One host is started and quit once per case, so each case starts from a fresh init.
        EXPECT_TRUE(host.DoSDLInit(nullptr, c.Settings)) << host.LastErrMsg();
        EXPECT_EQ(Env("SDL_VIDEODRIVER"), c.Video);
        EXPECT_EQ(Env("SDL_AUDIODRIVER"), c.Audio);
        EXPECT_EQ(Env("SDL_VIDEO_YUV_HWACCEL"), c.YUVHWAccel);
        EXPECT_FALSE(host.Embedded());
        host.DoSDLQuit();
    }
}

TEST(SDLHost, DisabledDisplayLeavesTheWindowAlone) {
    enginetest::XTestHost window(100, 100);
    TSDLStartSettings settings = Playback::Embedded();
    settings.DisableDisplay = true;
    Playback playback(&window, settings);
    ASSERT_TRUE(playback.Started);
    EXPECT_FALSE(playback.Host.Embedded());
    EXPECT_EQ(Env("SDL_VIDEODRIVER"), "dummy");
    window.SendClose();
    EXPECT_TRUE(playertest::WaitUntil([&] {
        window.Pump();
        return window.OwnCloses() == 1;
    }));
}

TEST(SDLHost, FailedStartIsReportedWithSDLsText) {
    playertest::LogCapture log;
    // DISPLAY names a display the test expects not to exist, so the SDL start must fail.
    testsupport::ScopedEnv display("DISPLAY", ":987654");
    TSDLLoader loader;
    ASSERT_TRUE(loader.Load("", kSDLLibraryFile));
    TObject sender;
    TSDLHost host(&sender, loader);
    TSDLStartSettings settings = Playback::Embedded();
    EXPECT_FALSE(host.DoSDLInit(nullptr, settings));
    // rfind with position 0 checks for a prefix: the message must begin with this text, followed
    // by SDL's own error.
    EXPECT_EQ(host.LastErrMsg().rfind("Could not initialize SDL with ScreenHandle(0): ", 0), 0u)
        << host.LastErrMsg();
    EXPECT_TRUE(log.Contains("Could not initialize SDL with ScreenHandle(0)"));
    host.DoSDLQuit();
}

TEST(SDLHost, DisplayToActualRect) {
    struct Case {
        const char* Name;
        TRect In;
        bool FileOpen;
        int FrameWidth;
        int FrameHeight;
        TRect Want;
    };
    const Case cases[] = {
        {"inside", {170, 140, 330, 260}, true, 640, 480, {320, 240, 640, 480}},
        {"given backwards", {330, 260, 170, 140}, true, 640, 480, {320, 240, 640, 480}},
        {"clipped to the picture", {0, 0, 1000, 1000}, true, 640, 480, {0, 0, 640, 480}},
        {"no frame size: window pixels from the corner", {20, 30, 40, 50}, true, 0, 0, {10, 10, 30, 30}},
        {"no file", {170, 140, 330, 260}, false, 640, 480, {0, 0, 0, 0}},
    };
    TSDLLoader loader;
    TObject sender;
    TSDLHost host(&sender, loader);
    // The arguments are x, y, w, h, so the stored rect is (10, 20)-(330, 260). For "inside" with a
    // 640x480 frame the scale is 2: ((170-10)*2, (140-20)*2) = (320, 240) and ((330-10)*2,
    // (260-20)*2) = (640, 480). With no frame size the window pixels are only shifted: (20-10,
    // 30-20) = (10, 10). With no file the result is an empty rect.
    host.UpdateDisplayRect(10, 20, 320, 240);
    EXPECT_EQ(host.DisplayRect(), (TRect{10, 20, 330, 260}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(host.DisplayToActualRect(c.In, c.FileOpen, c.FrameWidth, c.FrameHeight), c.Want);
    }
}

TEST(PlayThread, FreedByItsOwnerEndsTheFileAndReportsStop) {
    TSDLStartSettings settings;
    settings.DisableDisplay = true;
    settings.DisableAudio = true;
    Playback playback(nullptr, settings);
    ASSERT_TRUE(playback.Started) << playback.Host.LastErrMsg();
    playback.Start();
    ASSERT_TRUE(playertest::WaitUntil([&] { return playback.Player.Looping.load(); }));
    ASSERT_TRUE(playback.PlayReported());
    // No quit event is pushed here, so ending the file and reporting psStop must come from the
    // play thread's own teardown.
    playback.Play.reset();  // terminates and joins without a quit event
    EXPECT_FALSE(playback.Player.HasFile());
    EXPECT_TRUE(playback.Ended());
    EXPECT_EQ(playback.DeliveredStates(), (std::vector<TPlayState>{psPlay, psStop}));
}
