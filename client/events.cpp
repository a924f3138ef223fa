// The server's raw input made into application events. The server sends
// each Linux input event with the pointer's screen position after it, to
// the owner of the topmost surface; here positions become that surface's
// own, enter and leave come from positions crossing its edges, keys go
// through the layout, and BTN_TOUCH with the absolute axes becomes touch
// down, motion and up.
#include <linux/input-event-codes.h>

#include "connection.hpp"

namespace drapen::client {
namespace {

// The most events one raw event makes: leave, enter and motion.
constexpr uint32_t MOST_PER_INPUT = 3;

bool is_button(uint32_t code) {
    return (code >= BTN_MISC && code < KEY_OK) || (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40);
}

bool inside(const Surface* s, int32_t x, int32_t y) {
    return s && x >= 0 && y >= 0 && static_cast<uint32_t>(x) < s->pub.width &&
           static_cast<uint32_t>(y) < s->pub.height;
}

// Room was reserved before decoding began, so a push cannot fail.
void queue(drapen_connection* c, const drapen_event& e) { (void)c->events.push(e); }

void queue_as(drapen_connection* c, drapen_event e, int32_t type) {
    e.type = type;
    queue(c, e);
}

// Leave and enter where the position crossed an edge, then the motion.
void pointer_moved(drapen_connection* c, const Surface* s, const MsgInputEvent& ev, const drapen_event& at) {
    bool in = inside(s, at.x, at.y);
    if (c->pointer_inside && (!in || c->pointer_inside != at.surface_id)) {
        drapen_event leave{};
        leave.type = DRAPEN_EVENT_POINTER_LEAVE;
        leave.surface_id = c->pointer_inside;
        const Surface* was = find_surface(c, c->pointer_inside);
        leave.x = was ? ev.x - was->pub.x : ev.x;
        leave.y = was ? ev.y - was->pub.y : ev.y;
        queue(c, leave);
        c->pointer_inside = 0;
    }
    if (in && !c->pointer_inside) {
        queue_as(c, at, DRAPEN_EVENT_POINTER_ENTER);
        c->pointer_inside = at.surface_id;
    }
    queue_as(c, at, DRAPEN_EVENT_POINTER_MOTION);
}

void touch_changed(drapen_connection* c, const drapen_event& at, bool down) {
    if (down) {
        // The position of a touch comes after BTN_TOUCH in the device's
        // report: the down waits for it (see flush_touch).
        c->touching = true;
        c->touch_down_due = true;
        c->touch_down = at;
        c->touch_down.type = DRAPEN_EVENT_TOUCH_DOWN;
        return;
    }
    (void)flush_touch(c);
    if (c->touching) queue_as(c, at, DRAPEN_EVENT_TOUCH_UP);
    c->touching = false;
}

void absolute_moved(drapen_connection* c, const Surface* s, const MsgInputEvent& ev, const drapen_event& at) {
    if (!c->touching) return pointer_moved(c, s, ev, at);
    if (c->touch_down_due) {
        c->touch_down.x = at.x;
        c->touch_down.y = at.y;
        return;
    }
    queue_as(c, at, DRAPEN_EVENT_TOUCH_MOTION);
}

void key_or_button(drapen_connection* c, const MsgInputEvent& ev, drapen_event& at) {
    if (ev.code == BTN_TOUCH) return touch_changed(c, at, ev.value != 0);
    if (is_button(ev.code)) {
        if (ev.value == 2) return;  // a button held down has no repeats to tell
        at.button = ev.code;
        at.state = ev.value != 0;
        return queue_as(c, at, DRAPEN_EVENT_POINTER_BUTTON);
    }
    drapen_event key{};
    key.surface_id = at.surface_id;
    keyboard_key(c->keyboard, ev.code, ev.value, key);
    queue_as(c, key, DRAPEN_EVENT_KEY);
}

void relative(drapen_connection* c, const Surface* s, const MsgInputEvent& ev, drapen_event& at) {
    if (ev.code == REL_X || ev.code == REL_Y) return pointer_moved(c, s, ev, at);
    if (ev.code == REL_WHEEL) at.wheel_y = ev.value;
    else if (ev.code == REL_HWHEEL) at.wheel_x = ev.value;
    else return;
    queue_as(c, at, DRAPEN_EVENT_POINTER_WHEEL);
}

}  // namespace

bool flush_touch(drapen_connection* c) {
    if (!c->touch_down_due) return true;
    if (!c->events.push(c->touch_down)) return false;
    c->touch_down_due = false;
    return true;
}

bool decode_input(drapen_connection* c, const MsgInputEvent& ev) {
    if (!c->events.reserve(MOST_PER_INPUT + 1)) return false;
    bool axis = ev.type == EV_ABS && (ev.code == ABS_X || ev.code == ABS_Y);
    if (!axis) (void)flush_touch(c);
    const Surface* s = find_surface(c, ev.hdr.surface_id);
    drapen_event at{};
    at.surface_id = ev.hdr.surface_id;
    at.x = s ? ev.x - s->pub.x : ev.x;
    at.y = s ? ev.y - s->pub.y : ev.y;
    if (ev.type == EV_KEY) key_or_button(c, ev, at);
    else if (ev.type == EV_REL) relative(c, s, ev, at);
    else if (axis) absolute_moved(c, s, ev, at);
    return true;
}

}  // namespace drapen::client
