/*
 * The main window: a video panel above a bar of controls, a TFFPlayer engine that draws into the
 * panel and reports file open, position, state and video frames back through callbacks, and hooks
 * through which the program supplies its dialogs. Construction builds and wires the controls and
 * posts WM_INIT_PLAYER; HandleMessage then runs InitHandler once, which loads preferences, creates
 * the player and plays the first argument. Every play goes through PlayCurrentVideo, which lets
 * only one open run at a time because an open pumps messages, and OpenCurrentVideo, which loads
 * the codec libraries on first use and starts the engine. Work that would block the engine's
 * reports is queued to the window's loop, and closed_ makes late work do nothing once closeEvent
 * has saved and stopped.
 */
#include "player/FormMainSrc.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMoveEvent>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <utility>

#include "engine/base/BenchReport.h"
#include "engine/base/Bitmap.h"
#include "engine/play/Clock.h"
#include "engine/play/FFPlay.h"
#include "platform/SpecialFolders.h"
#include "platform/qt/MessageBox.h"
#include "player/BarControls.h"
#include "player/Configuration.h"
#include "player/DialogRaiser.h"
#include "player/FullScreen.h"
#include "player/IgnoredFailure.h"
#include "player/KeyFilter.h"
#include "player/Myoneinstance.h"
#include "player/SeekBar.h"
#include "player/OpenDialogFilter.h"
#include "player/PlayableFile.h"
#include "player/SetupMode.h"
#include "player/Skin.h"
#include "player/VideoPanel.h"
#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_foreground.h"
#include "winutils/Winutils_screen.h"

