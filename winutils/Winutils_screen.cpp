/*
 * Formats printf-style warning and error texts into message boxes captioned with the build's
 * program word and a looked-up title, and places a window on the monitor the user is working on.
 * PositionOnActiveMonitor reads the window's frame and the mouse position, gets the monitor
 * rectangles from MonitorRects with the primary screen first, and passes them to
 * PlaceOnActiveMonitor, which picks a monitor and runs the adjustment steps in a fixed order,
 * logging each step under kDebugGeneral. The placement itself works on plain ScreenRect values, so
 * it runs without any widget.
 */
#include "winutils/Winutils_screen.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "platform/qt/MessageBox.h"
#include "winutils/ConfigurationBase.h"
#include "winutils/Winutils_debug.h"

namespace winutils {
namespace {

#ifdef WINUTILS_POLLWICK
constexpr const char* kProgramWord = "KorvantaPollwick";
#else
constexpr const char* kProgramWord = "Strevio";
#endif

constexpr size_t kMessageBufferSize = 8192;

// Drops a UTF-8 sequence that the cut left incomplete at the end.
void TrimPartialCharacter(std::string& text) {
    size_t start = text.size();
    // Walks back over trailing continuation bytes to find where the last character starts; a text
    // made only of continuation bytes is left untrimmed.
    while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) {
        --start;
    }
    if (start == 0) {
        return;
    }
    const auto lead = static_cast<unsigned char>(text[start - 1]);
    // have counts the lead byte and the continuation bytes after it, need comes from the lead's
    // high bits; e.g. a 1110xxxx lead followed by one continuation byte at the end gives have 2
    // against need 3, so both bytes are removed.
    const size_t have = text.size() - (start - 1);
    // A plain ASCII byte or an unrecognised lead needs 1, which have always meets, so the text is
    // kept as it is.
    size_t need = 1;
    if ((lead & 0xE0) == 0xC0) {
        need = 2;
    } else if ((lead & 0xF0) == 0xE0) {
        need = 3;
    } else if ((lead & 0xF8) == 0xF0) {
        need = 4;
    }
    if (have < need) {
        text.resize(start - 1);
    }
}

std::string FormatMessage(const char* fmt, va_list args) {
    char buffer[kMessageBufferSize];
    // vsnprintf returns the length the full text would have had, so a value of 8192 or more means
    // the buffer holds a text cut to 8191 bytes.
    const int length = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    if (length < 0) {
        // A formatting error gives an empty message, and the box is still shown.
        return "";
    }
    std::string text(buffer);
    if (static_cast<size_t>(length) >= sizeof buffer) {
        TrimPartialCharacter(text);
    }
    return text;
}

void ShowBox(const std::string& key, const std::string& defaultWord, const std::string& text) {
    // The caption joins the build's program word, a blank and the text GetText gives for key with
    // defaultWord.
    const std::string caption =
        std::string(kProgramWord) + " " + ConfigurationBase::GetText(key, defaultWord);
    platform::ShowMessageBox(platform::TMessageKind::Warning, caption, text, platform::TMessageButtons::Ok);
}

}  // namespace

void ShowWarningMessage(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = FormatMessage(fmt, args);
    va_end(args);
    // Both entry points differ only in key and default title; each shows a Warning-kind box with
    // an Ok button, errors included.
    ShowBox("MSG_WARNING", "Warning", text);
}

void ShowErrorMessage(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const std::string text = FormatMessage(fmt, args);
    va_end(args);
    ShowBox("MSG_ERROR", "Error", text);
}

}  // namespace winutils

namespace winutils {
namespace {

// Distance kept from a monitor's top or left edge when a form is moved back, and taken off the
// size when a form is cut to fit.
constexpr int kEdgeMargin = 20;

void LogRect(const char* what, const ScreenRect& r) {
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: %s: Left=%d, Top=%d, Width=%d, Height=%d", what, r.Left,
             r.Top, r.Width, r.Height);
}

void LogMonitor(size_t index, const ScreenRect& m) {
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: Monitor %d: Left=%d, Top=%d, Width=%d, Height=%d",
             static_cast<int>(index), m.Left, m.Top, m.Width, m.Height);
}

