/*
 * Builds and runs the update offer window. The constructor lays out fixed controls at design
 * coordinates and records how each follows a resize. It then posts kMsgInit, so InitHandler
 * creates the download queue and applies DisplayData once that message is delivered. The action
 * button steps data_.uiState from idle to downloading (or opens the target page and closes), from
 * downloading to cancelled, and otherwise closes. Workers report through window messages that
 * Dispatch routes by id, with wParam naming the worker slot; a finished job posts
 * kMsgRunDownloadedFile, which starts the installer or falls back to a web page.
 */
#include "pollwick/FormMainSrc.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Processes.h"
#include "pollwick/Configuration.h"
#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_screen.h"
#include "winutils/Winutils_string.h"

namespace pollwick {

namespace {

namespace fs = std::filesystem;
using winutils::DebugLog;
using winutils::kDebugGeneral;
using winutils::kDebugGridLock;

// Pause before closing once an installer or page was started, and after each status message, so
// the started program or browser comes up before the window goes.
constexpr int kAfterStartMs = 500;
// The blink timer fires once, this long after the controls are created, and its handler stops it.
constexpr int kBlinkDelayMs = 3000;
// shutDown waits at most kShutdownRounds × kShutdownRoundMs = 15 × 100 ms = 1.5 s for the workers
// to suspend before quitting.
constexpr int kShutdownRounds = 15;
constexpr int kShutdownRoundMs = 100;
// Smallest height of a description row; a row whose label needs more gets the label's height.
constexpr int kItemHeight = 16;

// Converts exactly text.size() bytes as UTF-8, so the result does not stop at an embedded NUL
// byte.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Blocks the calling thread; when called from a handler on the window's thread, the window neither
// repaints nor takes input during the pause.
void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Colours of the product icons, one per index.
const QColor kIconColours[TFormMain::kIconCount] = {
    QColor(0x2e, 0x7d, 0x32), QColor(0x15, 0x65, 0xc0), QColor(0xc6, 0x28, 0x28), QColor(0xef, 0x6c, 0x00),
    QColor(0x6a, 0x1b, 0x9a), QColor(0x00, 0x83, 0x8f), QColor(0x45, 0x5a, 0x64)};

}  // namespace

// CustomizeWindowHint shows only the listed title-bar parts (title, system menu and minimize), so
// the window has no maximize button.
TFormMain::TFormMain(DisplayData& data, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint),
      data_(data),
      receiver_(this, [this](const platform::WindowMessage& message) { Dispatch(message); }) {
    setWindowTitle("Plumbrook Update Available!");
    QFont font = this->font();
    font.setPointSize(8);
    setFont(font);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    setPalette(pal);
    // clientWidth_ and clientHeight_ also start at the design size, so the first SetClientSize
    // measures its deltas from this size.
    resize(kDesignClientWidth, kDesignClientHeight);
    CreateControls();
    // The progress label and bar stay hidden until ButtonActionClick starts a download inside the
    // window.
    LabelProgress->hide();
    ProgressBar->hide();
    // InitHandler is not called here but when Dispatch receives kMsgInit, so the queue and the
    // server's display data are set up after the constructor has returned.
    platform::PostMessage(this, kMsgInit, 0, 0);
}

TFormMain::~TFormMain() = default;

// Qt does not open links itself: every clicked link goes through OpenLink to OpenWebAddress, which
// accepts only http and https addresses.
QLabel* TFormMain::CreateHtmlLabel(const QRect& rect) {
    auto* label = new QLabel(this);
    label->setGeometry(rect);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(false);
    label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    connect(label, &QLabel::linkActivated, this, &TFormMain::OpenLink);
    return label;
}

// Only records the flags; SetClientSize applies them to every recorded widget on each resize.
void TFormMain::Anchor(QWidget* widget, bool left, bool top, bool right, bool bottom) {
    anchors_.push_back({widget, left, top, right, bottom});
}

// Positions are in the design client area. Left and right together stretch a control's width,
// while right alone moves it with the right edge; top and bottom work the same way vertically.
void TFormMain::CreateControls() {
    ImageProductIcon = new QLabel(this);
    ImageProductIcon->setGeometry(16, 52, 32, 32);
    Anchor(ImageProductIcon, true, true, false, false);

    LabelTopMessage = CreateHtmlLabel(QRect(16, 16, 561, 13));
    Anchor(LabelTopMessage, true, true, true, false);
    LabelProductName = CreateHtmlLabel(QRect(64, 52, 513, 13));
    Anchor(LabelProductName, true, true, true, false);
    LabelProductVersion = CreateHtmlLabel(QRect(64, 71, 513, 13));
    Anchor(LabelProductVersion, true, true, true, false);

    MemoDescription = new QListWidget(this);
    // Design bottom is 96 + 82 − 1 = 177; being anchored on all four sides, the list takes up any
    // extra window height.
    MemoDescription->setGeometry(64, 96, 513, kDesignDescriptionHeight);
    MemoDescription->setSelectionMode(QAbstractItemView::NoSelection);
    MemoDescription->setFocusPolicy(Qt::NoFocus);
    MemoDescription->setSortingEnabled(false);
    Anchor(MemoDescription, true, true, true, true);

    LabelProgress = new QLabel(this);
    LabelProgress->setGeometry(64, 187, 513, 13);
    LabelProgress->setTextFormat(Qt::PlainText);
    LabelProgress->setWordWrap(true);
    LabelProgress->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    Anchor(LabelProgress, true, false, true, true);

    ProgressBar = new QProgressBar(this);
    ProgressBar->setGeometry(64, 204, 513, 17);
    ProgressBar->setRange(0, 100);
    ProgressBar->setValue(0);
    ProgressBar->setTextVisible(false);
    Anchor(ProgressBar, true, false, true, true);

    LabelBottomMessage = CreateHtmlLabel(QRect(64, 236, 513, 13));
    Anchor(LabelBottomMessage, true, false, true, true);

    CheckNotAgain = new QCheckBox("Don't remind me of this update again", this);
    CheckNotAgain->setGeometry(16, 267, 229, 17);
    // Shown only when DisplayData asks for it, in applyDisplayData.
    CheckNotAgain->hide();
    Anchor(CheckNotAgain, true, false, false, true);

    ButtonDismiss = new QPushButton("Remind me later", this);
    ButtonDismiss->setGeometry(324, 263, 120, 25);
    ButtonDismiss->setFocusPolicy(Qt::NoFocus);
    QPalette grey = ButtonDismiss->palette();
    grey.setColor(QPalette::ButtonText, Qt::gray);
    ButtonDismiss->setPalette(grey);
    connect(ButtonDismiss, &QPushButton::clicked, this, &TFormMain::ButtonDismissClick);
    Anchor(ButtonDismiss, false, false, true, true);

    ButtonAction = new QPushButton("Update Now", this);
    ButtonAction->setGeometry(457, 263, 120, 25);
    QFont bold = ButtonAction->font();
    bold.setBold(true);
    ButtonAction->setFont(bold);
    connect(ButtonAction, &QPushButton::clicked, this, &TFormMain::ButtonActionClick);
    Anchor(ButtonAction, false, false, true, true);

    TaskbarBlinkTimer = new QTimer(this);
    TaskbarBlinkTimer->setInterval(kBlinkDelayMs);
    connect(TaskbarBlinkTimer, &QTimer::timeout, this, &TFormMain::TaskbarBlinkTimerTimer);
    // Started at once; TaskbarBlinkTimerTimer stops it on its first timeout, so the taskbar alert
    // happens only once.
    TaskbarBlinkTimer->start();
}

// Deltas are taken from the last size set, not from the design size. Example: widening by 100
// moves ButtonAction (right only) from x 457 to 557, stretches LabelTopMessage (left and right)
// from 561 to 661 wide, and leaves ImageProductIcon (left only) in place.
void TFormMain::SetClientSize(int width, int height) {
    const int dw = width - clientWidth_;
    const int dh = height - clientHeight_;
    for (const Anchors& a : anchors_) {
        QRect r = a.widget->geometry();
        if (a.right && a.left) {
            r.setWidth(r.width() + dw);
        } else if (a.right) {
            r.moveLeft(r.left() + dw);
        }
        if (a.bottom && a.top) {
            r.setHeight(r.height() + dh);
        } else if (a.bottom) {
            r.moveTop(r.top() + dh);
        }
        a.widget->setGeometry(r);
    }
    // Recording the new size keeps the next call's deltas relative to it; setFixedSize then stops
    // the user from resizing the window.
    clientWidth_ = width;
    clientHeight_ = height;
    setFixedSize(width, height);
}

// Runs once, on kMsgInit. If the queue cannot be created, a warning is shown and shutDown ends the
// application, leaving initialised_ false and the display data unapplied.
void TFormMain::InitHandler() {
    DebugLog(kDebugGeneral, "TFormMain::InitHandler: BEGIN");
    winutils::StartDebugLog();
    try {
        // A cancelled download keeps its bar at 0, whatever the worker reports at its end.
        queue_ = std::make_unique<DownloadQueue>(this, [this] {
            if (data_.uiState != DisplayData::kCancelled) {
                ProgressBar->setValue(100);
            }
        });
    } catch (const std::exception&) {
        winutils::ShowWarningMessage(
            "%s",
            "Could not initialize DownloadQueue object - OUT OF MEMORY. Please free some resources by "
            "stopping other applications and then try again");
        shutDown();
        return;
    }
    // initialised_ turns true only after the display data is on screen, so Initialised() reports a
    // fully set-up window.
    applyDisplayData();
    initialised_ = true;
    DebugLog(kDebugGeneral, "TFormMain::InitHandler: END");
}

// One list row per line of content, each a rich-text label so links in a line can be clicked.
// Example: "a\r\nb\n" gives rows "a" and "b"; getline yields no row after the final newline, and
// empty content leaves the list empty.
void TFormMain::SetDescriptionItems(const std::string& content) {
    MemoDescription->clear();
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Constructing the item with the list as parent appends it as the last row.
        auto* item = new QListWidgetItem(MemoDescription);
        auto* label = new QLabel;
        label->setTextFormat(Qt::RichText);
        label->setOpenExternalLinks(false);
        label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
        label->setText(Q(line));
        connect(label, &QLabel::linkActivated, this, &TFormMain::OpenLink);
        // The row width is left to the list; the height is kItemHeight (16) or the label's
        // preferred height, whichever is larger.
        item->setSizeHint(QSize(0, std::max(kItemHeight, label->sizeHint().height())));
        MemoDescription->setItemWidget(item, label);
    }
}

