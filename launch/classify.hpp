// What an input device is, judged from its capability bits alone, in the
// classes a PC's device manager gives it (keyboard, mouse, touchpad, touch
// screen, tablet, ...), and what it is to the server: a keyboard that can
// stop it with Escape, and a pointer whose motion it reads.
#pragma once

#include <cstdint>
#include <string>

#include "caps.hpp"

namespace drapen::launch {

// Device classes, any number at once (a keyboard with a built-in pointer is
// a keyboard and a mouse).
enum Class : uint32_t {
    CLASS_KEY = 1 << 0,            // has keys at all (power and sleep buttons)
    CLASS_KEYBOARD = 1 << 1,       // Escape, the digits and the letters Q to S
    CLASS_MOUSE = 1 << 2,
    CLASS_POINTINGSTICK = 1 << 3,
    CLASS_TOUCHPAD = 1 << 4,
    CLASS_TOUCHSCREEN = 1 << 5,
    CLASS_TABLET = 1 << 6,
    CLASS_JOYSTICK = 1 << 7,
    CLASS_ACCELEROMETER = 1 << 8,
    CLASS_SWITCH = 1 << 9,
};

[[nodiscard]] uint32_t classify(const Caps& caps);

// How the server would move its pointer from this device, best first: by
// relative X/Y motion, by absolute X/Y (touch screens, tablets), or by the
// absolute finger position on a touchpad, which it takes as screen pixels.
enum class Motion { RELATIVE, ABSOLUTE, TOUCHPAD, NONE };

[[nodiscard]] Motion pointer_motion(const Caps& caps, uint32_t classes);

[[nodiscard]] inline bool is_keyboard(uint32_t classes) { return classes & CLASS_KEYBOARD; }

// The classes as words, "keyboard, mouse", or "nothing useful".
[[nodiscard]] std::string class_names(uint32_t classes);

}  // namespace drapen::launch
