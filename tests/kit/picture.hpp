// What a test expects on the screen, written once: a picture built from
// rectangles over the background (colours.hpp), and the first pixel where
// the screen is not that picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "colours.hpp"

namespace drapen::testkit {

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