void TFormMain::ShowProgressText(const QString& text) {
    LabelProgress->setText(text);
    LabelProgress->setToolTip(text);
    // Zero means not captured yet. The edge is taken on the first call, after any move
    // SetClientSize made, and every later call grows the label from that same edge.
    if (progressLabelBottom_ == 0) {
        progressLabelBottom_ = LabelProgress->geometry().bottom();
    }
    // The label keeps its design place for one line and grows upwards for more.
    QRect label = LabelProgress->geometry();
    // heightForWidth gives the wrapped height at the label's width, with the 13-pixel one-line
    // height as the floor. Example: a text needing 26 pixels, with the design bottom 199, gets top
    // 199 − 26 + 1 = 174.
    const int height = std::max(13, LabelProgress->heightForWidth(label.width()));
    label.setTop(progressLabelBottom_ - height + 1);
    label.setBottom(progressLabelBottom_);
    LabelProgress->setGeometry(label);
    // descriptionBottom_ is set only when a download starts in the window. The list then ends at
    // that edge or 5 pixels above the label, whichever is higher, but never above its own top:
    // with the label top at 174 it ends at 169 at most.
    if (descriptionBottom_ > 0) {
        QRect description = MemoDescription->geometry();
        description.setBottom(std::max(description.top(), std::min(descriptionBottom_, label.top() - 5)));
        MemoDescription->setGeometry(description);
    }
}