namespace player {

namespace {

using winutils::DebugLog;
using winutils::kDebugGeneral;

constexpr int kClientWidth = 586;
constexpr int kClientHeight = 347;
constexpr int kMinimumWidth = 268;
constexpr int kMinimumHeight = 150;
constexpr int kBarHeight = 36;
constexpr int kVolumeMaximum = 127;
constexpr int64_t kProgressUnit = 100000;  // tenths of a second
// Compared with the detected DirectX version, to decide whether the DirectDraw driver may be used.
constexpr uint32_t kDirectDrawVersion = 0x500;

// A time in the progress bar's unit, held to the range the bar can show.
int ProgressUnits(int64_t microseconds) {
    // Divides in 64 bits first, then clamps: 12,345,678 µs gives 123 units, a negative time gives
    // 0, and a huge one stops at INT32_MAX.
    return static_cast<int>(std::clamp<int64_t>(microseconds / kProgressUnit, 0, INT32_MAX));
}

}  // namespace

void ShowUncaughtException(const std::string& message) {
    // Only the standard error line gets the fallback text for an empty message; the box shows the
    // message as given.
    std::fprintf(stderr, "Strevio: %s\n", message.empty() ? "unexpected failure" : message.c_str());
    platform::ShowMessageBox(platform::TMessageKind::Error, "Strevio", message);
}

std::string FormatPlayTime(int64_t microseconds) {
    const int64_t seconds = microseconds / 1000000;
    char text[29];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>((seconds / 60) % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::optional<int64_t> TFormMain::StartPosition() {
    const double start = bench_report::StartSeconds();
    // NaN means that no start was asked for; seconds become microseconds, so 2.5 gives 2,500,000.
    return std::isnan(start) ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(start * 1e6));
}

std::string TFormMain::CodecFolder() {
    const auto folder = platform::ProgramFolder();
    // Falls back to the current directory when the program folder is unknown.
    return ((folder ? *folder : std::filesystem::path(".")) / "3rdparty" / "ffmpeg").string();
}

TFormMain::TFormMain(Configuration& configuration, std::vector<std::string> arguments, QWidget* parent)
    : TFormMain(configuration, arguments,
                IsSetupMode(arguments) ? nullptr : std::make_unique<MyOneInstance>(arguments), parent) {}

TFormMain::TFormMain(Configuration& configuration, std::vector<std::string> arguments,
                     std::unique_ptr<MyOneInstance> oneInstance, QWidget* parent)
    : QWidget(parent),
      config_(configuration),
      arguments_(std::move(arguments)),
      geometry_(*this),
      one_instance(std::move(oneInstance)) {
    setObjectName(QStringLiteral("FormMain"));
    setWindowTitle(QStringLiteral("Strevio"));
    BuildControls();
    ConnectControls();
    // The controls exist before any size is set, since a resize reaches FormResize and
    // ArrangeControls, which use them.
    resize(kClientWidth, kClientHeight);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    // The messages posted to this window, such as WM_INIT_PLAYER, reach HandleMessage through this
    // receiver.
    receiver_ = std::make_unique<platform::WindowMessageReceiver>(
        this, [this](const platform::WindowMessage& message) { HandleMessage(message); });
    connect(FullscreenTimer, &QTimer::timeout, this, [this] { FullscreenTimerTimer(); });
    donationRetry_ = new QTimer(this);
    // Polls every 200 ms for the moment no modal dialog is left, then asks.
    donationRetry_->setInterval(200);
    connect(donationRetry_, &QTimer::timeout, this, [this] { DonationCheckWhenNoDialog(); });

    // A set-up run does its work in ShowMainForm and never plays: nothing to initialise.
    if (IsSetupMode(arguments_)) {
        return;
    }
    // A later start has handed its arguments to the first one and is then done.
    if (one_instance) {
        // The handler is set after Serve; once termination is requested, the constructor stops
        // before posting the init, and ShowMainForm returns 0.
        one_instance->Serve(this);
        one_instance->OnInstanceStarted = [this](const std::vector<std::string>& params) {
            OneInstance1InstanceStarted(params);
        };
        if (one_instance->TerminateRequested()) {
            return;
        }
    }
    winutils::StartDebugLog();
    DebugLog(kDebugGeneral, "TFormMain::TFormMain: Posting init message");
    // Initialisation runs from the event loop, when this message is delivered, not inside the
    // constructor.
    platform::PostMessage(this, WM_INIT_PLAYER);
}

TFormMain::~TFormMain() {
    if (MyPlayer) {
        // The player's events must not reach a window that is going away.
        MyPlayer->OnFileOpen = nullptr;
        MyPlayer->OnPosition = nullptr;
        MyPlayer->OnState = nullptr;
        MyPlayer->OnVideoHook = nullptr;
        try {
            // Stopped with the callbacks already cleared, so no report reaches the window during
            // the stop; a failure is logged and the player is freed anyway.
            MyPlayer->Stop(true);
        } catch (const std::exception& e) {
            DebugLog(kDebugGeneral, "TFormMain::~TFormMain: EXCEPTION %s", e.what());
        }
        MyPlayer.reset();
    }
}

void TFormMain::SetOpenDialog(std::function<std::optional<QString>(const QStringList& filters)> run) {
    // Each setter stores a hook that the program supplies. Without the open hook the window runs
    // its own file dialog; without any of the others, that step is skipped.
    runOpenDialog_ = std::move(run);
}

void TFormMain::SetAboutDialog(std::function<void()> show) {
    showAboutDialog_ = std::move(show);
}

void TFormMain::SetSettingsDialog(std::function<void()> show) {
    showSettingsDialog_ = std::move(show);
}

void TFormMain::SetDonationCheck(std::function<void()> showIfDue) {
    showDonateIfDue_ = std::move(showIfDue);
}

void TFormMain::SetMultiMonitorNotice(std::function<bool()> show) {
    showMultiMonitorNotice_ = std::move(show);
}

void TFormMain::SetCodecLibraryWait(std::function<void()> wait) {
    waitForCodecLibraries_ = std::move(wait);
}

void TFormMain::SetEarlyOpenSource(std::function<std::unique_ptr<TEarlyOpen>()> take) {
    takeEarlyOpen_ = std::move(take);
}

void TFormMain::BuildControls() {
    auto* layout = new QVBoxLayout(this);
    // No margins or spacing, so the panel reaches the window's edges and sits directly on the
    // fixed-height bar.
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    Panel1 = new VideoPanel(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    SetSkinSection(Panel1, "BAR");
    // Stretch 1 gives the panel all of the window's extra height.
    layout->addWidget(Panel1, 1);

    PanelControls = new QFrame(this);
    PanelControls->setObjectName(QStringLiteral("PanelControls"));
    PanelControls->setFixedHeight(kBarHeight);
    SetSkinSection(PanelControls, "BARPANEL");
    layout->addWidget(PanelControls);

    // The bar's controls are placed by ArrangeControls from the window's width alone.
    ButtonStop = MakeBitmapButton(PanelControls, "ButtonStop");
    SetButtonImage(ButtonStop, kImageStop);
    ButtonPlayOrPause = MakeBitmapButton(PanelControls, "ButtonPlayOrPause");
    SetButtonImage(ButtonPlayOrPause, kImagePlay);

    PanelDuration = new QFrame(PanelControls);
    PanelDuration->setObjectName(QStringLiteral("PanelDuration"));
    SetSkinSection(PanelDuration, "BUTTON");
    auto* durationLayout = new QHBoxLayout(PanelDuration);
    durationLayout->setContentsMargins(4, 0, 4, 0);
    durationLayout->setSpacing(4);
    LabelCurrDuration = new QLabel(QStringLiteral("00:00:00"), PanelDuration);
    LabelCurrDuration->setObjectName(QStringLiteral("LabelCurrDuration"));
    TrackBarProgress =
        StyleTrackBar(new SeekBar(Qt::Horizontal, PanelDuration), "TrackBarProgress", 100);
    TrackBarProgress->setFocusPolicy(Qt::StrongFocus);
    // Its style is a child of the window made after the bar, so the window's children are freed before it.
    JumpToClicks(TrackBarProgress, this);
    LabelTotalDuration = new QLabel(QStringLiteral("00:00:00"), PanelDuration);
    LabelTotalDuration->setObjectName(QStringLiteral("LabelTotalDuration"));
    LabelTotalDuration->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    durationLayout->addWidget(LabelCurrDuration);
    durationLayout->addWidget(TrackBarProgress, 1);
    durationLayout->addSpacing(8 - durationLayout->spacing());
    durationLayout->addWidget(LabelTotalDuration, 0, Qt::AlignRight);

    ButtonOpen = MakeTextButton(PanelControls, "ButtonOpen", "Open");
    ButtonSetup = MakeTextButton(PanelControls, "ButtonSetup", "Setup");
    ButtonAbout = MakeTextButton(PanelControls, "ButtonAbout", "About");
    ButtonSound = MakeBitmapButton(PanelControls, "ButtonSound");
    SetButtonImage(ButtonSound, kImageSoundOn);

    PanelVolume = new QFrame(PanelControls);
    PanelVolume->setObjectName(QStringLiteral("PanelVolume"));
    // The same height as the bitmap buttons, so ArrangeControls centres it on the same row.
    PanelVolume->setFixedSize(50, kBitmapButtonSize);
    auto* volumeLayout = new QHBoxLayout(PanelVolume);
    volumeLayout->setContentsMargins(2, 0, 2, 0);
    TrackBarVolume = MakeTrackBar(PanelVolume, "TrackBarVolume", kVolumeMaximum);
    // Full volume until InitHandler applies the saved preference.
    TrackBarVolume->setValue(kVolumeMaximum);
    volumeLayout->addWidget(TrackBarVolume);

    setTabOrder(ButtonStop, ButtonPlayOrPause);

    FullscreenTimer = new QTimer(this);
    FullscreenTimer->setObjectName(QStringLiteral("FullscreenTimer"));
    // Each time it fires, the engine's video hook is switched off (FullscreenTimerTimer).
    FullscreenTimer->setInterval(2000);
}

void TFormMain::ConnectControls() {
    connect(ButtonPlayOrPause, &QToolButton::clicked, this, [this] { ButtonPlayOrPauseClick(); });
    connect(ButtonStop, &QToolButton::clicked, this, [this] { ButtonStopClick(); });
    connect(ButtonOpen, &QPushButton::clicked, this, [this] { ButtonOpenClick(); });
    connect(ButtonSound, &QToolButton::clicked, this, [this] { ButtonSoundClick(); });
    connect(ButtonAbout, &QPushButton::clicked, this, [this] { ButtonAboutClick(); });
    connect(ButtonSetup, &QPushButton::clicked, this, [this] { ButtonSetupClick(); });
    connect(TrackBarVolume, &QSlider::valueChanged, this, [this] { TrackBarVolumeChange(); });
    connect(TrackBarProgress, &QSlider::valueChanged, this, [this] { TrackBarProgressChange(); });
    // Lets eventFilter see the bar's presses, releases and focus changes.
    TrackBarProgress->installEventFilter(this);
}

bool TFormMain::eventFilter(QObject* watched, QEvent* event) {
    if (watched == TrackBarProgress) {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
                // A held bar is not moved by position reports, and its changes seek nothing while
                // the button stays down.
                TrackBarProgressMouseDown();
                break;
            case QEvent::MouseButtonRelease:
                // After the bar has taken the release: the position it ends at is then sought once,
                // since its changes while the button was down sought nothing.
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        TrackBarProgressMouseUp();
                        TrackBarProgressChange();
                    },
                    Qt::QueuedConnection);
                break;
            case QEvent::FocusIn:
                // Keyboard focus holds the bar too, so the thumb does not jump away while the user
                // steers it with the keys.
                TrackBarProgressEnter();
                break;
            case QEvent::FocusOut:
                TrackBarProgressExit();
                break;
            default:
                break;
        }
    }
    // The events still reach the bar.
    return QWidget::eventFilter(watched, event);
}

