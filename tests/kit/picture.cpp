// Expected screens; see picture.hpp.
#include "picture.hpp"

#include <algorithm>
#include <cstdio>

namespace drapen::testkit {

Picture::Picture(uint32_t width, uint32_t height, uint32_t fill)
    : width_(width), height_(height), pixels_(size_t{width} * height, fill) {}

Picture& Picture::rect(int64_t x, int64_t y, uint32_t w, uint32_t h, uint32_t colour) {
    // Clips to the picture: x = -3 with w = 5 gives columns 0 and 1. A rectangle wholly outside
    // ends up with x1 <= x0 and draws nothing. The sums are 64-bit, so x + w does not wrap at 32
    // bits.
    int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + w, width_);
    int64_t y0 = std::max<int64_t>(y, 0), y1 = std::min<int64_t>(y + h, height_);
    for (int64_t row = y0; row < y1; ++row)
        for (int64_t col = x0; col < x1; ++col) pixels_[static_cast<size_t>(row * width_ + col)] = colour;
    return *this;
}

Picture& Picture::framed(int64_t x, int64_t y, uint32_t w, uint32_t h, uint32_t inside, uint32_t frame) {
    rect(x, y, w, h, frame);
    // A side of 2 or less is all frame, and with a side of 1 the unsigned w - 2 would wrap to a
    // huge width.
    if (w > 2 && h > 2) rect(x + 1, y + 1, w - 2, h - 2, inside);
    return *this;
}

Picture& Picture::pointer(int64_t hot_x, int64_t hot_y) {
    // Rows of 10, 9, ... 1 pixels, 55 in all, which must stay the same shape as in_pointer().
    for (int64_t row = 0; row < 10; ++row) rect(hot_x, hot_y + row, static_cast<uint32_t>(10 - row), 1, POINTER_COLOUR);
    return *this;
}

::testing::AssertionResult shows(const std::vector<uint32_t>& got, const Picture& want) {
    if (got.size() != want.pixels().size())
        return ::testing::AssertionFailure() << "a screen of " << got.size() << " pixels, not " << want.width() << "x"
                                             << want.height();
    size_t wrong = 0, first = 0;
    // The count rises only on a mismatch, and the index is kept only for the first. In a picture
    // 10 wide, index 25 is reported as 5,2.
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want.pixels()[i] && wrong++ == 0) first = i;
    if (wrong == 0) return ::testing::AssertionSuccess();
    char text[128];
    std::snprintf(text, sizeof text, "%zu pixels differ, the first at %zu,%zu is 0x%08X, not 0x%08X", wrong,
                  first % want.width(), first / want.width(), got[first], want.pixels()[first]);
    return ::testing::AssertionFailure() << text;
}

}  // namespace drapen::testkit