// Empty strings and -1 numbers mean "not given" and leave the design value in place, so the
// server's data overrides only what it names.
void TFormMain::applyDisplayData() {
    const auto setIfGiven = [](const std::string& text, auto&& apply) {
        if (!text.empty()) {
            apply(Q(text));
        }
    };
    setIfGiven(data_.caption, [this](const QString& t) { setWindowTitle(t); });
    setIfGiven(data_.topMessage, [this](const QString& t) { LabelTopMessage->setText(t); });
    setIfGiven(data_.productName, [this](const QString& t) { LabelProductName->setText(t); });
    setIfGiven(data_.versionText, [this](const QString& t) { LabelProductVersion->setText(t); });
    setIfGiven(data_.bottomMessage, [this](const QString& t) { LabelBottomMessage->setText(t); });
    setIfGiven(data_.checkBoxCaption, [this](const QString& t) { CheckNotAgain->setText(t); });
    setIfGiven(data_.actionCaption, [this](const QString& t) { ButtonAction->setText(t); });
    setIfGiven(data_.dismissCaption, [this](const QString& t) { ButtonDismiss->setText(t); });

    LabelBottomMessage->setVisible(data_.bottomMessageVisible);
    CheckNotAgain->setVisible(data_.checkBoxVisible);
    LabelProductName->setVisible(data_.productNameVisible);
    LabelProductVersion->setVisible(data_.versionTextVisible);

    SetDescriptionItems(data_.content);
    // An index out of range leaves the icon label without a pixmap.
    if (data_.iconIndex >= 0 && data_.iconIndex < kIconCount) {
        ImageProductIcon->setPixmap(ProductIcon(data_.iconIndex));
    }

    const auto given = [](int value, auto&& apply) {
        if (value != -1) {
            apply(value);
        }
    };
    // QRect::setWidth and setHeight keep the top-left corner, and moveTop and moveLeft keep the
    // size, so a given position and a given size combine.
    QRect r = ButtonAction->geometry();
    given(data_.actionWidth, [&](int v) { r.setWidth(v); });
    given(data_.actionHeight, [&](int v) { r.setHeight(v); });
    given(data_.actionTop, [&](int v) { r.moveTop(v); });
    given(data_.actionLeft, [&](int v) { r.moveLeft(v); });
    ButtonAction->setGeometry(r);
    r = ButtonDismiss->geometry();
    given(data_.dismissWidth, [&](int v) { r.setWidth(v); });
    given(data_.dismissHeight, [&](int v) { r.setHeight(v); });
    given(data_.dismissTop, [&](int v) { r.moveTop(v); });
    given(data_.dismissLeft, [&](int v) { r.moveLeft(v); });
    ButtonDismiss->setGeometry(r);
    r = MemoDescription->geometry();
    given(data_.descriptionTop, [&](int v) { r.moveTop(v); });
    given(data_.descriptionLeft, [&](int v) { r.moveLeft(v); });
    given(data_.descriptionWidth, [&](int v) { r.setWidth(v); });
    // Without a given height the list reaches the progress bar's bottom: in the design layout 204
    // + 17 − 96 = 125 pixels, covering the still hidden progress controls. max(0, …) keeps a list
    // placed below the bar from getting a negative height.
    if (data_.descriptionHeight != -1) {
        r.setHeight(data_.descriptionHeight);
    } else {
        const QRect bar = ProgressBar->geometry();
        r.setHeight(std::max(0, bar.top() + bar.height() - r.top()));
    }
    MemoDescription->setGeometry(r);

    // The window is never smaller than its design size.
    const int height =
        data_.clientHeight != -1 ? std::max(data_.clientHeight, kDesignClientHeight) : clientHeight_;
    const int width =
        data_.clientWidth != -1 ? std::max(data_.clientWidth, kDesignClientWidth) : clientWidth_;
    // The height is applied first with the width unchanged, then the width. Both run after the
    // overrides above, so a right-anchored button given an explicit left still shifts by the width
    // delta: actionLeft 400 in a window 50 wider ends at 450.
    SetClientSize(clientWidth_, height);
    SetClientSize(width, height);
    winutils::PositionOnActiveMonitor(this, true);
}