void TFormMain::HandleMessage(const platform::WindowMessage& message) {
    switch (message.msg) {
        case WM_INIT_PLAYER:
            InitHandler();
            break;
        case WM_NEW_INSTANCE_ARGS:
            NewInstanceStartedHandler();
            break;
        case WM_LEAVE_FULL_SCREEN:
            SetFullScreen(false);
            break;
        case WM_TOGGLE_FULL_SCREEN:
            // The current state is taken from the geometry helper, so maximised counts as on and
            // the message leaves it.
            SetFullScreen(!geometry_.IsMaximisedOrFullScreen());
            break;
        default:
            DebugLog(kDebugGeneral, "TFormMain: message %u not handled", message.msg);
            break;
    }
}

std::optional<int> TFormMain::ShowMainForm() {
    if (one_instance && one_instance->TerminateRequested()) {
        // Returns 0 at once for a start that has already handed its arguments over; nullopt means
        // that the window was shown and the program runs on.
        return 0;
    }
    if (IsSetupMode(arguments_)) {
        return RunSetupMode(config_, arguments_[0] == "-uninstall");
    }
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On a screen smaller than the window (a small one, or one scaled up) the window fits it, with the
        // window manager's title bar, so the buttons at both ends of the bar stay in reach.
        const int titleBar = WindowManagerPresent() ? style()->pixelMetric(QStyle::PM_TitleBarHeight) : 0;
        // Example: an available area of 500 by 300 with a 30-pixel title bar turns 586 by 347 into
        // 500 by 270, and the size never drops below 268 by 150.
        resize(std::max(minimumWidth(), std::min(width(), area.width())),
               std::max(minimumHeight(), std::min(height(), area.height() - titleBar)));
        // Centred, and max(0, …) keeps the top-left corner on the screen when the minimum size is
        // larger than the area.
        move(area.left() + std::max(0, (area.width() - width()) / 2),
             area.top() + std::max(0, (area.height() - height()) / 2));
    }
    show();
    return std::nullopt;
}

void TFormMain::InitHandler() {
    // A second init message does nothing.
    if (initialised_) {
        return;
    }
    initialised_ = true;
    winutils::StartDebugLog();
    DebugLog(kDebugGeneral, "TFormMain::InitHandler: BEGIN");
    DebugLog(kDebugGeneral, "TFormMain::TFormMain: Loading preferences");
    config_.LoadPreferences(true);
    config_.LoadPersonalConfigFile();

    DebugLog(kDebugGeneral, "TFormMain::TFormMain: Initializing states");
    player_ok = false;
    playing = false;
    ButtonStop->setEnabled(false);
    TrackBarProgress->setEnabled(false);

    if (config_.Preferences.Volume > TrackBarVolume->maximum()) {
        // Stored back clamped, so the saved preference stays within the slider's range of 0 to
        // 127.
        config_.Preferences.Volume = TrackBarVolume->maximum();
    }
    TrackBarVolume->setValue(config_.Preferences.Volume);
    if (config_.Preferences.Mute) {
        SetButtonImage(ButtonSound, kImageMuted);
    }

    try {
        directx_version = winutils::GetDirectXVersion();
    } catch (const std::exception&) {
        // A failed detection counts as version 0, below the DirectDraw version, so GDI is used.
        directx_version = 0;
    }
    DebugLog(kDebugGeneral, "TFormMain::InitHandler: DirectX version: %x", directx_version);
    geometry_.UpdateMonitorLimits(config_.Preferences.UseDirectDraw);
    // The player reads the process-wide loader from its start.
    if (waitForCodecLibraries_) {
        waitForCodecLibraries_();
    }
    CreatePlayer();
    if (MyPlayer && takeEarlyOpen_) {
        // The early open is taken only when a player exists to receive it.
        MyPlayer->SetEarlyOpen(takeEarlyOpen_());
    }

    DebugLog(kDebugGeneral, "TFormMain::InitHandler: ParamCount=%d", static_cast<int>(arguments_.size()));
    // Only the first argument is used.
    if (!arguments_.empty()) {
        const std::string& first = arguments_[0];
        if (const std::optional<std::string> why = WhyNotAPlayableFile(first)) {
            DebugLog(kDebugGeneral, "TFormMain::InitHandler: Not a file to play [%s]", first.c_str());
            // Said as for any file: the user named it to be played.
            ReportCannotPlay(first, *why);
        } else {
            current_video = first;
            DebugLog(kDebugGeneral, "TFormMain::InitHandler: Current video [%s]", current_video.c_str());
            PlayCurrentVideo();
        }
    }
    InstallKeyboardHook(this);
    if (!playing) {
        // With nothing playing, the first-run work runs on the next pass of the loop; while a file
        // plays, it waits for the first position report.
        FinishFirstRunAssociationsAfter(0);
    }
    DebugLog(kDebugGeneral, "TFormMain::InitHandler END");
}

