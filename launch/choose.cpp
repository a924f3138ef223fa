// The choice of devices; see choose.hpp.
//
// Among several of a kind an external device (USB, Bluetooth) wins over the
// machine's built-in port: a PC's PS/2 keyboard port is listed whether or
// not a keyboard is on it, and with a USB keyboard plugged in the keys come
// from that one alone. A pointer with relative motion wins over one with
// absolute motion, and either over a touchpad, whose finger positions the
// server would take for screen pixels. Ties go to the lower number.
#include "choose.hpp"

#include <cstdlib>
#include <sstream>
#include <tuple>

namespace drapen::launch {

namespace {

using Rank = std::tuple<int, int, int>;

Rank keyboard_rank(const InputDevice& d) {
    return {0, external_bus(d.caps.bustype) ? 0 : 1, d.number};
}

Rank pointer_rank(const InputDevice& d) {
    return {static_cast<int>(d.motion), external_bus(d.caps.bustype) ? 0 : 1, d.number};
}

std::string why_passed(const InputDevice& d, const InputDevice& chosen, bool named, Rank mine,
                       Rank best) {
    if (!d.node_ok) return "no usable device node at " + d.node;
    if (named) return "the named device is used";
    if (std::get<0>(mine) != std::get<0>(best)) {
        return d.motion == Motion::TOUCHPAD ? "a touchpad; a pointer with screen motion is preferred"
                                            : "absolute motion; relative motion is preferred";
    }
    if (std::get<1>(mine) != std::get<1>(best)) {
        return std::string(bus_name(d.caps.bustype)) + "; an external device is preferred";
    }
    return "event" + std::to_string(chosen.number) + " comes first";
}

// Picks the best of the candidates (or the named one) and records the
// others of the kind as passed over.
int pick(const std::vector<InputDevice>& devices, const char* kind, int named,
         bool (*candidate)(const InputDevice&), Rank (*rank)(const InputDevice&), Choice& c) {
    int best = named;
    for (std::size_t i = 0; named < 0 && i < devices.size(); ++i) {
        const auto& d = devices[i];
        if (!d.node_ok || !candidate(d)) continue;
        if (best < 0 || rank(d) < rank(devices[best])) best = static_cast<int>(i);
    }
    if (best < 0) return -1;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        if (static_cast<int>(i) == best || !candidate(d)) continue;
        c.passed.push_back({static_cast<int>(i), kind,
                            why_passed(d, devices[best], named >= 0, rank(d), rank(devices[best]))});
    }
    return best;
}

// Whatever its class, a device the server can move the pointer with.
bool reports_xy(const Caps& c) {
    return (c.ev.test(EV_REL) && c.rel.test(REL_X) && c.rel.test(REL_Y)) ||
           (c.ev.test(EV_ABS) && c.abs.test(ABS_X) && c.abs.test(ABS_Y));
}

bool keyboard_candidate(const InputDevice& d) { return is_keyboard(d.classes); }
bool pointer_candidate(const InputDevice& d) { return d.motion != Motion::NONE; }

// "1 0 0 0 1 0" as "1,0,0,0,1,0"; empty unless six numbers.
std::string as_calibration(const std::string& matrix) {
    std::istringstream in(matrix);
    std::string word, out;
    int n = 0;
    while (in >> word) {
        char* end = nullptr;
        std::strtod(word.c_str(), &end);
        if (end == word.c_str() || *end != '\0') return {};
        out += (n++ ? "," : "") + word;
    }
    return n == 6 ? out : std::string();
}

}  // namespace

PointerOptions pointer_options(const InputDevice& pointer, const std::string& matrix) {
    PointerOptions o;
    if (!matrix.empty()) {
        std::string value = as_calibration(matrix);
        if (value.empty()) {
            o.said.push_back("udev's calibration of " + pointer.node + " ignored: \"" + matrix +
                             "\" is not six numbers");
        } else {
            o.args = {"--calibration", value};
            o.said.push_back("calibration of " + pointer.node + " from udev: " + value);
        }
    }
    if ((pointer.classes & CLASS_TOUCHSCREEN) && pointer.motion == Motion::ABSOLUTE) {
        o.args.push_back("--hide-pointer");
        o.said.push_back("no pointer drawn: the only pointer is a touch screen");
    }
    return o;
}

Choice choose(const std::vector<InputDevice>& devices, int named_keyboard, int named_pointer) {
    Choice c;
    if (named_keyboard >= 0 && !devices[named_keyboard].caps.key.test(KEY_ESC)) {
        c.problems.push_back({devices[named_keyboard].node +
                              " has no Escape key: the server could not be stopped from it"});
    }
    if (named_pointer >= 0 && !reports_xy(devices[named_pointer].caps)) {
        c.problems.push_back({devices[named_pointer].node + " reports no X/Y motion"});
    }
    c.keyboard = pick(devices, "keyboard", named_keyboard, keyboard_candidate, keyboard_rank, c);
    c.pointer = pick(devices, "pointer", named_pointer, pointer_candidate, pointer_rank, c);
    if (c.keyboard < 0) {
        c.problems.push_back(
            {"no keyboard found among the input devices, so the server could not be stopped "
             "with Escape; plug one in, or name one with --keyboard (drapen-launch --list shows them all)"});
    }
    return c;
}

}  // namespace drapen::launch