bool TFormMain::isValidLink(const std::string& text) {
    const std::string lower = winutils::LowerCase(text);
    return lower.starts_with("http://") || lower.starts_with("https://") || lower.starts_with("www.");
}

bool TFormMain::IsWebAddress(const std::string& text) {
    const QUrl url(Q(text), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

QPixmap TFormMain::ProductIcon(int index) {
    if (index < 0 || index >= kIconCount) {
        return {};
    }
    // The icon is drawn at run time: a rounded square in the index's colour on white, with the
    // arrow and tray in white on top.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::white);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kIconColours[index]);
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    // A downward arrow into a tray: "an update to fetch"; a dot per index tells the icons apart.
    p.setBrush(Qt::white);
    QPainterPath arrow;
    arrow.moveTo(13, 7);
    arrow.lineTo(19, 7);
    arrow.lineTo(19, 15);
    arrow.lineTo(23, 15);
    arrow.lineTo(16, 22);
    arrow.lineTo(9, 15);
    arrow.lineTo(13, 15);
    arrow.closeSubpath();
    p.drawPath(arrow);
    p.drawRect(QRectF(8, 24, 16, 2));
    // Index 0 gets no dot and index 3 gets three, at x = 4, 8 and 12; the highest index, 6, puts
    // its last dot at x = 24, still inside the square.
    for (int dot = 0; dot < index; ++dot) {
        p.drawEllipse(QRectF(4 + dot * 4, 4, 2.5, 2.5));
    }
    return pixmap;
}

void TFormMain::OpenLink(const QString& link) {
    OpenWebAddress(link.toStdString());
}

// A non-http(s) address is refused and logged without the address itself; otherwise ShellOpen's
// result is returned.
bool TFormMain::OpenWebAddress(const std::string& url) {
    if (!IsWebAddress(url)) {
        DebugLog(kDebugGeneral, "TFormMain: refused to open a non-web address");
        return false;
    }
    return platform::ShellOpen(url);
}

// Reads at most four bytes, and gcount limits the comparison to what was read. A file shorter than
// four bytes can therefore match only "#!", and an unreadable file gives an empty start and false.
bool TFormMain::IsDirectlyRunnable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    const std::string start(head, static_cast<size_t>(in.gcount()));
    return start == std::string("\x7f" "ELF", 4) || start.rfind("#!", 0) == 0;
}

bool TFormMain::RunInstaller(const std::string& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link or a missing path (ec set) is not a
    // regular file and is neither run nor opened.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        return false;
    }
    if (!IsDirectlyRunnable(path)) {
        // A package, an archive or a document: opened the way the desktop opens that kind of file.
        DebugLog(kDebugGeneral, "TFormMain::RunInstaller: opening [%s]", path.c_str());
        return platform::ShellOpen(path);
    }
    // Adds owner read and execute without removing any existing permission; if that fails the
    // program is not started.
    fs::permissions(path, fs::perms::owner_exec | fs::perms::owner_read, fs::perm_options::add, ec);
    if (ec) {
        return false;
    }
    DebugLog(kDebugGeneral, "TFormMain::RunInstaller: starting [%s]", path.c_str());
    // The path is the whole argument list, so the installer starts without arguments.
    return platform::StartProgram({path});
}

