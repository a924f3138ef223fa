// Where an absolute pointing device (a tablet, a touch screen) points on the
// screen: its axis values normalised to the range the device reports, put
// through the calibration matrix, scaled to the framebuffer and turned with
// the panel into the screen clients see. Pure functions, so that the mapping
// is tested as a table.
#pragma once

#include <array>
#include <cstdint>

#include "rotation.hpp"

namespace drapen {

// The six numbers a..f of the system's input calibration matrix, applied to
// coordinates normalised to 0..1 in the device's own orientation:
// x' = a x + b y + c, y' = d x + e y + f.
using Calibration = std::array<double, 6>;
inline constexpr Calibration IDENTITY{1, 0, 0, 0, 1, 0};

// An axis's range as the device reports it; `known` false where it reports
// none (or one that is empty): then values are taken as screen pixels.
struct AxisRange {
    int32_t min = 0, max = 0;
    bool known = false;
};

struct ScreenPoint {
    int32_t x, y;
};

struct PointerMap {
    Calibration calibration = IDENTITY;
    Rotation rotation = Rotation::none;
    int32_t screen_w = 0, screen_h = 0;  // as clients see it, turned
};

// The screen pixel for the device's values (vx, vy) on axes with known
// ranges, clamped to the screen.
[[nodiscard]] ScreenPoint map_absolute(const PointerMap& map, AxisRange rx, AxisRange ry, int32_t vx, int32_t vy);

}  // namespace drapen
