// The options that say how the screen is mounted and used: --rotate,
// --calibration and --hide-pointer. Read once at start-up; a bad value is
// refused with one line on standard error.
#pragma once

#include "pointer_map.hpp"
#include "rotation.hpp"

namespace drapen {

struct ScreenOptions {
    Rotation rotation = Rotation::none;
    Calibration calibration = IDENTITY;
    bool hide_pointer = false;
};

struct ParsedOptions {
    ScreenOptions options;
    bool ok = true;  // false: the reason has been written to standard error
};

// The last of each option wins; other arguments are left to others.
[[nodiscard]] ParsedOptions parse_screen_options(int argc, char** argv);

}  // namespace drapen