bool StrictlyInside(const ScreenRect& m, int x, int y) {
    // Strict comparisons: a mouse exactly on a monitor's edge, e.g. y equal to its Top, counts as
    // outside, and the search falls to the next rule.
    return m.Top < y && y < m.Top + m.Height && m.Left < x && x < m.Left + m.Width;
}

// The monitor under the mouse, else the first whose top is above the form's top, else the first.
size_t ActiveMonitor(const ScreenRect& form, const std::vector<ScreenRect>& monitors, int mouseX,
                     int mouseY) {
    for (size_t i = 0; i < monitors.size(); ++i) {
        LogMonitor(i, monitors[i]);
        if (StrictlyInside(monitors[i], mouseX, mouseY)) {
            DebugLog(kDebugGeneral, "PositionOnActiveMonitor: This is our active monitor");
            return i;
        }
    }
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: Didn't find monitor matching mouse position");
    for (size_t i = 0; i < monitors.size(); ++i) {
        LogMonitor(i, monitors[i]);
        // Only Top is compared, so with two side-by-side monitors both at Top 0 and a form at Top
        // 100, the first monitor is chosen wherever the form's left edge lies.
        if (monitors[i].Top < form.Top) {
            DebugLog(kDebugGeneral, "PositionOnActiveMonitor: This is our active monitor");
            return i;
        }
    }
    // With an empty list the 0 is not below the size, which the caller takes as the sign to use
    // the fall-back position.
    return 0;
}

void LogActive(size_t index, const ScreenRect& m) {
    DebugLog(kDebugGeneral,
             "PositionOnActiveMonitor: Active Monitor %d: Left=%d, Top=%d, Width=%d, Height=%d",
             static_cast<int>(index), m.Left, m.Top, m.Width, m.Height);
}

// Brings a form that lies a whole monitor away back onto it.
void FirstAdjustments(ScreenRect& f, const ScreenRect& m) {
    // Each side moves the form by at most one monitor height or width; e.g. on a monitor at Top 0,
    // Height 1080, a form at Top -1000 moves to 80, but one at -2500 only to -1420 and is left to
    // the next step.
    if (f.Top < m.Top) {
        f.Top += m.Height;
    }
    if (m.Top + m.Height < f.Top) {
        f.Top -= m.Height;
    }
    if (f.Left < m.Left) {
        f.Left += m.Width;
    }
    if (m.Left + m.Width < f.Left) {
        f.Left -= m.Width;
    }
    LogRect("After first adjustments: Form", f);
}

void SecondAdjustments(ScreenRect& f, const ScreenRect& m) {
    // A form that overlaps the bottom or starts above the top gets its top set 20 below the
    // monitor's top; its height is handled later by CutToMonitor.
    if (f.Top + f.Height > m.Top + m.Height || f.Top < m.Top) {
        DebugLog(kDebugGeneral,
                 "PositionOnActiveMonitor: Form is outside screen at bottom or top. Adjust so top is OK");
        f.Top = m.Top + kEdgeMargin;
    }
    // Unlike the vertical test this uses >=, so a form whose right edge exactly meets the
    // monitor's right edge is also moved to the left margin.
    if (f.Left + f.Width >= m.Left + m.Width || f.Left < m.Left) {
        DebugLog(
            kDebugGeneral,
            "PositionOnActiveMonitor: Form is outside screen at left or right. Adjust so left side is OK");
        f.Left = m.Left + kEdgeMargin;
    }
    LogRect("After second adjustments: Form", f);
}

void Centre(ScreenRect& f, const ScreenRect& m) {
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: Must center window");
    // Integer halves of the spare space; a form larger than the monitor gets a negative offset,
    // e.g. height 1200 on a 1080 monitor at Top 0 gives Top -60, and CutToMonitor then sets the
    // height to 1080 + 60 - 20 = 1120.
    f.Top = m.Top + (m.Height - f.Height) / 2;
    f.Left = m.Left + (m.Width - f.Width) / 2;
    LogRect("After centering: Form", f);
}

