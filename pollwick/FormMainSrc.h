// The offer window: shows the offer the server described and either opens the offered page or downloads
// the installer through the download queue and runs it.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qt/WindowMessages.h"
#include "pollwick/CheckForUpdates.h"
#include "pollwick/DownloadQueue.h"

namespace pollwick {

class TFormMain : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIconCount = 7;
    static constexpr int kDesignDescriptionHeight = 82;

    // data must outlive the window; the window keeps its UI state there.
    explicit TFormMain(DisplayData& data, QWidget* parent = nullptr);
    ~TFormMain() override;

    void InitHandler();
    void applyDisplayData();  // NOLINT(readability-identifier-naming): handed-down name
    void ButtonActionClick();
    void ButtonDismissClick();
    void TaskbarBlinkTimerTimer();
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    void addDownload(const std::string& url, bool quiet);
    void LockGrid(const char* file, int line);
    void UnlockGrid(const char* file, int line);
    // Stops the queue, waits briefly for the workers and ends the application.
    void shutDown();  // NOLINT(readability-identifier-naming): handed-down name

    // True for text that starts with "http://", "https://" or "www." in any letter case.
    // NOLINTNEXTLINE(readability-identifier-naming): handed-down name
    static bool isValidLink(const std::string& text);
    // True only for http and https addresses: the only ones the window ever opens.
    static bool IsWebAddress(const std::string& text);
    // True for a file the system can start itself: an ELF executable or a script with a "#!" line. Any
    // other downloaded file is handed to the desktop's opener instead.
    static bool IsDirectlyRunnable(const std::string& path);
    // One of the product icons, drawn for this program; a null pixmap for an index out of range.
    static QPixmap ProductIcon(int index);

    bool Initialised() const { return initialised_; }
    DownloadQueue* Queue() { return queue_.get(); }
    int ClientWidth() const { return clientWidth_; }
    int ClientHeight() const { return clientHeight_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class FormMainProbe;  // the window's tests look at its controls

    struct Anchors {
        QWidget* widget;
        bool left, top, right, bottom;
    };

    void CreateControls();
    QLabel* CreateHtmlLabel(const QRect& rect);
    void Anchor(QWidget* widget, bool left, bool top, bool right, bool bottom);
    // Resizes the client area and moves or stretches the anchored controls with it.
    void SetClientSize(int width, int height);
    void SetDescriptionItems(const std::string& content);
    // Shows a status text whole: a text longer than one line wraps, the label growing upwards from the
    // progress bar and the description giving way to it.
    void ShowProgressText(const QString& text);
    void OpenLink(const QString& link);
    // Opens an address from the server, only when it is http or https.
    bool OpenWebAddress(const std::string& url);
    // Runs the downloaded installer; false when it could not be started.
    bool RunInstaller(const std::string& path);
    void CloseWindow();

    void Dispatch(const platform::WindowMessage& message);
    void DownloadQueueUpdateStatusHandler(int slot);
    void DownloadQueueDoneHandler(int slot);
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    void MessageHandler_UpdateProgress(int slot, int percent);
    void MessageHandler_RunDownloadedFile(int slot);
    void MessageHandler_Stop();
    // NOLINTEND(readability-identifier-naming)

    DisplayData& data_;
    // NOLINTBEGIN(readability-identifier-naming): handed-down names
    // The controls, named as in the design.
    QLabel* ImageProductIcon;
    QLabel* LabelTopMessage;
    QLabel* LabelProductName;
    QLabel* LabelProductVersion;
    QListWidget* MemoDescription;
    QLabel* LabelProgress;
    QProgressBar* ProgressBar;
    QLabel* LabelBottomMessage;
    QCheckBox* CheckNotAgain;
    QPushButton* ButtonDismiss;
    QPushButton* ButtonAction;
    QTimer* TaskbarBlinkTimer;
    // NOLINTEND(readability-identifier-naming)
    std::vector<Anchors> anchors_;
    int clientWidth_ = kDesignClientWidth;
    int clientHeight_ = kDesignClientHeight;
    bool initialised_ = false;
    bool closeAllowed_ = false;
    int progressLabelBottom_ = 0;  // the progress label's design bottom edge
    int descriptionBottom_ = 0;    // the description's bottom edge while downloading, before any text grew
    std::mutex gridViewLock;  // NOLINT(readability-identifier-naming): handed-down name
    std::string gridLockOwner_ = "No-one";
    platform::WindowMessageReceiver receiver_;
    // Declared after the receiver: the workers are joined before messages stop being delivered.
    std::unique_ptr<DownloadQueue> queue_;
};

}  // namespace pollwick
