// Classification by capability bits; see classify.hpp.
//
// The rules are those a PC's device manager applies to every new input
// device, so a device is called here what the rest of the system calls it:
// a keyboard has every key from Escape to S (the first 31 codes), a mouse has
// relative X and Y and a mouse button, and absolute X and Y make a tablet
// (with a pen), a touchpad (a finger tool, not a direct surface), an
// absolute mouse (with mouse buttons) or a touch screen (touch or direct).
#include "classify.hpp"

namespace drapen::launch {

namespace {

bool any_key_in(const Caps& c, unsigned from, unsigned to) {
    for (unsigned k = from; k < to; ++k) {
        if (c.key.test(k)) return true;
    }
    return false;
}

bool has_keys(const Caps& c) {
    return c.ev.test(EV_KEY) && (any_key_in(c, 0, BTN_MISC) || any_key_in(c, KEY_OK, BTN_TRIGGER_HAPPY));
}

bool full_keyboard(const Caps& c) {
    if (!c.ev.test(EV_KEY)) return false;
    for (unsigned k = KEY_ESC; k <= KEY_S; ++k) {
        if (!c.key.test(k)) return false;
    }
    return true;
}

bool joystick_like(const Caps& c) {
    if (any_key_in(c, BTN_JOYSTICK, BTN_DIGI) || any_key_in(c, BTN_TRIGGER_HAPPY1, BTN_TRIGGER_HAPPY40 + 1))
        return true;
    for (unsigned a : {ABS_RX, ABS_RY, ABS_RZ, ABS_THROTTLE, ABS_RUDDER, ABS_WHEEL, ABS_GAS, ABS_BRAKE}) {
        if (c.abs.test(a)) return true;
    }
    return false;
}

uint32_t pointer_classes(const Caps& c) {
    bool abs_xy = c.ev.test(EV_ABS) && c.abs.test(ABS_X) && c.abs.test(ABS_Y);
    bool rel_xy = c.ev.test(EV_REL) && c.rel.test(REL_X) && c.rel.test(REL_Y);
    // A device that claims every absolute axis claims the multi-touch ones
    // by accident.
    bool mt_xy = c.abs.test(ABS_MT_POSITION_X) && c.abs.test(ABS_MT_POSITION_Y) &&
                 !(c.abs.test(ABS_MT_SLOT) && c.abs.test(ABS_MT_SLOT - 1));
    bool pen = c.key.test(BTN_STYLUS) || c.key.test(BTN_TOOL_PEN);
    bool finger_no_pen = c.key.test(BTN_TOOL_FINGER) && !c.key.test(BTN_TOOL_PEN);
    bool mouse_button = any_key_in(c, BTN_MOUSE, BTN_JOYSTICK);
    bool direct = c.prop.test(INPUT_PROP_DIRECT);
    bool touch = c.key.test(BTN_TOUCH);
    bool joystick = joystick_like(c);

    if (c.prop.test(INPUT_PROP_ACCELEROMETER) || (!c.ev.test(EV_KEY) && abs_xy && c.abs.test(ABS_Z)))
        return CLASS_ACCELEROMETER;

    uint32_t cls = 0;
    if (abs_xy) {
        if (pen) cls |= CLASS_TABLET;
        else if (finger_no_pen && !direct) cls |= CLASS_TOUCHPAD;
        else if (mouse_button) cls |= CLASS_MOUSE;  // absolute mice, as of virtual machines
        else if (touch || direct) cls |= CLASS_TOUCHSCREEN;
        else if (joystick) cls |= CLASS_JOYSTICK;
    } else if (joystick) {
        cls |= CLASS_JOYSTICK;
    }
    if (mt_xy) {
        if (pen) cls |= CLASS_TABLET;
        else if (finger_no_pen && !direct) cls |= CLASS_TOUCHPAD;
        else if (touch || direct) cls |= CLASS_TOUCHSCREEN;
    }
    bool other_pointer = cls & (CLASS_TABLET | CLASS_TOUCHPAD | CLASS_JOYSTICK);
    if (!other_pointer && mouse_button && (rel_xy || !abs_xy)) cls |= CLASS_MOUSE;
    if (c.prop.test(INPUT_PROP_POINTING_STICK) || ((cls & CLASS_MOUSE) && c.bustype == BUS_I2C))
        cls |= CLASS_POINTINGSTICK;
    return cls;
}

}  // namespace

uint32_t classify(const Caps& caps) {
    uint32_t cls = pointer_classes(caps);
    if (has_keys(caps)) cls |= CLASS_KEY;
    if (full_keyboard(caps)) cls |= CLASS_KEYBOARD;
    if (caps.ev.test(EV_SW)) cls |= CLASS_SWITCH;
    return cls;
}

Motion pointer_motion(const Caps& c, uint32_t classes) {
    bool rel_xy = c.ev.test(EV_REL) && c.rel.test(REL_X) && c.rel.test(REL_Y);
    bool abs_xy = c.ev.test(EV_ABS) && c.abs.test(ABS_X) && c.abs.test(ABS_Y);
    if ((classes & (CLASS_MOUSE | CLASS_POINTINGSTICK)) && rel_xy) return Motion::RELATIVE;
    if ((classes & (CLASS_MOUSE | CLASS_TOUCHSCREEN | CLASS_TABLET)) && abs_xy) return Motion::ABSOLUTE;
    if ((classes & CLASS_TOUCHPAD) && abs_xy) return Motion::TOUCHPAD;
    return Motion::NONE;
}

std::string class_names(uint32_t classes) {
    static constexpr struct { uint32_t bit; const char* word; } names[] = {
        {CLASS_KEYBOARD, "keyboard"}, {CLASS_MOUSE, "mouse"},
        {CLASS_POINTINGSTICK, "pointing stick"}, {CLASS_TOUCHPAD, "touchpad"},
        {CLASS_TOUCHSCREEN, "touch screen"}, {CLASS_TABLET, "tablet"},
        {CLASS_JOYSTICK, "joystick"}, {CLASS_ACCELEROMETER, "accelerometer"},
        {CLASS_SWITCH, "switch"},
    };
    std::string out;
    for (const auto& n : names) {
        if (!(classes & n.bit)) continue;
        if (!out.empty()) out += ", ";
        out += n.word;
    }
    // Keys but no keyboard: buttons such as power and sleep.
    if (out.empty() && (classes & CLASS_KEY)) out = "keys";
    return out.empty() ? "nothing useful" : out;
}

}  // namespace drapen::launch