// The flag must be set before close(), since closeEvent refuses every close while it is false.
void TFormMain::CloseWindow() {
    closeAllowed_ = true;
    close();
}

void TFormMain::closeEvent(QCloseEvent* event) {
    // The title bar's close is disabled: the offer ends through its buttons only.
    if (closeAllowed_) {
        // Nothing may keep downloading for a window that is gone; the workers are joined with the queue.
        if (queue_) {
            queue_->stopDownloads(true);
        }
        event->accept();
    } else {
        event->ignore();
    }
}

// Cases follow data_.uiState; done, failed and cancelled all fall to the default and close the
// window.
void TFormMain::ButtonActionClick() {
    switch (data_.uiState) {
        case DisplayData::kIdle:
            data_.uiState = DisplayData::kDownloading;
            if (data_.downloadInWindow) {
                // The list shrinks to the downloading height, or the design height if none was
                // given. Its bottom edge is kept so that ShowProgressText can clip against it.
                QRect r = MemoDescription->geometry();
                r.setHeight(data_.descriptionHeightDownloading != -1 ? data_.descriptionHeightDownloading
                                                                     : kDesignDescriptionHeight);
                MemoDescription->setGeometry(r);
                ButtonDismiss->hide();
                descriptionBottom_ = r.bottom();
                LabelProgress->show();
                ProgressBar->show();
                // Not quiet, so a target that is not a link shows an error message.
                addDownload(data_.targetUrl, false);
                ButtonAction->setText("Cancel");
            } else {
                // The window closes after the pause whether or not OpenWebAddress accepted the
                // address.
                OpenWebAddress(data_.targetUrl);
                SleepMs(kAfterStartMs);
                CloseWindow();
            }
            break;
        case DisplayData::kDownloading:
            // Set before stopping, so the handlers of messages still arriving from workers see
            // kCancelled and leave the bar and text alone.
            data_.uiState = DisplayData::kCancelled;
            if (queue_) {
                queue_->stopDownloads(true);
            }
            ProgressBar->setValue(0);
            ShowProgressText("Cancelled");
            ButtonAction->setText("Close");
            break;
        default:
            CloseWindow();
            break;
    }
}

