#include "player/WindowGeometry.h"

#include <QGuiApplication>
#include <QLayout>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <vector>

#include "winutils/Winutils_debug.h"
#include "winutils/Winutils_screen.h"

namespace player {

using winutils::DebugLog;
using winutils::kDebugGeneral;

void WindowGeometry::UpdateMonitorLimits(bool useDirectDraw) {
    std::vector<MonitorInfo> monitors;
    const QScreen* primaryScreen = QGuiApplication::primaryScreen();
    for (const QScreen* screen : QGuiApplication::screens()) {
        monitors.push_back({screen->geometry(), screen == primaryScreen});
    }
    SetPrimaryLimit(RecomputePrimaryLimit(monitors, useDirectDraw, PrimaryRect()));
}

PrimaryLimit WindowGeometry::CurrentPrimaryLimit() const {
    return {keep_inside_primary, PrimaryRect()};
}

void WindowGeometry::SetPrimaryLimit(const PrimaryLimit& limit) {
    keep_inside_primary = limit.keepInside;
    primary_left = limit.primary.left();
    primary_top = limit.primary.top();
    primary_width = limit.primary.width();
    primary_height = limit.primary.height();
}

QRect WindowGeometry::PrimaryRect() const {
    return {primary_left, primary_top, primary_width, primary_height};
}

bool WindowGeometry::PutInPlace() {
    if (!IsNormalState()) {
        return false;
    }
    const QRect frame = window_.frameGeometry();
    QPoint wanted = frame.topLeft();
    if (const QScreen* shownOn = window_.screen()) {
        wanted = SnapToEdges(frame, shownOn->availableGeometry(), kSnapBuffer);
    }
    if (keep_inside_primary) {
        wanted = KeepInsidePrimary(wanted, frame.size(), PrimaryRect());
    }
    if (wanted == frame.topLeft()) {
        return false;
    }
    window_.move(wanted);
    return true;
}

void WindowGeometry::KeepInsidePrimaryMonitor() {
    const QRect frame = window_.frameGeometry();
    if (IsNormalState() && keep_inside_primary) {
        const QPoint inside = KeepInsidePrimary(frame.topLeft(), frame.size(), PrimaryRect());
        if (inside != frame.topLeft()) {
            window_.move(inside);
        }
    }
}

void WindowGeometry::ResizeToVideo(QSize frame, int barHeight, int wholeBarWidth) {
    const QRect outer = window_.frameGeometry();
    const QSize border(outer.width() - window_.width(), outer.height() - window_.height());
    const QRect area = WorkAreaForVideo(outer);
    QSize minimum = window_.minimumSize();
    if ((frame.width() <= 0 || frame.height() <= 0) && barHeight > 0) {
        // Sound alone: wide enough for the whole bar, so its progress and times show and it can be sought.
        const int wholeBar = std::min(wholeBarWidth, area.width() - border.width());
        minimum.setWidth(std::max(minimum.width(), wholeBar));
    }
    const QSize client = VideoClientSize(frame, barHeight, border, area.size(), minimum);
    window_.resize(client);
    // The panel takes the whole client area above the bar; lay it out now so the engine sees its size.
    if (window_.layout() != nullptr) {
        window_.layout()->setGeometry(QRect(QPoint(0, 0), client));
    }
    const QPoint inside = PlaceInside(QRect(outer.topLeft(), client + border), area);
    if (inside != outer.topLeft()) {
        window_.move(inside);
    }
}

QRect WindowGeometry::WorkAreaForVideo(const QRect& frame) const {
    const std::vector<winutils::ScreenRect> monitors = winutils::MonitorRects();
    for (size_t i = 0; i < monitors.size(); ++i) {
        const winutils::ScreenRect& m = monitors[i];
        DebugLog(kDebugGeneral, "FFPlayerFileOpen: Monitor %d: Left=%d, Top=%d, Width=%d, Height=%d",
                 static_cast<int>(i), m.Left, m.Top, m.Width, m.Height);
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!keep_inside_primary) {
        // The monitor that holds most of the window: its centre's, else the primary one.
        if (const QScreen* under = QGuiApplication::screenAt(frame.center())) {
            screen = under;
        }
    }
    if (screen == nullptr) {
        return QRect(QPoint(0, 0), QSize(INT32_MAX / 4, INT32_MAX / 4));
    }
    const QRect area = screen->availableGeometry();
    DebugLog(kDebugGeneral, "FFPlayerFileOpen: Work area: Left=%d, Top=%d, Width=%d, Height=%d", area.left(),
             area.top(), area.width(), area.height());
    return area;
}

void WindowGeometry::RememberFrame() {
    const QRect frame = window_.frameGeometry();
    last_width = frame.width();
    last_height = frame.height();
    last_top = frame.top();
    last_left = frame.left();
}

void WindowGeometry::RememberSize() {
    last_width = window_.frameGeometry().width();
    last_height = window_.frameGeometry().height();
}

bool WindowGeometry::TakeSizeChange() {
    const QRect frame = window_.frameGeometry();
    if (frame.width() == last_width && frame.height() == last_height) {
        return false;
    }
    last_width = frame.width();
    last_height = frame.height();
    return true;
}

bool WindowGeometry::TakePositionChange() {
    const QRect frame = window_.frameGeometry();
    if (frame.top() == last_top && frame.left() == last_left) {
        return false;
    }
    last_top = frame.top();
    last_left = frame.left();
    return true;
}

void WindowGeometry::EnterFullScreen() {
    if (!IsMaximisedOrFullScreen() && window_.windowHandle() != nullptr) {
        normalGeometry_ = window_.windowHandle()->geometry();
    }
    window_.setWindowState((window_.windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized)) |
                           Qt::WindowFullScreen);
    SetStayOnTop(true);
    // A window manager covers the screen for the full-screen state and later gives the old place back;
    // without one the window does both itself. Set on the native window: a widget's own geometry
    // change would clear the state again.
    manageFullScreen_ = !WindowManagerPresent();
    if (const QScreen* shownOn = window_.screen();
        manageFullScreen_ && shownOn != nullptr && window_.windowHandle() != nullptr) {
        window_.windowHandle()->setGeometry(shownOn->geometry());
    }
}

void WindowGeometry::LeaveFullScreen() {
    const bool wasFullScreen = window_.isFullScreen();
    window_.setWindowState(window_.windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
    SetStayOnTop(false);
    // Asked of the native window as full screen was: the widget may not have seen that change yet.
    if (wasFullScreen && manageFullScreen_ && normalGeometry_.isValid() && window_.windowHandle() != nullptr) {
        window_.windowHandle()->setGeometry(normalGeometry_);
    }
}

void WindowGeometry::SetStayOnTop(bool onTop) {
    // Set on the native window itself, which keeps it (a widget's flag change would recreate it).
    if (QWindow* window = window_.windowHandle()) {
        window->setFlag(Qt::WindowStaysOnTopHint, onTop);
    }
}

bool WindowGeometry::IsNormalState() const {
    return (window_.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) == 0;
}

bool WindowGeometry::IsMaximisedOrFullScreen() const {
    return (window_.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) != 0;
}

}  // namespace player
