// Which keyboard and which pointer the server gets, and why every other one
// of each kind was passed over. Works on the inventory alone, so it can be
// tested on any list of devices.
#pragma once

#include <string>
#include <vector>

#include "inventory.hpp"
#include "problem.hpp"

namespace drapen::launch {

struct PassedOver {
    int device;         // index into the inventory
    const char* kind;   // "keyboard" or "pointer"
    std::string reason;
};

struct Choice {
    int keyboard = -1;  // index into the inventory, -1 for none
    int pointer = -1;
    std::vector<PassedOver> passed;
    std::vector<Problem> problems;  // reasons not to start the server
};

// named_keyboard and named_pointer are inventory indices of the devices the
// user named, or -1. A named device is taken as it is, provided it can do
// its job: a keyboard must have Escape, a pointer X/Y motion.
[[nodiscard]] Choice choose(const std::vector<InputDevice>& devices, int named_keyboard,
                            int named_pointer);

// The server's options that follow from the pointer chosen: the calibration
// matrix that udev gives it (`matrix`, the LIBINPUT_CALIBRATION_MATRIX
// property: six numbers and spaces, or empty), and no pointer drawn where
// the pointer is a touch screen. `said` is what the launcher tells of it.
struct PointerOptions {
    std::vector<std::string> args;
    std::vector<std::string> said;
};
[[nodiscard]] PointerOptions pointer_options(const InputDevice& pointer, const std::string& matrix);

}  // namespace drapen::launch
