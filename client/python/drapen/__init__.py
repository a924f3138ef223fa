"""drapen: write a client of the drapen display server in Python.

A thin layer over libdrapen-client (ctypes, standard library only): connect,
create a surface, draw into its pixels, commit, and take input as events
whose positions are in the surface's own coordinates and whose keys carry
the key symbol and the text typed in the keyboard layout.

    import drapen
    with drapen.connect(wait=2.0) as conn:
        s = conn.create_surface(20, 10, 64, 48)
        s.fill(0x3060C0)
        conn.commit(s)
        for event in conn.events():
            print(event)

Every failure raises drapen.Error, an OSError with the error number.
"""

import ctypes
import ctypes.util
import errno
import os


# Event types, as in <drapen/client.h>.
KEY = 1
POINTER_ENTER = 2
POINTER_LEAVE = 3
POINTER_MOTION = 4
POINTER_BUTTON = 5
POINTER_WHEEL = 6
TOUCH_DOWN = 7
TOUCH_MOTION = 8
TOUCH_UP = 9
COMMIT_DONE = 10
ERROR = 11
_NAMES = {
    KEY: "key", POINTER_ENTER: "enter", POINTER_LEAVE: "leave", POINTER_MOTION: "motion",
    POINTER_BUTTON: "button", POINTER_WHEEL: "wheel", TOUCH_DOWN: "touch_down",
    TOUCH_MOTION: "touch_motion", TOUCH_UP: "touch_up", COMMIT_DONE: "commit_done", ERROR: "error",
}

MOD_SHIFT, MOD_CAPS, MOD_CTRL, MOD_ALT, MOD_NUM, MOD_LOGO, MOD_ALTGR = (1 << i for i in range(7))

# Linux codes of the mouse buttons.
BTN_LEFT, BTN_RIGHT, BTN_MIDDLE = 0x110, 0x111, 0x112


class Error(OSError):
    """A failed call: errno and strerror as the library reported them."""


class _Surface(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("stride", ctypes.c_uint32),
                ("pixels", ctypes.POINTER(ctypes.c_uint32))]


class _Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int32), ("surface_id", ctypes.c_uint32), ("x", ctypes.c_int32),
                ("y", ctypes.c_int32), ("state", ctypes.c_int32), ("repeat", ctypes.c_int32),
                ("keycode", ctypes.c_uint32), ("keysym", ctypes.c_uint32), ("modifiers", ctypes.c_uint32),
                ("text", ctypes.c_char * 8), ("button", ctypes.c_uint32), ("wheel_x", ctypes.c_int32),
                ("wheel_y", ctypes.c_int32), ("error", ctypes.c_int32)]


def _find_library():
    named = os.environ.get("DRAPEN_CLIENT_LIBRARY")
    if named:
        return named
    try:
        from ._library import LIBRARY
        if os.path.exists(LIBRARY):
            return LIBRARY
    except ImportError:
        pass
    return ctypes.util.find_library("drapen-client") or "libdrapen-client.so.0"


def _load():
    lib = ctypes.CDLL(_find_library())
    c_int, conn_p, surf_p = ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_Surface)
    signatures = {
        "drapen_connect": (c_int, [c_int, ctypes.POINTER(conn_p)]),
        "drapen_disconnect": (None, [conn_p]),
        "drapen_set_keymap": (c_int, [conn_p] + [ctypes.c_char_p] * 5),
        "drapen_surface_create": (c_int, [conn_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_uint32,
                                          ctypes.c_uint32, ctypes.POINTER(surf_p)]),
        "drapen_commit": (c_int, [conn_p, surf_p]),
        "drapen_commit_nowait": (c_int, [conn_p, surf_p]),
        "drapen_surface_destroy": (c_int, [conn_p, surf_p]),
        "drapen_fd": (c_int, [conn_p]),
        "drapen_dispatch": (c_int, [conn_p, c_int]),
        "drapen_next_event": (c_int, [conn_p, ctypes.POINTER(_Event)]),
    }
    for name, (restype, argtypes) in signatures.items():
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, argtypes
    return lib


_lib = None


def _library():
    global _lib
    if _lib is None:
        _lib = _load()
    return _lib


def _check(result):
    if result < 0:
        raise Error(-result, os.strerror(-result))
    return result


def _ms(seconds):
    return -1 if seconds is None else max(0, int(seconds * 1000))


class Event:
    """One input event, or the outcome of a commit_nowait. `kind` names the
    type ("key", "button", "motion", ...); positions are in the surface's
    coordinates; only the fields of its kind carry meaning."""

    __slots__ = [name for name, _ in _Event._fields_] + ["kind"]

    def __init__(self, raw):
        for name, _ in _Event._fields_:
            setattr(self, name, getattr(raw, name))
        self.text = raw.text.decode("utf-8", "replace")
        self.kind = _NAMES.get(raw.type, str(raw.type))

    def __repr__(self):
        if self.type == KEY:
            what = "code %d sym 0x%x text %r %s%s mods 0x%x" % (
                self.keycode, self.keysym, self.text, "down" if self.state else "up",
                " repeat" if self.repeat else "", self.modifiers)
        elif self.type == POINTER_BUTTON:
            what = "0x%x %s at %d,%d" % (self.button, "down" if self.state else "up", self.x, self.y)
        elif self.type == POINTER_WHEEL:
            what = "%d,%d at %d,%d" % (self.wheel_x, self.wheel_y, self.x, self.y)
        elif self.type == ERROR:
            what = os.strerror(self.error)
        else:
            what = "at %d,%d" % (self.x, self.y)
        return "<drapen.Event %s surface %d %s>" % (self.kind, self.surface_id, what)


