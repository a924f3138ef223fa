// What a test expects on the screen, written once: the colours the server
// paints, the pointer's triangle, a picture built from rectangles over the
// background, and the first pixel where the screen is not that picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace drapen::testkit {

// Every byte of a fresh framebuffer: tells pixels nobody wrote from any
// colour a server paints.
inline constexpr uint32_t UNTOUCHED = 0xA5A5A5A5;
// What the server paints where no surface is, and its pointer.
inline constexpr uint32_t BACKGROUND = 0x203040;
inline constexpr uint32_t POINTER_COLOUR = 0xFFFFFF;

// Whether (x, y) is one of the pointer's 55 pixels when its hot spot, the
// top-left pixel, is at (hot_x, hot_y): row i below the hot spot is 10 - i
// pixels wide.
[[nodiscard]] constexpr bool in_pointer(int64_t hot_x, int64_t hot_y, int64_t x, int64_t y) {
    int64_t row = y - hot_y;
    return row >= 0 && row < 10 && x >= hot_x && x < hot_x + 10 - row;
}

class Picture {
public:
    // width x height pixels of `fill`.
    Picture(uint32_t width, uint32_t height, uint32_t fill = BACKGROUND);

    // Each draws over what is there, cut at the picture's edges.
    Picture& rect(int64_t x, int64_t y, uint32_t w, uint32_t h, uint32_t colour);
    // A rectangle with a one-pixel frame of `frame` around `inside`.
    Picture& framed(int64_t x, int64_t y, uint32_t w, uint32_t h, uint32_t inside, uint32_t frame);
    Picture& pointer(int64_t hot_x, int64_t hot_y);

    [[nodiscard]] uint32_t width() const { return width_; }
    [[nodiscard]] uint32_t height() const { return height_; }
    [[nodiscard]] uint32_t at(uint32_t x, uint32_t y) const { return pixels_[size_t{y} * width_ + x]; }
    [[nodiscard]] const std::vector<uint32_t>& pixels() const { return pixels_; }

private:
    uint32_t width_, height_;
    std::vector<uint32_t> pixels_;
};

// Success when `got` (rows of want.width() pixels) is the picture; else how
// many pixels differ and the first of them, as x,y with both colours.
[[nodiscard]] ::testing::AssertionResult shows(const std::vector<uint32_t>& got, const Picture& want);

}  // namespace drapen::testkit