void TFormMain::FinishFirstRunAssociations() {
    config_.FinishFirstRunAssociations();
    // The first run stores its association list here: a store that cannot be written is said now.
    ReportSaveFailure(true);
}

void TFormMain::FinishFirstRunAssociationsAfter(int delayMs) {
    // With this window as context, the call is dropped if the window is destroyed first, and
    // closed_ skips it after a close.
    QTimer::singleShot(delayMs, this, [this] {
        if (!closed_) {
            FinishFirstRunAssociations();
        }
    });
}

void TFormMain::CreatePlayer() {
    try {
        MyPlayer = std::make_unique<TFFPlayer>();
        MyPlayer->OnFileOpen = [this](TObject* sender, const int64_t& d, int w, int h, int& sw, int& sh) {
            FFPlayerFileOpen(sender, d, w, h, sw, sh);
        };
        MyPlayer->OnPosition = [this](TObject* sender, const int64_t& pts) {
            FFPlayerPosition(sender, pts);
        };
        MyPlayer->OnState = [this](TObject* sender, TPlayState state) { FFPlayerState(sender, state); };
        MyPlayer->OnVideoHook = [this](TObject* sender, TObject* bitmap, const int64_t& pts, bool& update) {
            FFPlayerVideoHook(sender, bitmap, pts, update);
        };
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "TFormMain::InitHandler: cannot create the player: %s", e.what());
        // A failed creation leaves no player, which OpenCurrentVideo later reports as "player not
        // allocated".
        MyPlayer.reset();
    }
}

void TFormMain::PlayCurrentVideo() {
    // Opening pumps the window's messages while it waits, so a hand-over can ask for a file in the
    // middle of it: that file (current_video by now) is opened as soon as this open is over.
    if (opening_) {
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: after the open under way [%s]",
                 current_video.c_str());
        reopenWanted_ = true;
        return;
    }
    opening_ = true;
    // Clears both flags however the opens end, a thrown failure included, so a later request is
    // not mistaken for one made during an open.
    struct OpeningEnds {
        TFormMain& form;
        ~OpeningEnds() { form.opening_ = form.reopenWanted_ = false; }
    } openingEnds{*this};
    // Each pass opens current_video afresh, which by then holds the newest request; a closed
    // window stops the loop.
    do {
        reopenWanted_ = false;
        OpenCurrentVideo();
    } while (reopenWanted_ && !closed_);
}

void TFormMain::OpenCurrentVideo() {
    DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: BEGIN");
    // A notice asked for from inside another dialog's loop waits for the next file.
    if (config_.show_info[0] != 0 && winutils::MonitorRects().size() > 1 &&
        config_.Preferences.UseDirectDraw && !notice_shown && QApplication::activeModalWidget() == nullptr) {
        if (showMultiMonitorNotice_ && showMultiMonitorNotice_()) {
            // A true result clears show_info[0], so later runs skip the notice; notice_shown keeps
            // it to once per run in any case.
            config_.show_info[0] = 0;
        }
        notice_shown = true;
    }
    // Refreshed on each open, since the DirectDraw preference may have changed in the settings.
    geometry_.UpdateMonitorLimits(config_.Preferences.UseDirectDraw);
    if (!MyPlayer) {
        ReportCannotPlay(current_video, "player not allocated");
        return;
    }
    // The libraries are loaded only once; after that, player_ok stands as this first load set it.
    if (!MyPlayer->AVLibLoaded()) {
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: AVLibs not loaded");
        const std::string folder = CodecFolder();
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Load from [%s]", folder.c_str());
        if (MyPlayer->LoadAVLib(folder, true)) {
            DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Seems to have loaded OK");
            player_ok = MyPlayer->AVLibLoaded();
            DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Status: %s", player_ok ? "OK" : "Failed");
        } else {
            DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Loading failed, cannot play");
            std::fprintf(stderr, "Strevio: cannot load the codec libraries: %s\n",
                         MyPlayer->LastErrMsg().c_str());
            player_ok = false;
        }
    }
    if (!player_ok) {
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: END - player not ok");
        return;
    }
    if (current_video.empty()) {
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: END - no file");
        return;
    }
    // Gone or replaced since it was chosen.
    if (const std::optional<std::string> why = WhyNotAPlayableFile(current_video)) {
        ShowCannotPlay(*why);
        return;
    }
    DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Start playing");
    // Whatever played before is stopped before the new file's settings are applied.
    MyPlayer->Stop(true);

    MyPlayer->SetAudioVolume(static_cast<TAudioVolume>(TrackBarVolume->value()));
    SetProgressFromCode(0);
    MyPlayer->Seek(int64_t{0}, TSeekFlags{}, false);
    // -1 marks the frame size as unknown until FFPlayerFileOpen reports it.
    frame_width = frame_height = -1;
    geometry_.RememberFrame();

    MyPlayer->SetDisableAudio(false);
    MyPlayer->SetDisableVideo(false);
    MyPlayer->SetDisableDisplay(false);
    MyPlayer->SetMute(config_.Preferences.Mute);
    MyPlayer->SetAspectRatio(0.0f);
    // A start position (the benchmark's) is sought by the open itself, before anything is decoded.
    if (const std::optional<int64_t> start = StartPosition()) {
        MyPlayer->SetStartTime(*start);
    }
    // Raises the window, keeping any running modal dialog above it.
    BringToFrontUnderModalDialog(this);

    TVideoDriver driver = vdGDI;
    if (directx_version >= kDirectDrawVersion && config_.Preferences.UseDirectDraw) {
        DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: Enabling DirectDraw");
        driver = vdDirectDraw;
    }
    // The panel switches to its playing look and lets the engine draw before the open starts.
    SetPanelPlaying(true);
    MyPlayer->SetVideoDriver(driver);
    ::setenv("SDL_ENABLEGLOBALFOCUS", "1", 1);

    // The engine draws into the panel's native window, so it must exist before the open.
    Panel1->EnsureNativeWindow();
    const bool opened = MyPlayer->Open(current_video, static_cast<HostWindow*>(Panel1), false);
    if (!opened) {
        ShowCannotPlay(MyPlayer->LastErrMsg());
        return;
    }
    playing = true;
    SetButtonImage(ButtonPlayOrPause, kImagePause);
    // Does nothing unless the benchmark asks for a pause.
    BenchPause();
    DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: END");
}

