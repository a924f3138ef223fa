// Input devices and the pointer: the two event devices, pointer motion,
// Escape, and forwarding events to the owner of the topmost surface.
#pragma once

#include <array>
#include <cstdint>

namespace drapen {

inline constexpr int INPUT_DEVICES = 2;

// The pointer's hot spot; always inside the screen once centred.
extern int32_t ptr_x;
extern int32_t ptr_y;

// Puts the pointer at the centre of the screen.
void centre_pointer();

// Results of handle_input.
inline constexpr int INPUT_GONE = -3;    // the device failed for good (unplugged)
inline constexpr int INPUT_NONE = -2;    // no whole event to read now
inline constexpr int INPUT_QUIT = -1;    // Escape was pressed
inline constexpr int INPUT_HANDLED = 0;  // an event that leaves the screen as it is
inline constexpr int INPUT_MOVED = 1;    // the pointer's old and new squares are damaged

// Opens /dev/input/event0 and event1, read-only and non-blocking; -1 for a
// device that is missing. Nothing is printed either way.
[[nodiscard]] std::array<int, INPUT_DEVICES> open_input_devices();

// Reads and applies at most one event from the device.
[[nodiscard]] int handle_input(int fd);

}  // namespace drapen
