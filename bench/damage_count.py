#!/usr/bin/env python3
"""Pictures drawn at the X server: the damage rectangles of a display's root window (all that is drawn on
the screen), with the server's time of each, through libX11 and libXdamage (ctypes, no extra module).

    counter = DamageCounter(":5"); ...; counter.stop(); counter.pictures(min_area)
    counter.pictures_in_one_window(min_area)  # each drawing once, however the player nests its windows

A picture counts when one drawing of at least min_area pixels is reported; the server reports each
drawing request's rectangle (raw rectangles), so a picture put in one request is one rectangle.
"""

import ctypes
import ctypes.util
import select
import threading


class XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


class XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("drawable", ctypes.c_ulong), ("damage", ctypes.c_ulong),
                ("level", ctypes.c_int), ("more", ctypes.c_int), ("timestamp", ctypes.c_ulong),
                ("area", XRectangle), ("geometry", XRectangle)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("damage", XDamageNotifyEvent), ("pad", ctypes.c_long * 24)]


X_DAMAGE_NOTIFY = 0
REPORT_RAW_RECTANGLES = 0


class DamageCounter:
    def __init__(self, display):
        self.x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.xdamage = ctypes.CDLL(ctypes.util.find_library("Xdamage") or "libXdamage.so.1")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XPending.argtypes = [ctypes.c_void_p]
        self.x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        self.x11.XConnectionNumber.argtypes = [ctypes.c_void_p]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xdamage.XDamageQueryExtension.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                       ctypes.POINTER(ctypes.c_int)]
        self.xdamage.XDamageCreate.restype = ctypes.c_ulong
        self.xdamage.XDamageCreate.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display}")
        event_base, error_base = ctypes.c_int(), ctypes.c_int()
        if not self.xdamage.XDamageQueryExtension(self.dpy, ctypes.byref(event_base), ctypes.byref(error_base)):
            raise RuntimeError("no DAMAGE extension")
        self.notify = event_base.value + X_DAMAGE_NOTIFY
        self.x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.x11.XFree.argtypes = [ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XSetErrorHandler.restype = ctypes.c_void_p
        # A window may go between the listing and the damage made on it: such errors are ignored.
        self.ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        self.x11.XSetErrorHandler(self.ignore_errors)
        self.root = self.x11.XDefaultRootWindow(self.dpy)
        self.watched = set()
        self._watch_windows()
        self.events = []  # (server ms, width, height)
        self.drawn_in = []  # the window of each event
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _windows(self, window):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children = ctypes.POINTER(ctypes.c_ulong)()
        count = ctypes.c_uint()
        if not self.x11.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent),
                                   ctypes.byref(children), ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            self.x11.XFree(children)
        return found + [w for child in found for w in self._windows(child)]

    def _watch_windows(self):
        """Damage is reported per window, not for the windows inside it: every window gets its own."""
        for window in [self.root] + self._windows(self.root):
            if window not in self.watched:
                self.watched.add(window)
                self.xdamage.XDamageCreate(self.dpy, window, REPORT_RAW_RECTANGLES)
        self.x11.XFlush(self.dpy)

    def _run(self):
        fd = self.x11.XConnectionNumber(self.dpy)
        event = XEvent()
        while self.running:
            select.select([fd], [], [], 0.01)
            self._watch_windows()
            while self.x11.XPending(self.dpy):
                self.x11.XNextEvent(self.dpy, ctypes.byref(event))
                if event.type == self.notify:
                    d = event.damage
                    self.events.append((d.timestamp, d.area.width, d.area.height))
                    self.drawn_in.append(d.drawable)

    def stop(self):
        self.running = False
        self.thread.join()
        self.x11.XCloseDisplay(self.dpy)

    def pictures(self, min_area):
        """Server times (ms) of the drawings of at least min_area pixels."""
        return [when for when, width, height in self.events if width * height >= min_area]

    def pictures_in_one_window(self, min_area):
        """Server times (ms) of the drawings of at least min_area pixels in the window that had most of
        them. A drawing in a window inside others may be reported for each of them (and for the root),
        depending on how the player nests its windows: counted in one window, each is counted once."""
        by_window = {}
        for (when, width, height), window in zip(self.events, self.drawn_in):
            if width * height >= min_area:
                by_window.setdefault(window, []).append(when)
        children = [times for window, times in by_window.items() if window != self.root]
        return max(children or list(by_window.values()) or [[]], key=len)
