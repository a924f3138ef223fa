// An in-memory screen for driving the display and surface tables directly:
// the framebuffer is a plain vector, pre-filled with a marker so that a test
// can see exactly which bytes composition wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "display.hpp"
#include "input.hpp"
#include "loop.hpp"
#include "picture.hpp"  // UNTOUCHED
#include "surfaces.hpp"

namespace drapen::testkit {

struct MemoryScreen {
    std::vector<unsigned char> front;
    std::vector<std::vector<uint32_t>> surface_pixels;

    // A framebuffer of w x h device pixels in `format`, shown turned by
    // `rotation`; the screen the tables see is screen_w x screen_h.
    MemoryScreen(int32_t w, int32_t h, uint32_t stride = 0, PixelFormat format = XRGB8888,
                 Rotation rotation = Rotation::none) {
        uint32_t row = stride != 0 ? stride : static_cast<uint32_t>(w) * format.bytes;
        front.resize(size_t{row} * static_cast<size_t>(h));
        fill(front, UNTOUCHED);
        use_framebuffer({.pixels = front.data(), .size = front.size(), .stride = row, .width = w, .height = h,
                         .format = format},
                        rotation);
        ptr_x = screen_w / 2;
        ptr_y = screen_h / 2;
        damage = {};
        surfaces = {};
        surface_pixels.assign(MAX_SURFACES, {});
    }
    ~MemoryScreen() {
        surfaces = {};
        fb = nullptr;
    }

    static void fill(std::vector<unsigned char>& buf, uint32_t v) {
        for (size_t i = 0; i + 4 <= buf.size(); i += 4) std::memcpy(&buf[i], &v, 4);
    }

    // The device pixel at framebuffer column x, row y, of `bytes` bytes.
    uint32_t device_pixel(int32_t x, int32_t y, uint32_t bytes) const {
        uint32_t v = 0;
        std::memcpy(&v, &front[static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * bytes], bytes);
        return v;
    }

    uint32_t pixel(int32_t x, int32_t y) const {
        uint32_t v;
        std::memcpy(&v, &front[static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * 4], 4);
        return v;
    }

    // A surface in `slot` whose every pixel is `colour`.
    void put_surface(int slot, int32_t x, int32_t y, uint32_t w, uint32_t h, uint32_t colour) {
        auto& px = surface_pixels[static_cast<size_t>(slot)];
        px.assign(static_cast<size_t>(w) * h, colour);
        surfaces[static_cast<size_t>(slot)] = make_surface(static_cast<uint32_t>(slot) + 100, 0, 0,
                                                           reinterpret_cast<unsigned char*>(px.data()), {x, y, w, h});
    }
};

}  // namespace drapen::testkit
