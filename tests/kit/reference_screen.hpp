// The screen the server's tables call for, painted the plainest way so that
// it is plainly right: the background, every surface in use in slot order,
// then the pointer. The composition test and the session fuzz target both
// hold the server's framebuffer to it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "colours.hpp"
#include "surfaces.hpp"

namespace drapen::testkit {

// One pixel a word, row after row of a width x height screen.
inline void paint_reference(std::span<uint32_t> out, int32_t width, int32_t height, std::span<const Surface> table,
                            int32_t ptr_x, int32_t ptr_y) {
    auto at = [width](int64_t x, int64_t y) { return static_cast<size_t>(y * width + x); };
    std::fill(out.begin(), out.end(), BACKGROUND);
    for (const Surface& s : table) {
        if (!s.in_use || !s.pixels) continue;
        int64_t x0 = std::max<int64_t>(s.x, 0), x1 = std::min<int64_t>(int64_t{s.x} + s.width, width);
        if (x0 >= x1) continue;
        for (int64_t y = std::max<int64_t>(s.y, 0); y < std::min<int64_t>(int64_t{s.y} + s.height, height); ++y)
            std::memcpy(&out[at(x0, y)], s.pixels + (y - s.y) * s.stride + (x0 - s.x) * 4,
                        static_cast<size_t>(x1 - x0) * 4);
    }
    for (int64_t y = std::max(ptr_y, 0); y < std::min(ptr_y + POINTER_SIZE, height); ++y)
        for (int64_t x = std::max(ptr_x, 0); x < std::min(ptr_x + POINTER_SIZE, width); ++x)
            if (in_pointer(ptr_x, ptr_y, x, y)) out[at(x, y)] = POINTER_COLOUR;
}

}  // namespace drapen::testkit
