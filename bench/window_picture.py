"""Tells when an X window first shows a picture of the benchmark's clips, by reading its pixels.

The clips' pictures (ffmpeg's testsrc2) are bands of saturated colour across their whole width, while a
video window before its first picture is black and a toolkit's own widgets are grey or white: a window
shows a picture once a pixel on its middle line is strongly coloured. The pixels are read with XGetImage
through libX11 (ctypes), one line at a time, so that the polling costs the X server little.
"""

import ctypes
import ctypes.util

_ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)
_Z_PIXMAP = 2
# Every STEP-th pixel of the line: the clips' colour bands are far wider.
_STEP = 8
# The smallest spread between a pixel's strongest and weakest channel that counts as a picture.
_SATURATED = 128


class _WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormaps", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window may go away or be unmapped between two reads; Xlib's default handler would end the process.
_ignore_errors = _ERROR_HANDLER(lambda display, event: 0)


def _xlib():
    lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    lib.XOpenDisplay.restype = ctypes.c_void_p
    lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    lib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
    lib.XSetErrorHandler.restype = ctypes.c_void_p
    lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_WindowAttributes)]
    lib.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                          ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
    lib.XGetImage.restype = ctypes.c_void_p
    lib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    lib.XGetPixel.restype = ctypes.c_ulong
    lib.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    lib.XDestroyImage.argtypes = [ctypes.c_void_p]
    lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.XSetErrorHandler(_ignore_errors)
    return lib


class WindowPicture:
    """A connection to one X display for reading a window's middle line; close() (or with) ends it."""

    def __init__(self, display_name):
        self._x = _xlib()
        self._display = self._x.XOpenDisplay(display_name.encode())
        if not self._display:
            raise RuntimeError(f"cannot open X display {display_name}")

    def close(self):
        if self._display:
            self._x.XCloseDisplay(self._display)
            self._display = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def shows_picture(self, window):
        """True when the window's middle line (its part on the screen) has a strongly coloured pixel;
        False when it has none or cannot be read (not mapped yet, or gone)."""
        attributes = _WindowAttributes()
        if not self._x.XGetWindowAttributes(self._display, window, ctypes.byref(attributes)):
            return False
        if attributes.width <= 0 or attributes.height <= 0 or attributes.map_state != 2:  # IsViewable
            return False
        # Read from the root window: a window partly off the screen cannot be read itself.
        root_x, root_y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        if not self._x.XTranslateCoordinates(self._display, window, attributes.root, 0, attributes.height // 2,
                                             ctypes.byref(root_x), ctypes.byref(root_y), ctypes.byref(child)):
            return False
        screen = _WindowAttributes()
        if not self._x.XGetWindowAttributes(self._display, attributes.root, ctypes.byref(screen)):
            return False
        left = max(root_x.value, 0)
        right = min(root_x.value + attributes.width, screen.width)
        if right <= left or not 0 <= root_y.value < screen.height:
            return False
        image = self._x.XGetImage(self._display, attributes.root, left, root_y.value, right - left, 1,
                                  _ALL_PLANES, _Z_PIXMAP)
        self._x.XSync(self._display, 0)
        if not image:
            return False
        try:
            for x in range(0, right - left, _STEP):
                pixel = self._x.XGetPixel(image, x, 0)
                channels = ((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF)
                if max(channels) - min(channels) >= _SATURATED:
                    return True
            return False
        finally:
            self._x.XDestroyImage(image)
