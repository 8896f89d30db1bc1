/*
 * Provides a bare X11 window that stands in for a player's host window in engine tests. The
 * constructor opens a private display connection, creates and maps the window, and registers the
 * delete-window protocol. Pump then drains the window's queued X events into whichever sink is
 * set. The size and the sink each have their own mutex, so engine threads can read them while the
 * test thread pumps. The Send and Expose helpers inject events and sync, so the next Pump finds
 * them, and Pixel and Pixels read the window's contents back through XGetImage.
 */
#include "tests/engine/XTestHost.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

namespace enginetest {

// Makes 100 attempts with a 20 ms sleep after each failure, so it gives up with null after about
// two seconds. XInitThreads comes first because Xlib needs it before other calls when a connection
// is used from several threads.
_XDisplay* OpenTestDisplay() {
    XInitThreads();
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (Display* display = XOpenDisplay(nullptr)) {
            return display;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

void KeepXServer() {
    // The function-local static is opened on the first call only and never closed; a null result
    // is kept as well, so later calls do not retry.
    static Display* const keeper = OpenTestDisplay();
    (void)keeper;
}

XTestHost::XTestHost(int AWidth, int AHeight) {
    KeepXServer();
    FDisplay = OpenTestDisplay();
    if (!FDisplay) {
        throw std::runtime_error("no X display");
    }
    // A non-positive side marks the area empty: FSize stays zero and Pump never updates it from
    // ConfigureNotify.
    FEmptyArea = AWidth <= 0 || AHeight <= 0;
    FSize = FEmptyArea ? HostSize{} : HostSize{AWidth, AHeight};
    // Each non-positive side becomes 1 for X; for example 0 x 240 creates a 1 x 240 X window whose
    // ClientSize is 0 x 0.
    const int width = AWidth > 0 ? AWidth : 1;
    const int height = AHeight > 0 ? AHeight : 1;
    FWindow = XCreateSimpleWindow(FDisplay, DefaultRootWindow(FDisplay), 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), 0, 0, 0x808080);
    // Tests run side by side on one X server and their windows overlap. With backing store (the server
    // runs with +bs) the server keeps this window's own contents, so reading its pixels never returns
    // another test's window that lies on top.
    XSetWindowAttributes keep{};
    keep.backing_store = Always;
    XChangeWindowAttributes(FDisplay, FWindow, CWBackingStore, &keep);
    // Exposure drives Paint, StructureNotify delivers the ConfigureNotify that drives Resized, and
    // ButtonPress drives MouseDown.
    XSelectInput(FDisplay, FWindow, ExposureMask | StructureNotifyMask | ButtonPressMask);
    FDeleteAtom = XInternAtom(FDisplay, "WM_DELETE_WINDOW", False);
    Atom protocols[] = {FDeleteAtom};
    // With WM_DELETE_WINDOW registered, close requests arrive as ClientMessage events for Pump;
    // SendClose sends the same message.
    XSetWMProtocols(FDisplay, FWindow, protocols, 1);
    XMapWindow(FDisplay, FWindow);
    // XSync waits until the server has handled every request above, so the window exists and is
    // mapped when the constructor returns.
    XSync(FDisplay, False);
}

XTestHost::~XTestHost() {
    // A window not yet destroyed still tells its sink through Destroy(true); the display is closed
    // in either case.
    if (FWindow) {
        Destroy(true);
    }
    XCloseDisplay(FDisplay);
}

unsigned long XTestHost::NativeWindow() const {
    return FWindow;
}

void XTestHost::SetOnScreen(bool AOnScreen) {
    // exchange returns the previous value, so only a change from off to on reaches the sink;
    // staying on or turning off paints nothing.
    if (FOnScreen.exchange(AOnScreen) || !AOnScreen) {
        return;
    }
    if (HostWindowSink* sink = Sink()) {
        sink->Paint();
    }
}

HostSize XTestHost::ClientSize() const {
    std::lock_guard lock(FSizeLock);
    return FSize;
}

HostWindowSink* XTestHost::Sink() {
    std::lock_guard lock(FSinkLock);
    return FSink;
}

void XTestHost::SetSink(HostWindowSink* ASink) {
    std::lock_guard lock(FSinkLock);
    FSink = ASink;
}

void XTestHost::SetFocus() {
    ++FFocusCount;
    XSetInputFocus(FDisplay, FWindow, RevertToParent, CurrentTime);
}

void XTestHost::Pump() {
    // FWindow is checked on every turn because a sink callback may call Destroy, which zeroes it;
    // any events still queued are then left unread.
    while (FWindow && XPending(FDisplay) > 0) {
        XEvent event;
        XNextEvent(FDisplay, &event);
        // Called without the lock, as the player's window does: the engine takes its host lock inside
        // these calls and holds it while it sets the sink.
        HostWindowSink* const sink = Sink();
        switch (event.type) {
            case Expose:
                // count is the number of Expose events still to follow in the same burst, so each
                // burst gives one Paint, on its last event.
                if (event.xexpose.count == 0) {
                    ++FPaints;
                    if (sink) {
                        sink->Paint();
                    }
                }
                break;
            case ConfigureNotify: {
                const HostSize size{event.xconfigure.width, event.xconfigure.height};
                bool changed = false;
                {
                    std::lock_guard sizeLock(FSizeLock);
                    // An empty-area window keeps reporting 0 x 0 whatever the server says;
                    // otherwise only a real size change counts, so a move at the same size is
                    // ignored.
                    changed = !FEmptyArea && (size.Width != FSize.Width || size.Height != FSize.Height);
                    if (changed) {
                        FSize = size;
                    }
                }
                // Resized runs after FSizeLock is released, so a sink that calls ClientSize from
                // inside it does not block on the non-recursive mutex.
                if (changed && sink) {
                    sink->Resized(size.Width, size.Height);
                }
                break;
            }
            case ButtonPress:
                // Every press is reported as the left button, whichever button was pressed. It
                // counts as the window's own when no sink is set or the sink returns true.
                if (!sink || sink->MouseDown(HostMouseButton::Left, event.xbutton.x, event.xbutton.y)) {
                    ++FOwnMouseDowns;
                }
                break;
            case ClientMessage:
                // Any client message whose first data word is the delete atom counts as a close
                // request; message_type is not checked.
                if (static_cast<unsigned long>(event.xclient.data.l[0]) == FDeleteAtom) {
                    ++FCloseRequests;
                    if (!sink || sink->Close()) {
                        ++FOwnCloses;
                    }
                }
                break;
            default:
                break;
        }
    }
}

void XTestHost::Resize(int AWidth, int AHeight) {
    // This only asks the server; ClientSize and Resized change once Pump handles the resulting
    // ConfigureNotify.
    XResizeWindow(FDisplay, FWindow, static_cast<unsigned>(AWidth), static_cast<unsigned>(AHeight));
    XSync(FDisplay, False);
}

void XTestHost::SendButtonPress(int AX, int AY) {
    XEvent event{};
    event.xbutton.type = ButtonPress;
    event.xbutton.display = FDisplay;
    event.xbutton.window = FWindow;
    event.xbutton.x = AX;
    event.xbutton.y = AY;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(FDisplay, FWindow, True, ButtonPressMask, &event);
    XSync(FDisplay, False);
}

void XTestHost::SendClose() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = FWindow;
    event.xclient.message_type = XInternAtom(FDisplay, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(FDeleteAtom);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(FDisplay, FWindow, False, NoEventMask, &event);
    XSync(FDisplay, False);
}

void XTestHost::ExposeAll() {
    // A width and height of 0 reach the window's edges, and exposures set to True makes the server
    // send Expose events for the next Pump.
    XClearArea(FDisplay, FWindow, 0, 0, 0, 0, True);
    XSync(FDisplay, False);
}

void XTestHost::Destroy(bool ANotify) {
    HostWindowSink* sink = nullptr;
    {
        std::lock_guard lock(FSinkLock);
        // The sink is swapped out under the lock first, so later Sink calls and Pumps see null;
        // Destroying then runs without the lock held.
        std::swap(sink, FSink);
    }
    if (ANotify && sink) {
        sink->Destroying();
    }
    XDestroyWindow(FDisplay, FWindow);
    XSync(FDisplay, False);
    // A zero FWindow stops Pump and makes the destructor skip Destroy.
    FWindow = 0;
}

uint32_t XTestHost::Pixel(int AX, int AY) {
    XImage* image = XGetImage(FDisplay, FWindow, AX, AY, 1, 1, AllPlanes, ZPixmap);
    if (!image) {
        // No masked pixel can reach 0xFFFFFFFF, so this value always means that the read failed.
        return 0xFFFFFFFFu;
    }
    const uint32_t pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return pixel;
}

std::vector<uint32_t> XTestHost::Pixels() {
    // The size comes from ClientSize, so an empty-area window returns nothing even though its X
    // window is one pixel wide.
    const HostSize size = ClientSize();
    if (size.Width <= 0 || size.Height <= 0) {
        return {};
    }
    XImage* image = XGetImage(FDisplay, FWindow, 0, 0, static_cast<unsigned>(size.Width),
                              static_cast<unsigned>(size.Height), AllPlanes, ZPixmap);
    if (!image) {
        return {};
    }
    std::vector<uint32_t> pixels;
    pixels.reserve(static_cast<size_t>(size.Width) * static_cast<size_t>(size.Height));
    for (int y = 0; y < size.Height; ++y) {
        for (int x = 0; x < size.Width; ++x) {
            // Row by row: the pixel at (x, y) lands at index y * Width + x; for example, in a
            // 4-wide window (1, 2) is index 9.
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFFu);
        }
    }
    XDestroyImage(image);
    return pixels;
}

}  // namespace enginetest

// SDL's X11 driver keeps a graphics context and a few strings of Xlib's until the process ends; they
// are Xlib's allocations, not this project's.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads its default suppressions from this hook; the pattern ignores leaks whose
    // stack passes through libX11.so.6.
    return "leak:libX11.so.6\n";
}
