// The choice of keyboard and pointer on lists of devices: what is chosen,
// what is passed over and why, and when the launcher refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "choose.hpp"

namespace drapen::launch {
namespace {

// Turns on EV_KEY and every key code from `from` to `to`, both ends included, so passing the same
// code twice gives a device with a single key. All other capability bits stay as a fresh Caps has
// them; the builders below add theirs on top.
Caps with_keys(uint16_t bus, unsigned from, unsigned to) {
    Caps c;
    c.bustype = bus;
    c.ev.set(EV_KEY);
    for (unsigned k = from; k <= to; ++k) c.key.set(k);
    return c;
}

// Key codes 1 (Escape) to 127, all below the button codes, so no mouse button or touch contact
// slips in. The range takes in KEY_POWER (116) too: what sets power_button() apart is the Escape
// key it lacks.
Caps keyboard(uint16_t bus) { return with_keys(bus, KEY_ESC, KEY_COMPOSE); }

// The range BTN_LEFT to BTN_MIDDLE covers three adjacent codes, the right button lying between
// them.
Caps mouse(uint16_t bus) {
    Caps c = with_keys(bus, BTN_LEFT, BTN_MIDDLE);
    c.ev.set(EV_REL);
    c.rel.set(REL_X).set(REL_Y);
    return c;
}

// Shares BTN_TOUCH and the absolute X and Y axes with touchpad(); INPUT_PROP_DIRECT is set here
// alone, so it must stay for the two to remain distinguishable.
Caps touch_screen(uint16_t bus) {
    Caps c = with_keys(bus, BTN_TOUCH, BTN_TOUCH);
    c.ev.set(EV_ABS);
    c.abs.set(ABS_X).set(ABS_Y);
    c.prop.set(INPUT_PROP_DIRECT);
    return c;
}

// Absolute axes without INPUT_PROP_DIRECT, plus a finger tool and a left button. The finger and
// touch bits are set singly, since a range from BTN_LEFT would turn on unrelated codes between.
Caps touchpad() {
    Caps c = with_keys(BUS_I8042, BTN_LEFT, BTN_LEFT);
    c.key.set(BTN_TOOL_FINGER).set(BTN_TOUCH);
    c.ev.set(EV_ABS);
    c.abs.set(ABS_X).set(ABS_Y);
    return c;
}

// Keys and event types are merged by OR, because both halves have some; the relative axes can
// simply be copied, as keyboard() sets none.
Caps keyboard_with_pointer() {
    Caps c = keyboard(BUS_USB);
    Caps m = mouse(BUS_USB);
    c.key |= m.key;
    c.ev |= m.ev;
    c.rel = m.rel;
    return c;
}

// Reports keys but no Escape and no motion, so the table can use it as a device that qualifies
// neither as keyboard nor as pointer.
Caps power_button() { return with_keys(BUS_HOST, KEY_POWER, KEY_POWER); }

struct Dev {
    int number;
    Caps caps;
    bool node_ok = true;
};

// Only the capabilities are made up: classes and motion come from classify() and pointer_motion(),
// so the tables exercise those along with the choice. Classes must be filled in before motion,
// which is worked out from them. The list's order is kept.
std::vector<InputDevice> devices(const std::vector<Dev>& list) {
    std::vector<InputDevice> out;
    for (const auto& d : list) {
        InputDevice i;
        i.number = d.number;
        i.node = "/dev/input/event" + std::to_string(d.number);
        i.caps = d.caps;
        i.classes = classify(d.caps);
        i.motion = pointer_motion(d.caps, i.classes);
        i.node_ok = d.node_ok;
        out.push_back(i);
    }
    return out;
}

struct Case {
    const char* machine;
    std::vector<Dev> devs;
    int named_keyboard, named_pointer;  // event numbers, -1 for none
    int keyboard, pointer;              // event numbers chosen, -1 for none
    std::vector<std::string> passed;    // "kind eventN: reason"
    std::vector<std::string> problems;
};

// Translates an event number into a position in the list, which is what choose() takes. The
// table's -1 matches no device and comes back as -1, nothing named; a mistyped number in a row
// would do the same silently.
int index_of(const std::vector<InputDevice>& ds, int number) {
    for (std::size_t i = 0; i < ds.size(); ++i) {
        if (ds[i].number == number) return static_cast<int>(i);
    }
    return -1;
}

class Choosing : public ::testing::TestWithParam<Case> {};

TEST_P(Choosing, ChoicesReasonsAndRefusals) {
    const Case& c = GetParam();
    auto ds = devices(c.devs);
    Choice got = choose(ds, index_of(ds, c.named_keyboard), index_of(ds, c.named_pointer));
    // The result holds positions, the table event numbers: with events 0, 1, 3, 4 and 5 listed,
    // position 3 reads as event 4. The test for a negative position keeps "none" from being used
    // as an index.
    EXPECT_EQ(got.keyboard < 0 ? -1 : ds[got.keyboard].number, c.keyboard) << c.machine;
    EXPECT_EQ(got.pointer < 0 ? -1 : ds[got.pointer].number, c.pointer) << c.machine;
    std::vector<std::string> passed;
    for (const auto& p : got.passed) {
        passed.push_back(std::string(p.kind) + " event" + std::to_string(ds[p.device].number) + ": " + p.reason);
    }
    // Compared as whole lists, so the order of the lines counts, and an unexpected extra one fails
    // the test.
    EXPECT_EQ(passed, c.passed) << c.machine;
    std::vector<std::string> problems;
    for (const auto& p : got.problems) problems.push_back(p.text);
    EXPECT_EQ(problems, c.problems) << c.machine;
}

// Has to stand above the table, whose rows copy it while they are initialised in order of
// definition.
const std::string NO_KEYBOARD =
    "no keyboard found among the input devices, so the server could not be stopped with Escape; "
    "plug one in, or name one with --keyboard (drapen-launch --list shows them all)";

// A device that could not serve in a role, such as the power button or the one with empty Caps,
// gets no passed-over line. A missing pointer is no problem, a missing keyboard is. A named device
// that is unfit is still reported as chosen, next to the problem it causes.
const Case cases[] = {
    {"a PC with PS/2 devices, numbered as udev does",
     {{0, keyboard(BUS_I8042)}, {1, power_button()}, {2, Caps{}}, {3, mouse(BUS_I8042)}},
     -1, -1, 0, 3, {}, {}},
    {"the same PC with a USB keyboard and mouse plugged in",
     {{0, keyboard(BUS_I8042)}, {1, power_button()}, {3, mouse(BUS_I8042)}, {4, keyboard(BUS_USB)},
      {5, mouse(BUS_USB)}},
     -1, -1, 4, 5,
     {"keyboard event0: PS/2; an external device is preferred",
      "pointer event3: PS/2; an external device is preferred"},
     {}},
    {"Bluetooth counts as external",
     {{0, keyboard(BUS_I8042)}, {7, keyboard(BUS_BLUETOOTH)}}, -1, -1, 7, -1,
     {"keyboard event0: PS/2; an external device is preferred"}, {}},
    {"the user's choice wins over an external device",
     {{0, keyboard(BUS_I8042)}, {3, mouse(BUS_I8042)}, {4, keyboard(BUS_USB)}, {5, mouse(BUS_USB)}},
     0, 3, 0, 3,
     {"keyboard event4: the named device is used", "pointer event5: the named device is used"}, {}},
    {"relative motion wins over a touch screen, even an external one",
     {{0, keyboard(BUS_I8042)}, {3, mouse(BUS_I8042)}, {6, touch_screen(BUS_USB)}}, -1, -1, 0, 3,
     {"pointer event6: absolute motion; relative motion is preferred"}, {}},
    {"a laptop's touch screen wins over its touchpad",
     {{0, keyboard(BUS_I8042)}, {4, touchpad()}, {6, touch_screen(BUS_I2C)}}, -1, -1, 0, 6,
     {"pointer event4: a touchpad; a pointer with screen motion is preferred"}, {}},
    {"a touchpad alone is taken",
     {{0, keyboard(BUS_I8042)}, {4, touchpad()}}, -1, -1, 0, 4, {}, {}},
    {"of two alike the lower number",
     {{4, keyboard(BUS_USB)}, {8, keyboard(BUS_USB)}}, -1, -1, 4, -1,
     {"keyboard event8: event4 comes first"}, {}},
    {"one device for keys and pointer",
     {{0, power_button()}, {4, keyboard_with_pointer()}}, -1, -1, 4, 4, {}, {}},
    {"a keyboard without a usable node is passed over",
     {{0, keyboard(BUS_I8042)}, {4, keyboard(BUS_USB), false}}, -1, -1, 0, -1,
     {"keyboard event4: no usable device node at /dev/input/event4"}, {}},
    {"no keyboard: refused, the pointer still chosen",
     {{1, power_button()}, {3, mouse(BUS_I8042)}}, -1, -1, -1, 3, {}, {NO_KEYBOARD}},
    {"nothing at all", {}, -1, -1, -1, -1, {}, {NO_KEYBOARD}},
    {"a named keyboard needs Escape",
     {{0, keyboard(BUS_I8042)}, {1, power_button()}}, 1, -1, 1, -1,
     {"keyboard event0: the named device is used"},
     {"/dev/input/event1 has no Escape key: the server could not be stopped from it"}},
    {"a named pointer needs motion",
     {{0, keyboard(BUS_I8042)}, {1, power_button()}, {3, mouse(BUS_I8042)}}, -1, 1, 0, 1,
     {"pointer event3: the named device is used"}, {"/dev/input/event1 reports no X/Y motion"}},
};

// The tests are numbered rather than named, since the machine descriptions contain spaces; the
// description appears in the failure messages instead.
INSTANTIATE_TEST_SUITE_P(Machines, Choosing, ::testing::ValuesIn(cases));

// The server's options that follow from the pointer: its calibration from
// udev's matrix, and no pointer drawn for a touch screen alone.
struct PointerCase {
    // Becomes part of the test's name, so letters, digits and underscores only.
    const char* name;
    Caps caps;
    std::string matrix;
    std::vector<std::string> args, said;
};

// Found by GoogleTest through the type's namespace; it shows the name where the raw bytes of the
// struct would otherwise be printed.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerArgs : public ::testing::TestWithParam<PointerCase> {};

TEST_P(PointerArgs, FollowTheChosenPointer) {
    const PointerCase& c = GetParam();
    // The single device is number 6, hence event6 in the expected messages. It is copied, because
    // the vector it comes from is gone after this line.
    InputDevice d = devices({{6, c.caps}})[0];
    PointerOptions got = pointer_options(d, c.matrix);
    EXPECT_EQ(got.args, c.args);
    EXPECT_EQ(got.said, c.said);
}

// A matrix is accepted only as six numbers; the doubled space in "1.5 0  0 0 1 -0.25" still gives
// single commas. A rejected one adds no option but is mentioned, and the touch screen's
// --hide-pointer follows either way.
INSTANTIATE_TEST_SUITE_P(
    Table, PointerArgs,
    ::testing::Values(
        PointerCase{"mouse", mouse(BUS_USB), "", {}, {}},
        PointerCase{"touch_screen", touch_screen(BUS_USB), "", {"--hide-pointer"},
                    {"no pointer drawn: the only pointer is a touch screen"}},
        PointerCase{"calibrated_touch_screen", touch_screen(BUS_USB), "0 1 0 -1 0 1",
                    {"--calibration", "0,1,0,-1,0,1", "--hide-pointer"},
                    {"calibration of /dev/input/event6 from udev: 0,1,0,-1,0,1",
                     "no pointer drawn: the only pointer is a touch screen"}},
        PointerCase{"calibrated_mouse", mouse(BUS_USB), "1.5 0  0 0 1 -0.25", {"--calibration", "1.5,0,0,0,1,-0.25"},
                    {"calibration of /dev/input/event6 from udev: 1.5,0,0,0,1,-0.25"}},
        PointerCase{"five_numbers", touch_screen(BUS_USB), "1 0 0 0 1", {"--hide-pointer"},
                    {"udev's calibration of /dev/input/event6 ignored: \"1 0 0 0 1\" is not six numbers",
                     "no pointer drawn: the only pointer is a touch screen"}},
        PointerCase{"not_numbers", mouse(BUS_USB), "1 0 0 0 1 x", {},
                    {"udev's calibration of /dev/input/event6 ignored: \"1 0 0 0 1 x\" is not six numbers"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::launch
