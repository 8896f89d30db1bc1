// The player's main window: the black video panel above the skinned bar, the deferred start-up, saving
// on close, and the main window's side of playing a file.
#pragma once

#include <QStringList>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/FFBaseComponent.h"
#include "engine/play/EarlyOpen.h"
#include "platform/qt/WindowMessages.h"
#include "player/WindowGeometry.h"

class QFrame;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class QToolButton;
class TCustomPlayer;

namespace player {

class Configuration;
class MyOneInstance;
class VideoPanel;

// The private messages of the main window; the keys' messages, 2028 and 2029, are in KeyFilter.h.
inline constexpr unsigned WM_INIT_PLAYER = 2025;        // deferred initialisation
inline constexpr unsigned WM_NEW_INSTANCE_ARGS = 2026;  // arguments handed over by a later start

// Shows an exception that reached the program's entry as the application shows an error: a message box
// captioned "Strevio" with the exception's message (empty for a thrown value that is no exception).
void ShowUncaughtException(const std::string& message);

// "%02d:%02d:%02d" of a time in microseconds.
std::string FormatPlayTime(int64_t microseconds);

class TFormMain : public QWidget {
    Q_OBJECT
public:
    // arguments: the command-line arguments after the program's name, as the bytes the program was given
    // (a file name need not be UTF-8).
    // The window settles here whether this process is the first instance, unless a set-up run asks for
    // none.
    TFormMain(Configuration& configuration, std::vector<std::string> arguments, QWidget* parent = nullptr);
    // With the first instance that the program settled before the toolkit loaded; the window serves its
    // later starts.
    TFormMain(Configuration& configuration, std::vector<std::string> arguments,
              std::unique_ptr<MyOneInstance> oneInstance, QWidget* parent = nullptr);
    ~TFormMain() override;

    // What the program does instead of showing the window: with "-install" or "-uninstall" as the only
    // argument it does that and returns the exit code (0, or 1 when it failed); otherwise it shows the
    // window and returns nothing.
    std::optional<int> ShowMainForm();

    // Log-off, shut-down or SIGTERM: closes the window the way the user would.
    void EndSessionHandler();

    // The parts of the program that the window calls out to; each may be left unset. The Open dialog
    // (returns the chosen file; unset: the toolkit's own dialog), the About and Settings dialogs, the
    // donation check, and the multi-monitor notice (returns true when "do not show again" was ticked).
    void SetOpenDialog(std::function<std::optional<QString>(const QStringList& filters)> run);
    void SetAboutDialog(std::function<void()> show);
    void SetSettingsDialog(std::function<void()> show);
    void SetDonationCheck(std::function<void()> showIfDue);
    void SetMultiMonitorNotice(std::function<bool()> show);
    // Waits for the codec libraries that the program started loading early; called before the player
    // is made.
    void SetCodecLibraryWait(std::function<void()> wait);
    // Hands over the open of the program's file that was started early (null when none); the player
    // gets it as soon as it is made.
    void SetEarlyOpenSource(std::function<std::unique_ptr<TEarlyOpen>()> take);

    // The folder the codec libraries are loaded from: "3rdparty/ffmpeg" beside the program.
    static std::string CodecFolder();
    // Where a file starts, in microseconds (the benchmark's start position); none: at its beginning.
    static std::optional<int64_t> StartPosition();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The window's tests reach its state and handlers through this (player/FormMainProbe.h).
    friend class FormMainProbe;

    // Start-up and messages.
    void BuildControls();
    void ConnectControls();
    void HandleMessage(const platform::WindowMessage& message);
    void InitHandler();
    void CreatePlayer();
    void NewInstanceStartedHandler();
    // A later start handed these arguments over.
    void OneInstance1InstanceStarted(const std::vector<std::string>& params);

    // Playback. A request to play that arrives while an open is under way (a hand-over or a click
    // handled while the open waits) is never refused: the newest file is opened once that open ends.
    void PlayCurrentVideo();
    void OpenCurrentVideo();
    void StopPlayback();
    // A file that cannot be opened: idle window, cleared times, and an error box with the reason.
    void ShowCannotPlay(std::string reason);
    // Says on standard error, and in the error box unless told not to, that the file cannot be played
    // and why.
    void ReportCannotPlay(const std::string& file, const std::string& reason, bool inABox = true);
    // Says, once per run, that the preferences could not be stored: on standard error, and in a box
    // while the window is up.
    void ReportSaveFailure(bool inABox);
    // The first run's association lists (reading the MIME database, writing the store), put off from the
    // start so that they do not delay the first picture: built kFirstRunAssociationsAfterMs after the first
    // position is reported, or once the start plays nothing, and before the Settings dialog needs them.
    void FinishFirstRunAssociations();
    // The same from the event loop, delayMs from now, unless the window has closed by then.
    void FinishFirstRunAssociationsAfter(int delayMs);
    static constexpr int kFirstRunAssociationsAfterMs = 2000;
    // The donation check, asked only when no modal dialog runs: a dialog's loop never opens another.
    void DonationCheck();
    void DonationCheckWhenNoDialog();
    void ResetPlayTimes();
    void SetPanelPlaying(bool playingLook);
    void FocusVideoPanel();
    bool PauseIfPlaying();
    void BenchPause();
    void ResumeIfPausedHere(bool pausedHere);
    void SetProgressFromCode(int position);
    bool IsPrimaryMouseButtonDown() const;

