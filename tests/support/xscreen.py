"""Grabs rectangles of the screen through Xlib directly: fast enough to catch the first
frames of a window right after it is mapped, which ImageMagick's import is not.

  xscreen.py composited   exits 0 once a compositing manager runs on $DISPLAY
"""
import ctypes
import ctypes.util
import sys


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


def input_rectangles(wid):
    """How many rectangles the window's input shape has: none lets the pointer through."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    xext = ctypes.CDLL(ctypes.util.find_library("Xext"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XFree.argtypes = [ctypes.c_void_p]
    xext.XShapeGetRectangles.restype = ctypes.c_void_p
    xext.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                         ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
    display = x.XOpenDisplay(None)
    count, ordering = ctypes.c_int(-1), ctypes.c_int(0)
    shape_input = 2
    rects = xext.XShapeGetRectangles(display, int(wid), shape_input, ctypes.byref(count), ctypes.byref(ordering))
    if rects:
        x.XFree(rects)
    x.XCloseDisplay(display)
    return count.value


# A grab of a window fails (BadMatch) once the window is unmapped, and Xlib's own handler
# would end the process: the grab answers None instead. Kept for the process's lifetime.
_ignore_errors = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda display, event: 0)


class ScreenGrabber:
    def __init__(self):
        x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetSelectionOwner.restype = ctypes.c_ulong
        x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XDefaultScreen.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler(_ignore_errors)
        self.x = x
        self.display = x.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("the grabber cannot open the display")
        self.root = x.XDefaultRootWindow(self.display)

    def grab(self, x, y, width, height, window=None):
        """(width, height, bytes per line, bits per pixel, raw pixels), or None when the
        rectangle cannot be read (e.g. partly off screen). Of the screen, or of what a
        window holds (`window`: its id; under a compositing manager that is the window's own
        picture, which the screen shows only once the manager has drawn it)."""
        all_planes, z_pixmap = 0xffffffff, 2
        image = self.x.XGetImage(self.display, self.root if window is None else int(str(window), 0), x, y, width, height,
                                 all_planes, z_pixmap)
        if not image:
            return None
        img = image.contents
        raw = (img.width, img.height, img.bytes_per_line, img.bits_per_pixel,
               ctypes.string_at(img.data, img.bytes_per_line * img.height))
        self.x.XFree(img.data)
        self.x.XFree(image)
        return raw

    def composited(self):
        """Whether a compositing manager holds the screen's selection, as toolkits test
        before they draw transparent windows."""
        name = b"_NET_WM_CM_S%d" % self.x.XDefaultScreen(self.display)
        return self.x.XGetSelectionOwner(self.display, self.x.XInternAtom(self.display, name, 0)) != 0

    @staticmethod
    def ppm(raw):
        """A grab of 32-bit pixels as a binary PPM image."""
        width, height, stride, _, data = raw
        rgb = bytearray(width * height * 3)
        for y in range(height):
            row = data[y * stride:y * stride + width * 4]
            line = bytearray(width * 3)
            line[0::3], line[1::3], line[2::3] = row[2::4], row[1::4], row[0::4]
            rgb[y * width * 3:(y + 1) * width * 3] = line
        return b"P6 %d %d 255\n" % (width, height) + bytes(rgb)


if __name__ == "__main__":
    if sys.argv[1:] == ["composited"]:
        sys.exit(0 if ScreenGrabber().composited() else 1)
    sys.exit("usage: xscreen.py composited")
