// The main window's geometry rules: where it may stand (snapped to the screen's edges, and inside the
// primary monitor when it must be), the size it takes for a video, the place it gets back after full
// screen without a window manager, and which of its moves and resizes the engine has not seen yet.
#pragma once

#include <QRect>
#include <QSize>

#include <cstdint>

#include "player/FullScreen.h"

class QWidget;

namespace player {

class WindowGeometry {
public:
    explicit WindowGeometry(QWidget& window) : window_(window) {}
    WindowGeometry(const WindowGeometry&) = delete;
    WindowGeometry& operator=(const WindowGeometry&) = delete;

    // Whether the window must stay inside the primary monitor, from the monitors present now.
    void UpdateMonitorLimits(bool useDirectDraw);
    PrimaryLimit CurrentPrimaryLimit() const;
    void SetPrimaryLimit(const PrimaryLimit& limit);

    // After a move: a normal window near a screen edge goes onto it, and one that must stay inside the
    // primary monitor goes back inside. True when it moved the window (the move then comes back).
    bool PutInPlace();
    // After a resize: a normal window that must stay inside the primary monitor goes back inside.
    void KeepInsidePrimaryMonitor();

    // The client size for a video of `frame` pixels (none: sound alone, then at least wholeBarWidth
    // wide so that the whole bar shows), fitted to the monitor's work area, the window placed inside it.
    void ResizeToVideo(QSize frame, int barHeight, int wholeBarWidth);

    // The window's frame as the engine last placed its picture for (the start of a file).
    void RememberFrame();
    void RememberSize();
    // True when the frame's size, or its position, differs from the one last remembered; it is then
    // remembered.
    bool TakeSizeChange();
    bool TakePositionChange();

    // Full screen and back by window states only: new window flags would recreate the top-level X
    // window and with it the video panel's native window that the engine draws into.
    void EnterFullScreen();
    void LeaveFullScreen();

    bool IsNormalState() const;
    bool IsMaximisedOrFullScreen() const;

private:
    QRect PrimaryRect() const;
    QRect WorkAreaForVideo(const QRect& frame) const;
    void SetStayOnTop(bool onTop);

    QWidget& window_;
    bool keep_inside_primary = false;
    int32_t primary_left = 0;
    int32_t primary_width = 0;
    int32_t primary_top = 0;
    int32_t primary_height = 0;
    int32_t last_width = 0;
    int32_t last_height = 0;
    int32_t last_top = 0;
    int32_t last_left = 0;
    QRect normalGeometry_;            // the window's place and size before full screen
    bool manageFullScreen_ = false;   // no window manager: the window covers the screen itself
};

}  // namespace player