void TFormMain::ButtonDismissClick() {
    // Nothing is saved unless the box is ticked and gConfig exists. An ad shown without an offered
    // version turns ads off; any other case stores the offered version to ignore.
    if (CheckNotAgain->isChecked() && gConfig) {
        if (data_.adShown && data_.offeredVersion.empty()) {
            gConfig->no_ads = true;
        } else {
            gConfig->ignore_version = data_.offeredVersion;
        }
        gConfig->savePersistentState();
    }
    CloseWindow();
}

void TFormMain::TaskbarBlinkTimerTimer() {
    // A zero duration makes Qt alert until the window is activated; the timer is then stopped so
    // this happens once.
    QApplication::alert(this, 0);
    TaskbarBlinkTimer->stop();
}

void TFormMain::addDownload(const std::string& url, bool quiet) {
    // quiet only silences the message for an invalid link; a valid link is queued as item id 1
    // while the grid lock is held.
    if (!isValidLink(url)) {
        if (!quiet) {
            winutils::ShowErrorMessage("%s is not a valid link.", url.c_str());
        }
        return;
    }
    LockGrid(__FILE__, __LINE__);
    try {
        auto item = std::make_shared<MyVideo>();
        item->id = 1;
        item->url = url;
        item->saveAsFileName = data_.saveAsFileName;
        if (queue_) {
            queue_->addSite(item);
        }
    } catch (const std::exception& e) {
        DebugLog(kDebugGeneral, "TFormMain::addDownload: EXCEPTION %s", e.what());
    }
    UnlockGrid(__FILE__, __LINE__);
}

// std::mutex is not recursive: a thread holding the lock must call UnlockGrid before calling
// LockGrid again. The owner text, "file:line, thread: id", is written only once the lock is held.
void TFormMain::LockGrid(const char* file, int line) {
    gridViewLock.lock();
    std::ostringstream owner;
    owner << file << ":" << line << ", thread: " << std::this_thread::get_id();
    gridLockOwner_ = owner.str();
    DebugLog(kDebugGridLock, "TFormMain::LockGrid: %s", gridLockOwner_.c_str());
}

void TFormMain::UnlockGrid(const char* file, int line) {
    // Reset while the lock is still held, so it cannot overwrite the next owner's record.
    gridLockOwner_ = "No-one";
    gridViewLock.unlock();
    DebugLog(kDebugGridLock, "TFormMain::UnlockGrid: %s:%d", file, line);
}

// Polls every 100 ms, up to 1.5 s, until the workers are all suspended, then closes and quits even
// if some still run.
void TFormMain::shutDown() {
    if (queue_) {
        queue_->stopDownloads(true);
        for (int round = 0; round < kShutdownRounds && !queue_->AllWorkersSuspended(); ++round) {
            DebugLog(kDebugGeneral, "TFormMain::shutDown: Still running threads ...");
            SleepMs(kShutdownRoundMs);
        }
    }
    DebugLog(kDebugGeneral, "TFormMain::shutDown: ===== TERMINATE APPLICATION =====");
    CloseWindow();
    QCoreApplication::quit();
}

void TFormMain::Dispatch(const platform::WindowMessage& m) {
    // wParam carries the worker slot for every message; lParam is read only for progress, as the
    // percentage. Unknown ids are ignored.
    const int slot = static_cast<int>(m.wParam);
    switch (m.msg) {
        case kMsgInit:
            InitHandler();
            break;
        case kMsgStop:
            MessageHandler_Stop();
            break;
        case kMsgStatusChanged:
            DownloadQueueUpdateStatusHandler(slot);
            break;
        case kMsgJobFinished:
            DownloadQueueDoneHandler(slot);
            break;
        // These two notifications are accepted but only logged.
        case kMsgWaitingCount:
            DebugLog(kDebugGeneral, "TFormMain::MessageHandler_SetStopState: - NOT USED");
            break;
        case kMsgActiveDownloadCount:
            DebugLog(kDebugGeneral, "TFormMain::MessageHandler_ShowActiveDownloadCount: Not used");
            break;
        case kMsgProgress:
            MessageHandler_UpdateProgress(slot, static_cast<int>(m.lParam));
            break;
        case kMsgRunDownloadedFile:
            MessageHandler_RunDownloadedFile(slot);
            break;
        default:
            break;
    }
}