// The benchmark's pause (engine/base/BenchReport.h), made as the pause button makes it.
void TFormMain::BenchPause() {
    const bench_report::TPauseTimes pause = bench_report::PauseSeconds();
    if (std::isnan(pause.after) || std::isnan(pause.length)) {
        return;
    }
    // Example: after = 5.0 and length = 2.0 pause 5 s from here and resume 2 s later. If nothing
    // was playing at 5 s, nothing is paused and nothing is resumed.
    QTimer::singleShot(static_cast<int>(pause.after * 1000), this, [this, pause] {
        if (!PauseIfPlaying()) {
            return;
        }
        bench_report::Print("paused", GetSystemTime(), NAN);
        QTimer::singleShot(static_cast<int>(pause.length * 1000), this, [this] {
            ResumeIfPausedHere(true);
            bench_report::Print("resumed", GetSystemTime(), NAN);
        });
    });
}

void TFormMain::StopPlayback() {
    try {
        if (MyPlayer) {
            MyPlayer->Stop(true);
        }
        // Without a failure in Stop, the window ends idle, with no Stop button, the play image and
        // the idle panel.
        playing = false;
        ButtonStop->setEnabled(false);
        SetButtonImage(ButtonPlayOrPause, kImagePlay);
        SetPanelPlaying(false);
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "StopPlayback: EXCEPTION %s", e.what());
    }
}

void TFormMain::ShowCannotPlay(std::string reason) {
    // The window goes back to idle, shows no time of an earlier file, and says why: a playing state or
    // the last file's times would suggest that something plays.
    if (reason.empty()) {
        // An engine that gives no message still yields a reason naming the file.
        reason = "Failed to open file \"" + current_video + "\"";
    }
    DebugLog(kDebugGeneral, "TFormMain::PlayCurrentVideo: END - cannot open [%s]: %s", current_video.c_str(),
             reason.c_str());
    StopPlayback();
    ResetPlayTimes();
    // A file that a newer request replaced is not the user's concern any more: no box for it.
    ReportCannotPlay(current_video, reason, !reopenWanted_);
}

void TFormMain::ReportCannotPlay(const std::string& file, const std::string& reason, bool inABox) {
    // Always written to standard error, whether or not a box follows.
    std::fprintf(stderr, "Strevio: cannot play %s: %s\n", file.c_str(), reason.c_str());
    if (!inABox) {
        return;
    }
    // Without a loop of its own: the window stays closable, and failures one after another replace the
    // box's text instead of piling up boxes.
    platform::ShowModelessMessageBox(
        platform::TMessageKind::Warning,
        std::string("Strevio ") + winutils::ConfigurationBase::GetText("MSG_ERROR", "Error"),
        "Cannot play video - " + ReadableText(reason), this);
}

void TFormMain::ReportSaveFailure(bool inABox) {
    // The failure is taken out, so each one is reported only once.
    const std::optional<std::string> failure = config_.TakeSaveFailureToReport();
    if (!failure) {
        return;
    }
    std::fprintf(stderr, "Strevio: %s\n", failure->c_str());
    if (inABox) {
        platform::ShowModelessMessageBox(
            platform::TMessageKind::Warning,
            std::string("Strevio ") + winutils::ConfigurationBase::GetText("MSG_WARNING", "Warning"), *failure,
            this);
    }
}

void TFormMain::DonationCheck() {
    if (!showDonateIfDue_ || closed_) {
        return;
    }
    if (QApplication::activeModalWidget() != nullptr) {
        // Another dialog is open: the retry timer asks again once no modal dialog is left.
        donationRetry_->start();
        return;
    }
    showDonateIfDue_();
}

void TFormMain::DonationCheckWhenNoDialog() {
    if (QApplication::activeModalWidget() == nullptr) {
        // Stopped before asking, so the question comes once per request.
        donationRetry_->stop();
        DonationCheck();
    }
}

void TFormMain::ResetPlayTimes() {
    duration = 0;
    frame_width = frame_height = -1;
    progress_held = false;
    const QString zero = QString::fromStdString(FormatPlayTime(0));
    LabelCurrDuration->setText(zero);
    LabelTotalDuration->setText(zero);
    // Set from code, so no seek follows.
    SetProgressFromCode(0);
    TrackBarProgress->setEnabled(false);
}

