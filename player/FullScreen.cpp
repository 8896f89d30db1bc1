/*
 * Holds the window's full-screen and placement arithmetic as plain functions of sizes and
 * rectangles. It draws the hint into a decoded frame, clamps, fits or snaps a window to a screen
 * area, and lays out the bar's controls from their widths. The last function asks the X server
 * whether a window manager is running.
 */
#include "player/FullScreen.h"

#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cstdlib>

#include "engine/base/Bitmap.h"

namespace player {

QString FullScreenHintText(bool trueFullScreen) {
    return trueFullScreen ? QStringLiteral("Press ESC to exit full screen mode")
                          : QStringLiteral("Press F11 for true full screen mode");
}

void DrawFullScreenHint(TBitmap& bitmap, bool trueFullScreen) {
    QImage::Format format = QImage::Format_Invalid;
    // Only 32-bit and 24-bit frames are drawn on; any other format returns without drawing.
    if (bitmap.PixelFormat() == pf32bit) {
        format = QImage::Format_RGB32;
    } else if (bitmap.PixelFormat() == pf24bit) {
        format = QImage::Format_BGR888;
    }
    if (format == QImage::Format_Invalid || bitmap.Bits() == nullptr) {
        return;
    }
    // The QImage wraps the bitmap's own pixels with its row stride, so painting writes straight
    // into the frame.
    QImage image(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.BytesPerLine(), format);
    QPainter painter(&image);
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(16);  // 12 pt on a 96 dpi screen
    font.setBold(true);
    font.setUnderline(true);
    painter.setFont(font);
    painter.setPen(QColor(255, 255, 255));
    const QFontMetrics metrics(font);
    // The text's top edge stands at the given point.
    painter.drawText(QPoint(10, bitmap.Height() - 20 + metrics.ascent()), FullScreenHintText(trueFullScreen));
}

PrimaryLimit RecomputePrimaryLimit(const std::vector<MonitorInfo>& monitors, bool useDirectDraw,
                                   QRect previous) {
    // Keeping inside the primary monitor applies only with several monitors and DirectDraw in use.
    // Otherwise, or when no monitor is marked primary, the previous rectangle is kept.
    PrimaryLimit limit{monitors.size() > 1 && useDirectDraw, previous};
    if (limit.keepInside) {
        const auto primary =
            std::find_if(monitors.begin(), monitors.end(), [](const MonitorInfo& m) { return m.primary; });
        if (primary != monitors.end()) {
            limit.primary = primary->rect;
        }
    }
    return limit;
}

QPoint KeepInsidePrimary(QPoint position, QSize size, const QRect& primary) {
    QPoint p = position;
    if (p.x() < primary.left()) {
        p.setX(primary.left());
    }
    // The right and bottom checks come after the left and top ones, so a window larger than the
    // primary area ends up aligned to its right or bottom. For example, with width 2000 on a
    // 1920-wide area starting at 0, x goes to 0 and then to -80.
    if (p.x() + size.width() > primary.left() + primary.width()) {
        p.setX(primary.left() + primary.width() - size.width());
    }
    if (p.y() < primary.top()) {
        p.setY(primary.top());
    }
    if (p.y() + size.height() > primary.top() + primary.height()) {
        p.setY(primary.top() + primary.height() - size.height());
    }
    return p;
}

QSize VideoClientSize(QSize frame, int barHeight, QSize border, QSize workArea, QSize minimum) {
    QSize video(0, 0);
    if (frame.width() > 0 && frame.height() > 0) {
        const double roomWidth = workArea.width() - border.width();
        const double roomHeight = workArea.height() - border.height() - barHeight;
        // Only shrinks, never enlarges. For example, a 1600x900 frame in an 816x700 work area with
        // a 16x40 border and a 30-pixel bar has room 800x630, so scale = min(1, 0.5, 0.7) = 0.5.
        // That gives 800x450 video and an 800x480 client, unless the minimum is larger.
        const double scale = std::min({1.0, roomWidth / frame.width(), roomHeight / frame.height()});
        video = QSize(std::max(0, static_cast<int>(frame.width() * scale)),
                      std::max(0, static_cast<int>(frame.height() * scale)));
    }
    // Without a known frame size the video part is 0x0, so the result is the minimum, or the bar's
    // height when that is taller.
    return {std::max(minimum.width(), video.width()), std::max(minimum.height(), video.height() + barHeight)};
}

QPoint PlaceInside(const QRect& window, const QRect& area) {
    // The max is applied last, so a window wider or taller than the area is placed at the area's
    // left or top edge.
    const int x = std::max(area.left(), std::min(window.left(), area.left() + area.width() - window.width()));
    const int y = std::max(area.top(), std::min(window.top(), area.top() + area.height() - window.height()));
    return {x, y};
}

QPoint SnapToEdges(const QRect& window, const QRect& area, int buffer) {
    // Within buffer pixels, inclusive, of the area's start, the window's start snaps to it.
    // Otherwise, within buffer of the area's end, the window's end aligns with it. The start wins
    // when both apply.
    auto snap = [buffer](int start, int length, int areaStart, int areaLength) {
        if (std::abs(start - areaStart) <= buffer) {
            return areaStart;
        }
        if (std::abs(start + length - (areaStart + areaLength)) <= buffer) {
            return areaStart + areaLength - length;
        }
        return start;
    };
    return {snap(window.left(), window.width(), area.left(), area.width()),
            snap(window.top(), window.height(), area.top(), area.height())};
}

BarArrangement ArrangeBar(const BarWidths& bar) {
    BarArrangement result;
    const int withoutSetupAndAbout = bar.stop + bar.playOrPause + bar.open + bar.sound + bar.volume;
    // Setup and About show only when the client width leaves kBarSlack spare after every button.
    result.setupAndAboutVisible = bar.client >= withoutSetupAndAbout + bar.setup + bar.about + kBarSlack;
    const int others = withoutSetupAndAbout + (result.setupAndAboutVisible ? bar.setup + bar.about : 0);
    // The duration panel takes what remains, never less than 0. Its width then decides whether the
    // progress bar and the total time show.
    result.duration = std::max(0, bar.client - others);
    result.progressVisible = result.duration >= kProgressShownFrom;
    result.totalVisible = result.duration > kTotalShownAbove;

    // Left to right in the bar's order; hidden buttons take no room.
    int x = 0;
    auto place = [&x](int width) {
        const int left = x;
        x += width;
        return left;
    };
    result.stopLeft = place(bar.stop);
    result.playOrPauseLeft = place(bar.playOrPause);
    result.durationLeft = place(result.duration);
    result.openLeft = place(bar.open);
    // Hidden Setup and About get width 0, so their left equals the next control's.
    result.setupLeft = place(result.setupAndAboutVisible ? bar.setup : 0);
    result.aboutLeft = place(result.setupAndAboutVisible ? bar.about : 0);
    result.soundLeft = place(bar.sound);
    result.volumeLeft = place(bar.volume);
    return result;
}

int WholeBarWidth(const BarWidths& bar) {
    const int buttons = bar.stop + bar.playOrPause + bar.open + bar.setup + bar.about + bar.sound + bar.volume;
    // Adds the largest of the three thresholds, with kTotalShownAbove one past its strict limit.
    // At this client width ArrangeBar shows Setup, About, the progress bar and the total time.
    return buttons + std::max({kBarSlack, kProgressShownFrom, kTotalShownAbove + 1});
}

}  // namespace player

