/* libdrapen-client: what every drapen client needs, behind a C interface.
 *
 * It connects and greets, creates surfaces and hands back their pixels once
 * the segment is known to be the server's, commits and destroys them, and
 * turns the server's raw input into events an application can use: keys with
 * their key symbol, text and modifiers (through libxkbcommon), pointer
 * motion, buttons, wheel, enter and leave in surface coordinates, and touch.
 *
 * Every call that can fail returns 0 (or a count) on success and a negative
 * Linux error number on failure (-ENOENT, -EPIPE, ...); nothing in the
 * library prints, exits, raises a signal or starts a thread, and all its
 * state lives in the connection object. A connection is used by one thread
 * at a time.
 *
 * This header is C99 and C++ alike and needs nothing of the protocol header.
 */
#ifndef DRAPEN_CLIENT_H
#define DRAPEN_CLIENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DRAPEN_CLIENT_VERSION_MAJOR 0
#define DRAPEN_CLIENT_VERSION_MINOR 1

typedef struct drapen_connection drapen_connection;

/* A surface: its pixels are `height` rows of `stride` bytes, each pixel a
 * 32-bit word 0x00RRGGBB; pixel (x, y) is pixels[y * stride / 4 + x]. The
 * library owns the record until drapen_surface_destroy or
 * drapen_disconnect. */
typedef struct drapen_surface {
    uint32_t id;
    int32_t x, y; /* screen position of the top-left pixel */
    uint32_t width, height;
    uint32_t stride; /* bytes from one row to the next */
    uint32_t *pixels;
} drapen_surface;

enum drapen_event_type {
    DRAPEN_EVENT_NONE = 0,
    DRAPEN_EVENT_KEY = 1,            /* keycode, keysym, text, state, repeat, modifiers */
    DRAPEN_EVENT_POINTER_ENTER = 2,  /* x, y */
    DRAPEN_EVENT_POINTER_LEAVE = 3,  /* x, y: the first position outside */
    DRAPEN_EVENT_POINTER_MOTION = 4, /* x, y */
    DRAPEN_EVENT_POINTER_BUTTON = 5, /* button, state, x, y */
    DRAPEN_EVENT_POINTER_WHEEL = 6,  /* wheel_x, wheel_y, x, y */
    DRAPEN_EVENT_TOUCH_DOWN = 7,     /* x, y */
    DRAPEN_EVENT_TOUCH_MOTION = 8,   /* x, y */
    DRAPEN_EVENT_TOUCH_UP = 9,       /* x, y: where the touch was last */
    DRAPEN_EVENT_COMMIT_DONE = 10,   /* a drapen_commit_nowait's pixels are shown */
    DRAPEN_EVENT_ERROR = 11          /* error: a drapen_commit_nowait was refused */
};

/* Modifier bits in drapen_event.modifiers. */
enum drapen_modifier {
    DRAPEN_MOD_SHIFT = 1u << 0,
    DRAPEN_MOD_CAPS = 1u << 1,
    DRAPEN_MOD_CTRL = 1u << 2,
    DRAPEN_MOD_ALT = 1u << 3,
    DRAPEN_MOD_NUM = 1u << 4,
    DRAPEN_MOD_LOGO = 1u << 5,
    DRAPEN_MOD_ALTGR = 1u << 6
};

/* One event. Only the fields its type names carry meaning; the others are 0.
 * Positions are in the coordinates of the surface `surface_id`: (0, 0) is its
 * top-left pixel, and a position off the surface is negative or beyond its
 * size; for a surface this connection has destroyed, they are the screen's.
 * The server sends input to the owner of the topmost surface, so pointer
 * events come also while the pointer is off that surface: ENTER and LEAVE
 * say when it crosses the edge. */
typedef struct drapen_event {
    int32_t type;        /* enum drapen_event_type */
    uint32_t surface_id; /* the surface the server delivered it to */
    int32_t x, y;
    int32_t state;       /* key or button: 1 pressed, 0 released */
    int32_t repeat;      /* key: 1 for a repeat of a key held down */
    uint32_t keycode;    /* key: the Linux key code (KEY_A is 30) */
    uint32_t keysym;     /* key: the key symbol (XKB_KEY_a is 0x61) in the layout */
    uint32_t modifiers;  /* key: DRAPEN_MOD_* in force after this key */
    char text[8];        /* key press or repeat: the UTF-8 text typed, NUL-terminated */
    uint32_t button;     /* button: the Linux code (BTN_LEFT is 0x110) */
    int32_t wheel_x;     /* wheel: horizontal clicks, positive to the right */
    int32_t wheel_y;     /* wheel: vertical clicks, positive away from the user */
    int32_t error;       /* error: the positive Linux error number */
} drapen_event;