class Surface:
    """A surface on the screen. Pixels are 0x00RRGGBB; `pixels[y * pitch + x]`
    with pitch = stride // 4 reaches pixel (x, y)."""

    def __init__(self, conn, raw):
        self._conn, self._raw = conn, raw
        r = raw.contents
        self.id, self.x, self.y = r.id, r.x, r.y
        self.width, self.height, self.stride = r.width, r.height, r.stride
        self.pitch = r.stride // 4
        self.pixels = ctypes.cast(r.pixels, ctypes.POINTER(ctypes.c_uint32 * (self.pitch * r.height))).contents

    def _gone(self):
        """Called when the library has let go of the pixels."""
        self._raw = self.pixels = None

    def _live_pixels(self):
        if self.pixels is None:
            raise Error(errno.EBADF, "the surface is destroyed")
        return self.pixels

    def fill(self, colour, x=0, y=0, width=None, height=None):
        """Fills a rectangle (the whole surface by default), clipped to it."""
        pixels = self._live_pixels()
        width = self.width - x if width is None else width
        height = self.height - y if height is None else height
        x0, y0 = max(0, x), max(0, y)
        x1, y1 = min(self.width, x + width), min(self.height, y + height)
        if x1 <= x0 or y1 <= y0:
            return
        row = (ctypes.c_uint32 * (x1 - x0))(*([colour] * (x1 - x0)))
        base = ctypes.addressof(pixels)
        for r in range(y0, y1):
            ctypes.memmove(base + r * self.stride + x0 * 4, row, ctypes.sizeof(row))

    def __setitem__(self, xy, colour):
        x, y = xy
        self._live_pixels()[y * self.pitch + x] = colour

    def __getitem__(self, xy):
        x, y = xy
        return self._live_pixels()[y * self.pitch + x]

    def commit(self):
        self._conn.commit(self)

    def destroy(self):
        self._conn.destroy_surface(self)


class Connection:
    """A connection to the server; close() (or leaving a with block) ends it
    and with it every surface."""

    def __init__(self, wait=0.0):
        lib = _library()
        handle = ctypes.c_void_p()
        _check(lib.drapen_connect(_ms(wait), ctypes.byref(handle)))
        self._lib, self._handle = lib, handle
        self._surfaces = {}

    def _live(self):
        if self._handle is None:
            raise Error(errno.EBADF, "the connection is closed")
        return self._handle

    def close(self):
        if self._handle is not None:
            for surface in self._surfaces.values():
                surface._gone()
            self._surfaces.clear()
            self._lib.drapen_disconnect(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        if getattr(self, "_handle", None) is not None:
            self.close()

    def fileno(self):
        """The descriptor to wait on for reading (select, selectors)."""
        return self._lib.drapen_fd(self._live())

    def set_keymap(self, layout=None, variant=None, options=None, model=None, rules=None):
        """Chooses the keyboard layout, for example set_keymap("de")."""
        args = [None if v is None else v.encode() for v in (rules, model, layout, variant, options)]
        _check(self._lib.drapen_set_keymap(self._live(), *args))

    def create_surface(self, x, y, width, height):
        raw = ctypes.POINTER(_Surface)()
        _check(self._lib.drapen_surface_create(self._live(), x, y, width, height, ctypes.byref(raw)))
        surface = Surface(self, raw)
        self._surfaces[surface.id] = surface
        return surface

    def _own(self, surface):
        if self._surfaces.get(surface.id) is not surface:
            raise Error(errno.EBADF, "the surface is not one of this connection's")
        return surface._raw

    def commit(self, surface):
        """Shows the surface's pixels; returns once they are on the screen."""
        _check(self._lib.drapen_commit(self._live(), self._own(surface)))

    def commit_nowait(self, surface):
        """Shows the pixels without waiting: a "commit_done" event follows."""
        _check(self._lib.drapen_commit_nowait(self._live(), self._own(surface)))

    def destroy_surface(self, surface):
        raw = self._own(surface)
        del self._surfaces[surface.id]
        surface._gone()
        _check(self._lib.drapen_surface_destroy(self._live(), raw))

    def dispatch(self, timeout=0.0):
        """Reads what the server sent, waiting up to `timeout` seconds (None:
        without end) when nothing is queued; returns how many events wait."""
        return _check(self._lib.drapen_dispatch(self._live(), _ms(timeout)))

    def next_event(self):
        """The oldest queued event, or None."""
        raw = _Event()
        if self._lib.drapen_next_event(self._live(), ctypes.byref(raw)) == 0:
            return None
        return Event(raw)

    def events(self, timeout=None):
        """Yields events as they come, waiting up to `timeout` seconds for
        each (None: without end); ends at the time-out or when the server
        has gone."""
        while True:
            event = self.next_event()
            if event is None:
                try:
                    if self.dispatch(timeout) == 0:
                        return
                except Error as e:
                    if e.errno == errno.EPIPE:
                        return
                    raise
                continue
            yield event


def connect(wait=0.0):
    """Connects and greets, waiting up to `wait` seconds (None: without end)
    for a server that is not there yet."""
    return Connection(wait)