void TFormMain::FFPlayerFileOpen(TObject* /*Sender*/, const int64_t& ADuration, int AFrameWidth,
                                 int AFrameHeight, int& AScreenWidth, int& AScreenHeight) {
    // A file without a positive duration keeps the zero total and a disabled Stop button.
    if (ADuration > 0) {
        LabelTotalDuration->setText(QString::fromStdString(FormatPlayTime(ADuration)));
        ButtonStop->setEnabled(true);
    }
    frame_width = AFrameWidth;
    frame_height = AFrameHeight;
    if (config_.Preferences.ResizeToVideoSize && !geometry_.IsMaximisedOrFullScreen()) {
        ResizeToVideo();
    }
    // The engine draws in the panel's native pixels, which a scaled screen makes more than its width.
    const HostSize panel = Panel1->DeviceSize();
    AScreenWidth = panel.Width;
    AScreenHeight = panel.Height;

    duration = ADuration;
    progress_held = false;
    // With a zero duration the maximum is 0, and TrackBarProgressChange then seeks nothing.
    TrackBarProgress->setMaximum(ProgressUnits(ADuration));
    SetProgressFromCode(0);
    TrackBarProgress->setEnabled(true);
    if (player_ok) {
        // Run after any resize to the video, so the engine takes the window's new place.
        RunIgnoringFailure("TFormMain::FFPlayerFileOpen", [&] { MyPlayer->UpdateScreenPosition(); });
    }
}

void TFormMain::ResizeToVideo() {
    // The bar counts unless it was hidden (full screen); whether the window is on screen yet does not matter.
    const int barHeight = PanelControls->isHidden() ? 0 : PanelControls->height();
    geometry_.ResizeToVideo(QSize(frame_width, frame_height), barHeight, WholeBarWidth(CurrentBarWidths()));
}

void TFormMain::FFPlayerPosition(TObject* /*Sender*/, const int64_t& APTS) {
    if (!positionReported_) {
        positionReported_ = true;
        // Not in the first second either: its pictures share the cores with this work.
        FinishFirstRunAssociationsAfter(kFirstRunAssociationsAfterMs);
    }
    if (APTS >= 0 && duration > 0) {
        // A report of 0 leaves the current time label as it is.
        if (APTS > 0) {
            LabelCurrDuration->setText(QString::fromStdString(FormatPlayTime(APTS)));
        }
        // The bar repaints itself when its thumb moves.
        if (!progress_held) {
            // A bar the user holds, by mouse or by focus, is not moved under their hand.
            SetProgressFromCode(ProgressUnits(APTS));
        }
    }
    // A report at the full duration means the end: the window shows that nothing plays any more.
    if (APTS == duration) {
        ButtonStop->setEnabled(false);
        SetButtonImage(ButtonPlayOrPause, kImagePlay);
        playing = false;
    }
}

void TFormMain::FFPlayerState(TObject* /*Sender*/, TPlayState APlayState) {
    switch (APlayState) {
        case psPlay:
            // The play count that DonateDue reads.
            ++config_.code_x;
            break;
        case psEnd:
            FinishFirstRunAssociationsAfter(0);
            // Run once this report has been delivered: stopping waits for the engine's threads, and the
            // thread that delivers this report cannot end before the report's handler returns.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    StopPlayback();
                    DonationCheck();
                },
                Qt::QueuedConnection);
            break;
        case psStop:
            // Asked once this report has been delivered: a dialog's loop run inside the engine's report
            // would hold the engine's event thread until the user answers, so the program could neither
            // stop the engine nor end. The stop that closing the window makes asks nothing: the program
            // is ending.
            FinishFirstRunAssociationsAfter(0);
            QMetaObject::invokeMethod(this, [this] { DonationCheck(); }, Qt::QueuedConnection);
            break;
        default:
            break;
    }
}

void TFormMain::SetProgressFromCode(int position) {
    // The flag makes the valueChanged handler return at once, so moves made from code never seek.
    progress_from_code = true;
    TrackBarProgress->setValue(position);
    progress_from_code = false;
}

void TFormMain::ButtonPlayOrPauseClick() {
    if (!playing) {
        PlayCurrentVideo();
    } else if (ImageIndex(ButtonPlayOrPause) != kImagePlay) {
        MyPlayer->Pause();
        SetButtonImage(ButtonPlayOrPause, kImagePlay);
    } else {
        MyPlayer->Resume();
        SetButtonImage(ButtonPlayOrPause, kImagePause);
    }
    FocusVideoPanel();
}

void TFormMain::ButtonStopClick() {
    StopPlayback();
    SetButtonImage(ButtonPlayOrPause, kImagePlay);
    FocusVideoPanel();
}

bool TFormMain::PauseIfPlaying() {
    // Returns true only when it paused, so callers resume only what they paused themselves.
    if (ImageIndex(ButtonPlayOrPause) == kImagePause && MyPlayer) {
        MyPlayer->Pause();
        SetButtonImage(ButtonPlayOrPause, kImagePlay);
        return true;
    }
    return false;
}

void TFormMain::ResumeIfPausedHere(bool pausedHere) {
    if (pausedHere && MyPlayer) {
        MyPlayer->Resume();
        SetButtonImage(ButtonPlayOrPause, kImagePause);
    }
}

void TFormMain::ButtonOpenClick() {
    const QStringList filters = OpenDialogNameFilters();
    const bool pausedHere = PauseIfPlaying();
    std::optional<QString> chosen;
    if (runOpenDialog_) {
        chosen = runOpenDialog_(filters);
    } else {
        QFileDialog dialog(this);
        dialog.setNameFilters(filters);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setSizeGripEnabled(true);
        // Only an accepted dialog with a selected file counts as a choice.
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty()) {
            chosen = dialog.selectedFiles().first();
        }
    }
    if (chosen) {
        SetPanelPlaying(false);
        const std::string file = chosen->toStdString();
        std::error_code ec;
        // A chosen path that is not a regular file plays nothing.
        if (std::filesystem::is_regular_file(file, ec)) {
            current_video = file;
            PlayCurrentVideo();
        }
    } else {
        // A cancelled dialog resumes what the click paused.
        ResumeIfPausedHere(pausedHere);
    }
    FocusVideoPanel();
}