    // The engine's reports.
    void FFPlayerFileOpen(TObject* Sender, const int64_t& ADuration, int AFrameWidth, int AFrameHeight,
                          int& AScreenWidth, int& AScreenHeight);
    void FFPlayerPosition(TObject* Sender, const int64_t& APTS);
    void FFPlayerState(TObject* Sender, TPlayState APlayState);
    // Runs on the engine's video decoder thread.
    void FFPlayerVideoHook(TObject* Sender, TObject* ABitmap, const int64_t& APTS, bool& AUpdate);

    // The bar's controls.
    void ButtonPlayOrPauseClick();
    void ButtonStopClick();
    void ButtonOpenClick();
    void ButtonSoundClick();
    void ButtonAboutClick();
    void ButtonSetupClick();
    void TrackBarVolumeChange();
    void TrackBarProgressChange();
    void TrackBarProgressMouseDown();
    void TrackBarProgressMouseUp();
    void TrackBarProgressEnter();
    void TrackBarProgressExit();

    // Full screen, size and place.
    void SetFullScreen(bool on);
    void FormResize();
    void FullscreenTimerTimer();
    void WindowMoved();
    void InvalidateScreen();
    void ArrangeControls();
    BarWidths CurrentBarWidths() const;
    void ResizeToVideo();

    Configuration& config_;
    std::vector<std::string> arguments_;
    std::unique_ptr<TCustomPlayer> MyPlayer;
    std::unique_ptr<platform::WindowMessageReceiver> receiver_;
    WindowGeometry geometry_;
    bool initialised_ = false;
    // The first position was reported (the first run's association lists are built after it).
    bool positionReported_ = false;
    bool closed_ = false;

    bool playing = false;
    bool player_ok = false;
    bool notice_shown = false;
    bool progress_from_code = false;
    bool progress_held = false;
    int64_t duration = 0;
    int32_t frame_height = -1;
    int32_t frame_width = -1;
    std::string current_video;
    uint32_t directx_version = 0;
    std::vector<std::string> cmdline_args;
    bool opening_ = false;       // PlayCurrentVideo is opening a file
    bool reopenWanted_ = false;  // a newer file was asked for meanwhile
    QTimer* donationRetry_ = nullptr;  // asks the deferred donation check again
    std::atomic<bool> true_full_screen{false};  // also read by the video hook's thread
    bool maximized_hint = false;
    bool full_screen_entered = false;
    // The single-instance object; lives as long as the window.
    std::unique_ptr<MyOneInstance> one_instance;

    std::function<std::optional<QString>(const QStringList& filters)> runOpenDialog_;
    std::function<void()> showAboutDialog_;
    std::function<void()> showSettingsDialog_;
    std::function<void()> showDonateIfDue_;
    std::function<bool()> showMultiMonitorNotice_;
    std::function<void()> waitForCodecLibraries_;
    std::function<std::unique_ptr<TEarlyOpen>()> takeEarlyOpen_;

    // Controls; children of the window.
    VideoPanel* Panel1 = nullptr;
    QFrame* PanelControls = nullptr;
    QToolButton* ButtonStop = nullptr;
    QToolButton* ButtonPlayOrPause = nullptr;
    QFrame* PanelDuration = nullptr;
    QLabel* LabelCurrDuration = nullptr;
    QSlider* TrackBarProgress = nullptr;
    QLabel* LabelTotalDuration = nullptr;
    QPushButton* ButtonOpen = nullptr;
    QPushButton* ButtonSetup = nullptr;
    QPushButton* ButtonAbout = nullptr;
    QToolButton* ButtonSound = nullptr;
    QFrame* PanelVolume = nullptr;
    QSlider* TrackBarVolume = nullptr;
    QTimer* FullscreenTimer = nullptr;
};

}  // namespace player
