// How far the panel is turned, clockwise, as it is mounted: the one fact
// that both the composition (which writes the turned picture) and the
// pointer mapping (which turns touches with it) need.
#pragma once

#include <cstdint>

namespace drapen {

enum class Rotation : uint8_t { none, right, upside_down, left };  // 0, 90, 180, 270

[[nodiscard]] constexpr int degrees(Rotation r) { return 90 * static_cast<int>(r); }

// Turned by 90 or 270: the screen's sides are the framebuffer's, swapped.
[[nodiscard]] constexpr bool sideways(Rotation r) { return r == Rotation::right || r == Rotation::left; }

}  // namespace drapen