/* Connects to the server's socket, "/tmp/drapen.sock", and greets it. While
 * there is no server yet (no socket, or the connection refused), it tries
 * again for up to `wait_ms` milliseconds (0: once; -1: without end). The
 * keyboard layout comes from XKB_DEFAULT_RULES, _MODEL, _LAYOUT, _VARIANT
 * and _OPTIONS, US where none is set; where no layout can be made of them
 * (no xkb-data installed, a name it does not know), key events carry the
 * key code alone until drapen_set_keymap succeeds. Returns 0 and sets *out,
 * or -ENOENT / -ECONNREFUSED (no server in time), -EACCES (the server runs
 * as another user), -EPROTO (the peer is no drapen server), -ENOMEM, or the
 * error of the failing call. */
int drapen_connect(int wait_ms, drapen_connection **out);

/* Closes the connection: the server removes all its surfaces. Frees every
 * surface record and the connection. NULL is accepted. */
void drapen_disconnect(drapen_connection *conn);

/* Chooses the keyboard layout; NULL or "" for a field takes its default
 * (the XKB_DEFAULT_* variable, else "evdev", "pc105", "us", "", "").
 * Returns 0, or -ENOENT when no keymap can be made of these names (the
 * layout in force stays). */
int drapen_set_keymap(drapen_connection *conn, const char *rules, const char *model,
                      const char *layout, const char *variant, const char *options);

/* Creates a surface of width x height pixels at screen position (x, y) and
 * attaches its pixels, after checking that the segment was made by the
 * process at the other end of the socket (whose user drapen_connect
 * checked) and that it is large enough; a refused segment is given back to
 * the server. It returns once the server shows the new surface (black) and
 * has done reading it: the pixels are the caller's to draw until the first
 * commit. Returns 0 and sets *out, or -EINVAL, -ENOSPC (the server's
 * answers), -EPERM (the segment is not the peer's), -EMSGSIZE (the segment
 * is too small), -EPIPE (the server is gone), or the error of the failing
 * call. */
int drapen_surface_create(drapen_connection *conn, int32_t x, int32_t y, uint32_t width,
                          uint32_t height, drapen_surface **out);

/* Tells the server the pixels are ready and waits until it has shown them:
 * once it returns, the pixels are on the screen and the server has finished
 * reading them for this commit, so the next frame may be drawn. Input that
 * arrives meanwhile is queued. Returns 0, -ENOENT, -EPIPE, ... */
int drapen_commit(drapen_connection *conn, drapen_surface *surface);

/* The same without waiting: DRAPEN_EVENT_COMMIT_DONE (or DRAPEN_EVENT_ERROR)
 * for this surface follows among the events. Returns 0 once the request is
 * sent. */
int drapen_commit_nowait(drapen_connection *conn, drapen_surface *surface);

/* Removes the surface from the screen, detaches its pixels and frees the
 * record. Returns 0, or -EPIPE once the server is gone (the record is freed
 * all the same). */
int drapen_surface_destroy(drapen_connection *conn, drapen_surface *surface);

/* The descriptor to poll for reading, beside the program's own; call
 * drapen_dispatch when it is readable. */
int drapen_fd(const drapen_connection *conn);

/* Reads what the server has sent, waiting up to `timeout_ms` for something
 * to arrive (0: not at all; -1: without end) when no event is queued, and
 * decodes it into queued events. Returns the number of events queued, or,
 * once none is left, -EPIPE when the server has closed the connection or
 * the error of the failing call; -ENOMEM when memory ran out (what could
 * not be queued stays unread: call again). */
int drapen_dispatch(drapen_connection *conn, int timeout_ms);

/* Takes the oldest queued event: returns 1 and fills *event, or 0 when the
 * queue is empty. Events are queued in the order they arrived, whatever
 * call read them. */
int drapen_next_event(drapen_connection *conn, drapen_event *event);

/* The text of a negative result, as strerror gives it. */
const char *drapen_strerror(int result);

#ifdef __cplusplus
}
#endif

#endif /* DRAPEN_CLIENT_H */
