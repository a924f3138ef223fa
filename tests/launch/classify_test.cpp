// The classification of input devices on a table of capability sets: real
// ones as a Debian kernel publishes them in sysfs (from the system test's
// PC), and the bits of kinds that PC lacks.
#include <gtest/gtest.h>

#include <initializer_list>

#include "caps.hpp"
#include "classify.hpp"

namespace drapen::launch {
namespace {

// A device given as its sysfs files.
Caps sysfs(uint16_t bus, const char* ev, const char* key, const char* rel, const char* abs,
           const char* prop) {
    Caps c;
    c.bustype = bus;
    c.ev = *parse_bitmap<EV_CNT>(ev);
    c.key = *parse_bitmap<KEY_CNT>(key);
    c.rel = *parse_bitmap<REL_CNT>(rel);
    c.abs = *parse_bitmap<ABS_CNT>(abs);
    c.prop = *parse_bitmap<INPUT_PROP_CNT>(prop);
    return c;
}

// A device given as its bits.
struct Bits {
    uint16_t bus;
    std::initializer_list<unsigned> key, rel, abs, prop, other_ev;
};

Caps bits(const Bits& b) {
    Caps c;
    c.bustype = b.bus;
    for (unsigned k : b.key) c.key.set(k);
    for (unsigned r : b.rel) c.rel.set(r);
    for (unsigned a : b.abs) c.abs.set(a);
    for (unsigned p : b.prop) c.prop.set(p);
    for (unsigned e : b.other_ev) c.ev.set(e);
    if (b.key.size()) c.ev.set(EV_KEY);
    if (b.rel.size()) c.ev.set(EV_REL);
    if (b.abs.size()) c.ev.set(EV_ABS);
    return c;
}

// Every key of a full-size keyboard's first block.
Caps keyboard(uint16_t bus, std::initializer_list<unsigned> more_keys = {},
              std::initializer_list<unsigned> rel = {}) {
    Caps c = bits({bus, more_keys, rel, {}, {}, {EV_LED, EV_REP}});
    c.ev.set(EV_KEY);
    for (unsigned k = KEY_ESC; k <= KEY_COMPOSE; ++k) c.key.set(k);
    return c;
}

struct Row {
    const char* device;
    Caps caps;
    uint32_t classes;
    Motion motion;
};

class Classification : public ::testing::TestWithParam<Row> {};

TEST_P(Classification, ClassesAndMotion) {
    const Row& r = GetParam();
    uint32_t cls = classify(r.caps);
    EXPECT_EQ(class_names(cls), class_names(r.classes)) << r.device;
    EXPECT_EQ(cls, r.classes) << r.device;
    EXPECT_EQ(pointer_motion(r.caps, cls), r.motion) << r.device;
}

const Row rows[] = {
    // From the system test's PC: the i8042 keyboard, the ACPI power button,
    // the PC speaker, the PS/2 mouse, and the USB keyboard and mouse.
    {"AT Translated Set 2 keyboard",
     sysfs(BUS_I8042, "120013", "402000002 3803078f800d001 feffffdfffefffff fffffffffffffffe", "0", "0", "0"),
     CLASS_KEY | CLASS_KEYBOARD, Motion::NONE},
    {"Power Button", sysfs(BUS_HOST, "3", "10000000000000 0", "0", "0", "0"), CLASS_KEY, Motion::NONE},
    {"PC Speaker", sysfs(BUS_ISA, "40001", "0", "0", "0", "0"), 0, Motion::NONE},
    {"ImExPS/2 Generic Explorer Mouse", sysfs(BUS_I8042, "7", "1f0000 0 0 0 0", "143", "0", "1"),
     CLASS_MOUSE, Motion::RELATIVE},
    {"QEMU QEMU USB Keyboard",
     sysfs(BUS_USB, "120013", "1000000000007 ff9f207ac14057ff febeffdfffefffff fffffffffffffffe", "0", "0", "0"),
     CLASS_KEY | CLASS_KEYBOARD, Motion::NONE},
    {"QEMU QEMU USB Mouse", sysfs(BUS_USB, "17", "1f0000 0 0 0 0", "903", "0", "0"), CLASS_MOUSE,
     Motion::RELATIVE},
    // A USB keyboard's second interface, with the media keys only.
    {"USB keyboard's consumer control", bits({BUS_USB, {KEY_MUTE, KEY_VOLUMEDOWN, KEY_VOLUMEUP, KEY_PLAYPAUSE}}),
     CLASS_KEY, Motion::NONE},
    {"Sleep Button", bits({BUS_HOST, {KEY_SLEEP}}), CLASS_KEY, Motion::NONE},
    // A number pad has keys, Escape among them, but no letters.
    {"numeric keypad", bits({BUS_USB, {KEY_ESC, KEY_KP0, KEY_KP1, KEY_KP2, KEY_KPENTER, KEY_BACKSPACE}}),
     CLASS_KEY, Motion::NONE},
    {"USB mouse", bits({BUS_USB, {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}, {REL_X, REL_Y, REL_WHEEL}}),
     CLASS_MOUSE, Motion::RELATIVE},
    {"keyboard with a built-in pointer", keyboard(BUS_USB, {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y, REL_WHEEL}),
     CLASS_KEY | CLASS_KEYBOARD | CLASS_MOUSE, Motion::RELATIVE},
    {"touchpad",
     bits({BUS_I8042, {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH, BTN_TOOL_DOUBLETAP, BTN_TOOL_TRIPLETAP}, {},
           {ABS_X, ABS_Y, ABS_PRESSURE, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID},
           {INPUT_PROP_POINTER, INPUT_PROP_BUTTONPAD}}),
     CLASS_TOUCHPAD, Motion::TOUCHPAD},
    {"touch screen",
     bits({BUS_USB, {BTN_TOUCH}, {}, {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y},
           {INPUT_PROP_DIRECT}}),
     CLASS_TOUCHSCREEN, Motion::ABSOLUTE},
    // Many touch screens report a finger tool as touchpads do; the direct
    // property says the finger is on the screen itself.
    {"touch screen with a finger tool",
     bits({BUS_USB, {BTN_TOUCH, BTN_TOOL_FINGER}, {},
           {ABS_X, ABS_Y, ABS_MT_SLOT, ABS_MT_POSITION_X, ABS_MT_POSITION_Y, ABS_MT_TRACKING_ID}, {INPUT_PROP_DIRECT}}),
     CLASS_TOUCHSCREEN, Motion::ABSOLUTE},
    {"pen tablet", bits({BUS_USB, {BTN_TOOL_PEN, BTN_STYLUS, BTN_TOUCH}, {}, {ABS_X, ABS_Y, ABS_PRESSURE}}),
     CLASS_TABLET, Motion::ABSOLUTE},
    // A virtual machine's absolute mouse: absolute axes with mouse buttons.
    {"USB tablet of a virtual machine",
     bits({BUS_USB, {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}, {REL_WHEEL}, {ABS_X, ABS_Y}}), CLASS_MOUSE,
     Motion::ABSOLUTE},
    {"pointing stick", bits({BUS_I8042, {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y}, {}, {INPUT_PROP_POINTING_STICK}}),
     CLASS_MOUSE | CLASS_POINTINGSTICK, Motion::RELATIVE},
    // Buttons with no axis are a mouse to the system, but move no pointer.
    {"mouse buttons only", bits({BUS_USB, {BTN_LEFT, BTN_RIGHT}}), CLASS_MOUSE, Motion::NONE},
    {"joystick", bits({BUS_USB, {BTN_TRIGGER, BTN_THUMB}, {}, {ABS_X, ABS_Y, ABS_RZ, ABS_THROTTLE}}),
     CLASS_JOYSTICK, Motion::NONE},
    {"accelerometer", bits({BUS_I2C, {}, {}, {ABS_X, ABS_Y, ABS_Z}}), CLASS_ACCELEROMETER, Motion::NONE},
    {"lid switch", bits({BUS_HOST, {}, {}, {}, {}, {EV_SW}}), CLASS_SWITCH, Motion::NONE},
    {"nothing at all", bits({BUS_VIRTUAL}), 0, Motion::NONE},
};

INSTANTIATE_TEST_SUITE_P(Devices, Classification, ::testing::ValuesIn(rows));

TEST(Bitmap, WordsAreMostSignificantFirst) {
    // The second word's bit 0 is bit 64.
    auto b = parse_bitmap<KEY_CNT>("1 8000000000000002");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->test(1));
    EXPECT_TRUE(b->test(63));
    EXPECT_TRUE(b->test(64));
    EXPECT_EQ(b->count(), 3u);
    // Bits beyond the set's size are dropped, not wrapped.
    auto small = parse_bitmap<REL_CNT>("ffffffffffffffff");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->count(), static_cast<std::size_t>(REL_CNT));
}

TEST(Bitmap, RefusesWhatIsNoBitmap) {
    EXPECT_FALSE(parse_bitmap<EV_CNT>(""));
    EXPECT_FALSE(parse_bitmap<EV_CNT>("12g"));
    EXPECT_FALSE(parse_bitmap<EV_CNT>("11111111111111111"));  // wider than a word
}

}  // namespace
}  // namespace drapen::launch
