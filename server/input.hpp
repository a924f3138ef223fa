// Input devices and the pointer: the two event devices, pointer motion,
// Escape, and forwarding events to the owner of the topmost surface.
#pragma once

#include <array>
#include <cstdint>

#include "pointer_map.hpp"

namespace drapen {

inline constexpr int INPUT_DEVICES = 2;

// The pointer's hot spot; always inside the screen once centred.
extern int32_t ptr_x;
extern int32_t ptr_y;

// Whether the pointer is drawn; it moves and is reported either way.
extern bool pointer_shown;

// Puts the pointer at the centre of the screen.
void centre_pointer();

// How absolute devices with an axis range map to the screen from now on:
// through `calibration`, turned by `rotation`, onto the screen as it is now.
void map_absolute_devices(const Calibration& calibration, Rotation rotation);

// Results of handle_input.
inline constexpr int INPUT_GONE = -3;    // the device failed for good (unplugged)
inline constexpr int INPUT_NONE = -2;    // no whole event to read now
inline constexpr int INPUT_QUIT = -1;    // Escape was pressed
inline constexpr int INPUT_HANDLED = 0;  // an event that leaves the screen as it is
inline constexpr int INPUT_MOVED = 1;    // the pointer's old and new squares are damaged

// Opens /dev/input/event0 and event1, read-only and non-blocking; -1 for a
// device that is missing. Nothing is printed either way. The range each
// reports for ABS_X and ABS_Y, if any, is noted with its current values.
[[nodiscard]] std::array<int, INPUT_DEVICES> open_input_devices();

// Reads and applies at most one event from the device.
[[nodiscard]] int handle_input(int fd);

}  // namespace drapen