void CutToMonitor(ScreenRect& f, const ScreenRect& m) {
    if (f.Top + f.Height > m.Top + m.Height) {
        DebugLog(kDebugGeneral,
                 "PositionOnActiveMonitor: Form height+form top is higher than screen. Adjusting.");
        // Only the size shrinks, the position stays: e.g. Top 20 on a monitor at Top 0, Height
        // 1080, with form height 1200 gives height 1080 - 20 - 20 = 1040.
        f.Height = m.Top + m.Height - f.Top - kEdgeMargin;
    }
    if (f.Left + f.Width > m.Left + m.Width) {
        DebugLog(kDebugGeneral,
                 "PositionOnActiveMonitor: Form left+form width is wider than screen. Adjusting.");
        f.Width = m.Left + m.Width - f.Left - kEdgeMargin;
    }
    LogRect("After last adjustments: Form", f);
}

}  // namespace

ScreenRect PlaceOnActiveMonitor(ScreenRect form, const std::vector<ScreenRect>& monitors, int mouseX,
                                int mouseY, bool centre) {
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: BEGIN");
    LogRect("Form", form);
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: MonitorCount: %d", static_cast<int>(monitors.size()));
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: Mouse: x=%d, y=%d", mouseX, mouseY);
    const size_t active = ActiveMonitor(form, monitors, mouseX, mouseY);
    // Only an empty monitor list reaches this branch, since ActiveMonitor otherwise returns an
    // index inside the list.
    if (active >= monitors.size()) {
        // No monitor to place on: the fixed fall-back position.
        form.Top = kEdgeMargin;
        form.Left = kEdgeMargin;
    } else {
        const ScreenRect& m = monitors[active];
        LogActive(active, m);
        FirstAdjustments(form, m);
        SecondAdjustments(form, m);
        if (centre) {
            Centre(form, m);
        }
        CutToMonitor(form, m);
        LogActive(active, m);
    }
    LogRect("FINAL Form", form);
    DebugLog(kDebugGeneral, "PositionOnActiveMonitor: END");
    return form;
}

std::vector<ScreenRect> MonitorRects() {
    std::vector<ScreenRect> rects;
    // Without a Qt GUI application there are no screens to ask, and the empty list sends placement
    // to the fall-back position.
    if (QGuiApplication::instance() == nullptr) {
        return rects;
    }
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        ScreenRect r{g.x(), g.y(), g.width(), g.height()};
        if (screen == QGuiApplication::primaryScreen()) {
            // The primary screen goes first so that ActiveMonitor's last resort, index 0, is the
            // primary monitor; the others keep Qt's order.
            rects.insert(rects.begin(), r);
        } else {
            rects.push_back(r);
        }
    }
    return rects;
}

void PositionOnActiveMonitor(QWidget* form, bool centre) {
    if (form == nullptr) {
        return;
    }
    // The frame geometry includes the window decorations, so the whole window, not just its client
    // area, is kept on the monitor.
    const QRect frame = form->frameGeometry();
    const QPoint mouse = QCursor::pos();
    const ScreenRect placed = PlaceOnActiveMonitor({frame.x(), frame.y(), frame.width(), frame.height()},
                                                   MonitorRects(), mouse.x(), mouse.y(), centre);
    // The size is the frame's; the client area shrinks by the frame's borders.
    const int borderWidth = frame.width() - form->width();
    const int borderHeight = frame.height() - form->height();
    form->move(placed.Left, placed.Top);
    // resize takes the client size, so the border sizes are taken off the placed frame size, e.g.
    // a frame 20 wider than the widget and a placed width of 1040 give 1020; a negative result is
    // held at 0.
    if (placed.Width != frame.width() || placed.Height != frame.height()) {
        form->resize(std::max(0, placed.Width - borderWidth), std::max(0, placed.Height - borderHeight));
    }
}

int GetColorDepth() {
    if (QGuiApplication::instance() == nullptr) {
        // -1 stands for no application or no primary screen.
        return -1;
    }
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->depth() : -1;
}

}  // namespace winutils