void TFormMain::ButtonSoundClick() {
    if (ImageIndex(ButtonSound) == kImageSoundOn) {
        SetButtonImage(ButtonSound, kImageMuted);
        // Stored even when the player is not ready; the next open applies it through SetMute.
        config_.Preferences.Mute = true;
    } else {
        SetButtonImage(ButtonSound, kImageSoundOn);
        config_.Preferences.Mute = false;
    }
    if (player_ok) {
        MyPlayer->SetMute(config_.Preferences.Mute);
    }
    FocusVideoPanel();
}

void TFormMain::ButtonAboutClick() {
    const bool pausedHere = PauseIfPlaying();
    RunIgnoringFailure("TFormMain::ButtonAboutClick", [&] {
        if (showAboutDialog_) {
            showAboutDialog_();
        }
    });
    ResumeIfPausedHere(pausedHere);
    FocusVideoPanel();
}

void TFormMain::ButtonSetupClick() {
    const bool pausedHere = PauseIfPlaying();
    RunIgnoringFailure("TFormMain::ButtonSetupClick", [&] {
        FinishFirstRunAssociations();
        if (showSettingsDialog_) {
            showSettingsDialog_();
        }
    });
    ResumeIfPausedHere(pausedHere);
    if (!playing) {
        geometry_.UpdateMonitorLimits(config_.Preferences.UseDirectDraw);
    }
    FocusVideoPanel();
}

void TFormMain::TrackBarVolumeChange() {
    if (player_ok) {
        MyPlayer->SetAudioVolume(static_cast<TAudioVolume>(TrackBarVolume->value()));
        // The volume is saved only while the player is usable.
        config_.Preferences.Volume = TrackBarVolume->value();
    }
}

bool TFormMain::IsPrimaryMouseButtonDown() const {
    // Qt reports the buttons as the user sees them, so swapped buttons need no extra care.
    return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
}

void TFormMain::TrackBarProgressChange() {
    // Changes from code, and drags still under the button, seek nothing; the release handler calls
    // this again for the final position.
    if (progress_from_code || IsPrimaryMouseButtonDown()) {
        return;
    }
    const int maximum = TrackBarProgress->maximum();
    if (maximum <= 0 || !MyPlayer) {
        return;
    }
    RunIgnoringFailure("TFormMain::TrackBarProgressChange", [&] {
        // Example: a 60,000,000 µs file, a maximum of 600 and a value of 150 seek to 15,000,000
        // µs.
        const int64_t target = duration * TrackBarProgress->value() / maximum;
        MyPlayer->Seek(target, TSeekFlags{}, false);
    });
}

void TFormMain::TrackBarProgressMouseDown() {
    progress_held = true;
}

void TFormMain::TrackBarProgressMouseUp() {
    progress_held = false;
}

void TFormMain::TrackBarProgressEnter() {
    progress_held = true;
}

void TFormMain::TrackBarProgressExit() {
    progress_held = false;
}

void TFormMain::NewInstanceStartedHandler() {
    DebugLog(kDebugGeneral, "TFormMain::NewInstanceStartedHandler: BEGIN");
    DebugLog(kDebugGeneral, "TFormMain::NewInstanceStartedHandler: cmdline_args->Count=%d",
             static_cast<int>(cmdline_args.size()));
    // Taken out before the file opens: opening pumps the messages, and a later hand-over that arrives
    // meanwhile leaves its arguments here for its own message, which clearing them afterwards would lose.
    const std::vector<std::string> handedOver = std::exchange(cmdline_args, {});
    if (!handedOver.empty()) {
        const std::string& handed = handedOver.front();
        if (const std::optional<std::string> why = WhyNotAPlayableFile(handed)) {
            // Said, and what plays goes on playing.
            ReportCannotPlay(handed, *why);
        } else {
            current_video = handed;
            DebugLog(kDebugGeneral, "TFormMain::NewInstanceStartedHandler: current_video [%s]",
                     current_video.c_str());
            PlayCurrentVideo();
        }
    }
    DebugLog(kDebugGeneral, "TFormMain::NewInstanceStartedHandler: END");
}

void TFormMain::OneInstance1InstanceStarted(const std::vector<std::string>& params) {
    DebugLog(kDebugGeneral, "TFormMain::OneInstance1InstanceStarted BEGIN");
    DebugLog(kDebugGeneral, "TFormMain::OneInstance1InstanceStarted: params->Count=%d",
             static_cast<int>(params.size()));
    for (std::size_t i = 0; i < params.size(); ++i) {
        DebugLog(kDebugGeneral, "TFormMain::OneInstance1InstanceStarted: params[%d]=[%s]",
                 static_cast<int>(i), params[i].c_str());
    }
    if (!params.empty()) {
        // A later hand-over before the message arrives replaces these arguments; an empty list
        // posts nothing.
        cmdline_args = params;
        // The file opens from the loop, when the message arrives, not inside the one-instance
        // callback.
        platform::PostMessage(this, WM_NEW_INSTANCE_ARGS);
    }
    DebugLog(kDebugGeneral, "TFormMain::OneInstance1InstanceStarted END");
}

void TFormMain::EndSessionHandler() {
    DebugLog(kDebugGeneral, "TFormMain::EndSessionHandler");
    // Closing first saves the configuration and stops the player, through closeEvent.
    close();
    // A modal dialog runs an event loop of its own that would keep the program: close each one that is
    // open, innermost first (hiding a dialog ends its loop), then end the program's loop.
    while (QWidget* modal = QApplication::activeModalWidget()) {
        modal->close();
        if (QApplication::activeModalWidget() == modal) {
            modal->hide();
        }
        if (QApplication::activeModalWidget() == modal) {
            // A dialog that neither closing nor hiding ends stops the loop instead of spinning on
            // it.
            break;
        }
    }
    QCoreApplication::quit();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    // A second close neither saves nor stops again.
    if (!closed_) {
        closed_ = true;
        donationRetry_->stop();
        platform::CloseModelessMessageBoxes();
        config_.SavePreferences();
        config_.SavePersonalConfigFile();
        ReportSaveFailure(false);
        // A file still playing is ended here, so its threads are joined before the program exits.
        if (MyPlayer) {
            RunIgnoringFailure("TFormMain::closeEvent", [&] { MyPlayer->Stop(true); });
        }
    }
    // The close is always accepted.
    event->accept();
}