// Xlib comes last in this file: its macros would break the Qt headers and code above.
#include <QtGui/qguiapplication_platform.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace player {

bool WindowManagerPresent() {
    auto* guiApp = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without an X11 connection, for example under another platform plugin, there is no display
    // and the answer is false.
    auto* x11 = guiApp != nullptr ? guiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 != nullptr ? x11->display() : nullptr;
    if (display == nullptr) {
        return false;
    }
    // A window manager that follows the desktop conventions names its check window on the root window.
    // Only the root window and its list of children are asked, so no X error can come of a stale name.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == None) {
        return false;
    }
    const Window root = DefaultRootWindow(display);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window checkWindow = None;
    if (XGetWindowProperty(display, root, check, 0, 1, False, XA_WINDOW, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
        // The property must hold exactly one 32-bit window; anything else leaves checkWindow as
        // None.
        if (type == XA_WINDOW && format == 32 && items == 1) {
            checkWindow = *reinterpret_cast<Window*>(data);
        }
        XFree(data);
    }
    if (checkWindow == None) {
        return false;
    }
    Window rootReturn = None;
    Window parent = None;
    Window* children = nullptr;
    unsigned count = 0;
    bool alive = false;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count) != 0) {
        // The check window counts only while it is still a child of the root window, so a name
        // left behind by a window manager that has exited gives false.
        alive = std::find(children, children + count, checkWindow) != children + count;
        XFree(children);
    }
    return alive;
}

}  // namespace player
