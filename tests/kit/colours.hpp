// The colours the server paints and its pointer's shape, as the tests expect
// them: written here and not taken from the server, so that a change there
// shows. Free of the test framework, for the fuzz target as well.
#pragma once

#include <cstdint>

namespace drapen::testkit {

// Every byte of a fresh framebuffer: tells pixels nobody wrote from any
// colour a server paints.
inline constexpr uint32_t UNTOUCHED = 0xA5A5A5A5;
// What the server paints where no surface is, and its pointer.
inline constexpr uint32_t BACKGROUND = 0x203040;
inline constexpr uint32_t POINTER_COLOUR = 0xFFFFFF;
inline constexpr int POINTER_SIZE = 10;

// Whether (x, y) is one of the pointer's 55 pixels when its hot spot, the
// top-left pixel, is at (hot_x, hot_y): row i below the hot spot is 10 - i
// pixels wide.
[[nodiscard]] constexpr bool in_pointer(int64_t hot_x, int64_t hot_y, int64_t x, int64_t y) {
    int64_t row = y - hot_y;
    return row >= 0 && row < POINTER_SIZE && x >= hot_x && x < hot_x + POINTER_SIZE - row;
}

}  // namespace drapen::testkit