void TFormMain::SetPanelPlaying(bool playingLook) {
    SetSkinSection(Panel1, playingLook ? "ICOLINE" : "BAR");
    Panel1->SetEngineDrawing(playingLook);
    // Repainted at once, so the look changes before the engine starts or stops drawing.
    Panel1->repaint();
}

void TFormMain::FocusVideoPanel() {
    RunIgnoringFailure("TFormMain::FocusVideoPanel", [&] { Panel1->setFocus(Qt::OtherFocusReason); });
}

void TFormMain::SetFullScreen(bool on) {
    if (on) {
        true_full_screen = true;
        PanelControls->hide();
        // The flag is taken by the next FormResize, which then lets the engine follow the new
        // size.
        full_screen_entered = true;
        geometry_.EnterFullScreen();
    } else {
        geometry_.LeaveFullScreen();
        true_full_screen = false;
        if (MyPlayer) {
            MyPlayer->SetVideoHook(false);
        }
        FullscreenTimer->stop();
        PanelControls->show();
        // The hidden bar skipped arranging, so it is laid out for the current width now that it
        // shows again.
        ArrangeControls();
    }
}

void TFormMain::InvalidateScreen() {
    RunIgnoringFailure("TFormMain::InvalidateScreen", [&] {
        // Repaints only while the engine has a screen to draw on.
        if (MyPlayer && MyPlayer->ScreenHandle() != nullptr) {
            Panel1->repaint();
        }
    });
}

void TFormMain::FormResize() {
    if (player_ok) {
        // The hook and timer of an earlier maximise are switched off first.
        if (maximized_hint) {
            MyPlayer->SetVideoHook(false);
            FullscreenTimer->stop();
        }
        if (isMaximized() && !true_full_screen) {
            // A maximised window, unlike true full screen, draws the hint through the video hook
            // until the timer switches it off 2 s later.
            MyPlayer->SetVideoHook(true);
            FullscreenTimer->start();
            maximized_hint = true;
        } else {
            maximized_hint = false;
        }
        if (full_screen_entered) {
            InvalidateScreen();
            MyPlayer->UpdateScreenPosition();
            geometry_.RememberSize();
            MyPlayer->SetVideoHook(true);
            FullscreenTimer->start(2000);
            full_screen_entered = false;
        }
        RunIgnoringFailure("TFormMain::FormResize", [&] {
            geometry_.KeepInsidePrimaryMonitor();
            if (geometry_.TakeSizeChange()) {
                InvalidateScreen();
                MyPlayer->UpdateScreenPosition();
            }
        });
    }
    // Runs even without a usable player, so the bar follows the window's width.
    ArrangeControls();
}

void TFormMain::FullscreenTimerTimer() {
    if (MyPlayer) {
        MyPlayer->SetVideoHook(false);
    }
}

void TFormMain::ArrangeControls() {
    if (PanelControls->isHidden()) {
        return;
    }
    const BarArrangement arranged = ArrangeBar(CurrentBarWidths());
    // Centres the buttons in the bar's height.
    const int top = (PanelControls->height() - kBitmapButtonSize) / 2;
    ButtonStop->move(arranged.stopLeft, top);
    ButtonPlayOrPause->move(arranged.playOrPauseLeft, top);
    PanelDuration->setGeometry(arranged.durationLeft, top, arranged.duration, kBitmapButtonSize);
    ButtonOpen->move(arranged.openLeft, top);
    ButtonSetup->move(arranged.setupLeft, top);
    ButtonAbout->move(arranged.aboutLeft, top);
    ButtonSound->move(arranged.soundLeft, top);
    PanelVolume->move(arranged.volumeLeft, top);
    // Narrow windows drop Setup and About, the progress bar and the total time, as ArrangeBar
    // decides.
    ButtonSetup->setVisible(arranged.setupAndAboutVisible);
    ButtonAbout->setVisible(arranged.setupAndAboutVisible);
    TrackBarProgress->setVisible(arranged.progressVisible);
    LabelTotalDuration->setVisible(arranged.totalVisible);
}

BarWidths TFormMain::CurrentBarWidths() const {
    BarWidths bar;
    bar.client = width();
    bar.stop = ButtonStop->width();
    bar.playOrPause = ButtonPlayOrPause->width();
    bar.open = ButtonOpen->width();
    bar.setup = ButtonSetup->width();
    bar.about = ButtonAbout->width();
    bar.sound = ButtonSound->width();
    bar.volume = PanelVolume->width();
    return bar;
}

void TFormMain::FFPlayerVideoHook(TObject* /*Sender*/, TObject* ABitmap, const int64_t& /*APTS*/,
                                  bool& /*AUpdate*/) {
    if (auto* bitmap = dynamic_cast<TBitmap*>(ABitmap)) {
        // A relaxed read of the atomic, since the hook only needs the flag's value to choose the
        // hint.
        DrawFullScreenHint(*bitmap, true_full_screen.load(std::memory_order_relaxed));
    }
}

void TFormMain::WindowMoved() {
    if (geometry_.PutInPlace()) {
        return;  // the move comes back here
    }
    if (player_ok && geometry_.TakePositionChange()) {
        RunIgnoringFailure("TFormMain::WindowMoved", [&] { MyPlayer->UpdateScreenPosition(); });
    }
}

void TFormMain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The base handler runs first, then the window's own layout of the bar and the video.
    FormResize();
}

void TFormMain::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    WindowMoved();
}

void TFormMain::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Maximising or restoring without a window manager changes no size, yet the hint must follow.
    if (event->type() == QEvent::WindowStateChange) {
        // The panel's place on the screen is refreshed before FormResize recomputes the video's
        // area.
        Panel1->UpdateOnScreen();
        FormResize();
    }
}

}  // namespace player