void TFormMain::MessageHandler_Stop() {
    if (queue_) {
        // Unlike the close and cancel paths, this stops the downloads with false.
        queue_->stopDownloads(false);
    }
}

// A slot without a worker is logged and dropped. After a cancel the text stays "Cancelled". Every
// status message, shown or not, is followed by a kAfterStartMs pause.
void TFormMain::DownloadQueueUpdateStatusHandler(int slot) {
    DownloadQueueThreadInfo* info = queue_ ? queue_->Info(slot) : nullptr;
    if (!info) {
        DebugLog(kDebugGeneral, "TFormMain::DownloadQueueUpdateStatusHandler: no worker %d", slot);
        return;
    }
    if (data_.uiState != DisplayData::kCancelled) {
        ShowProgressText(Q(info->locked_getStatusMsg()));
    }
    SleepMs(kAfterStartMs);
}

// After a cancel the finished job is ignored. Otherwise the run is posted as a separate message
// rather than done here, and only for a slot the queue still knows.
void TFormMain::DownloadQueueDoneHandler(int slot) {
    if (data_.uiState == DisplayData::kCancelled) {
        DebugLog(kDebugGeneral, "TFormMain::DownloadQueueDoneHandler: END - No further handling, cancelled.");
        return;
    }
    data_.uiState = DisplayData::kDone;
    ButtonAction->setText("Close");
    if (queue_ && queue_->Info(slot)) {
        platform::PostMessage(this, kMsgRunDownloadedFile, slot, 0);
    }
}

void TFormMain::MessageHandler_UpdateProgress(int slot, int percent) {
    if (!queue_ || !queue_->Info(slot)) {
        DebugLog(kDebugGeneral, "TFormMain::MessageHandler_UpdateProgress: no worker %d", slot);
        return;
    }
    // The percentage is clamped, so 130 shows as 100 and −5 as 0; after a cancel the bar stays at
    // 0.
    ProgressBar->setValue(data_.uiState == DisplayData::kCancelled ? 0 : std::clamp(percent, 0, 100));
}

void TFormMain::MessageHandler_RunDownloadedFile(int slot) {
    DownloadQueueThreadInfo* info = queue_ ? queue_->Info(slot) : nullptr;
    if (!info) {
        DebugLog(kDebugGeneral, "TFormMain::MessageHandler_RunDownloadedFile: no worker %d", slot);
        return;
    }
    if (data_.uiState == DisplayData::kCancelled) {
        return;
    }
    // Both values are copied into locals before the worker's data is cleaned up, and the checks
    // below use only the copies.
    const std::string file = info->locked_getSavedAsFilename();
    const bool ok = info->locked_getOK();
    info->locked_cleanupAllocatedData();
    std::error_code ec;
    // Only a download that passed every check of the worker and its downloader is ever run.
    if (!file.empty() && fs::exists(file, ec) && ok) {
        // Disabled while the installer starts; re-enabled if starting fails.
        ButtonAction->setEnabled(false);
        if (RunInstaller(file)) {
            SleepMs(kAfterStartMs);
            CloseWindow();
            return;
        }
        ButtonAction->setEnabled(true);
        // The worker said "Done"; the window must not keep saying so.
        ShowProgressText("Error: Could not start the downloaded installer.");
    } else {
        ProgressBar->setValue(0);  // nothing was downloaded: the bar does not say otherwise
    }
    // Reached for a missing file, a download not OK, or an installer that could not start. With a
    // fallback address the page opens and the window closes; without one the window stays, and its
    // "Close" button ends it through the default case.
    data_.uiState = DisplayData::kFailed;
    DebugLog(kDebugGeneral, "TFormMain::MessageHandler_RunDownloadedFile: Download not OK");
    if (!data_.fallbackUrl.empty()) {
        ButtonAction->setEnabled(false);
        OpenWebAddress(data_.fallbackUrl);
        SleepMs(kAfterStartMs);
        CloseWindow();
    }
}

}  // namespace pollwick
