// Composition against the plain painter's algorithm: on many random scenes
// the server's composite must leave both buffers byte for byte as painting
// background, every surface in slot order and then the pointer would, and
// touch nothing else. The reference below is written pixel by pixel, as
// simply as possible, so that it is obviously right.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "display.hpp"
#include "screen.hpp"
#include "surfaces.hpp"

namespace drapen {
namespace {

using Bytes = std::vector<unsigned char>;

void put_pixel(Bytes& buf, int64_t x, int64_t y, uint32_t v) {
    std::memcpy(&buf[static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * 4], &v, 4);
}

bool in_damage(int64_t x, int64_t y) { return x >= dmg_x0 && x < dmg_x1 && y >= dmg_y0 && y < dmg_y1; }

void reference_surface(Bytes& back_copy, const Surface& s) {
    for (uint32_t j = 0; j < s.height; ++j) {
        for (uint32_t k = 0; k < s.width; ++k) {
            int64_t x = int64_t{s.x} + k, y = int64_t{s.y} + j;
            if (!in_damage(x, y)) continue;
            uint32_t v;
            std::memcpy(&v, s.pixels + size_t{j} * s.stride + size_t{k} * 4, 4);
            put_pixel(back_copy, x, y, v);
        }
    }
}

// What composite must do, on copies of the two buffers.
void reference_composite(Bytes& back_copy, Bytes& front_copy) {
    if (!dirty) return;
    for (int32_t y = dmg_y0; y < dmg_y1; ++y)
        for (int32_t x = dmg_x0; x < dmg_x1; ++x) put_pixel(back_copy, x, y, BG_COLOUR);
    for (const Surface& s : surfaces)
        if (s.in_use && s.pixels && s.width && s.height) reference_surface(back_copy, s);
    for (int32_t i = 0; i < CURSOR_SIZE; ++i)
        for (int32_t c = ptr_x; c <= ptr_x + CURSOR_SIZE - 1 - i; ++c)
            if (in_damage(c, ptr_y + i)) put_pixel(back_copy, c, ptr_y + i, CURSOR_COLOUR);
    for (int32_t y = dmg_y0; y < dmg_y1; ++y) {
        size_t at = size_t(y) * fb_stride + size_t(dmg_x0) * 4;
        std::memcpy(&front_copy[at], &back_copy[at], size_t(dmg_x1 - dmg_x0) * 4);
    }
}

// One random scene: the screen, its surfaces with their own pixel memory,
// the pointer and the damage.
class Scene {
public:
    explicit Scene(uint32_t seed) : rng_(seed) {
        int32_t w = pick(1, 72), h = pick(1, 54);
        // Padding behind each row, also by amounts that leave rows unaligned.
        static constexpr uint32_t pads[] = {0, 0, 4, 12, 1, 3, 6};
        uint32_t stride = static_cast<uint32_t>(w) * 4 + pads[pick(0, 6)];
        screen_.emplace(w, h, stride);
        randomise(screen_->front);
        randomise(screen_->backbuf);
        pixels_.resize(MAX_SURFACES);
        bool stacked = pick(0, 5) == 0;  // every slot full screen, or more
        for (int slot = 0; slot < MAX_SURFACES; ++slot) {
            if (stacked) add_surface(slot, pick(-2, 0), pick(-2, 0), w + pick(0, 2), h + pick(0, 2));
            else if (pick(0, 2) == 0) add_surface(slot, pick(-w, w), pick(-h, h), pick(1, w), pick(1, h));
        }
        spoil_some();
        place_pointer(w, h);
        for (int n = pick(0, 3); n > 0; --n) damage_rect(pick(-w, w), pick(-h, h), pick(-2, 2 * w), pick(-2, 2 * h));
    }

private:
    int32_t pick(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }

    void randomise(Bytes& buf) {
        for (unsigned char& b : buf) b = static_cast<unsigned char>(rng_());
    }

    void add_surface(int slot, int32_t x, int32_t y, int32_t w, int32_t h) {
        auto width = static_cast<uint32_t>(w), height = static_cast<uint32_t>(h);
        uint32_t stride = width * 4 + 4 * static_cast<uint32_t>(pick(0, 2));
        Bytes& px = pixels_[static_cast<size_t>(slot)];
        px.resize(size_t{stride} * height);
        randomise(px);
        // A stride wider than the server's own: composition must follow the record's.
        Surface s = make_surface(100u + static_cast<uint32_t>(slot), 0, 0, px.data(), {x, y, width, height});
        s.stride = stride;
        s.size = stride * height;
        surfaces[static_cast<size_t>(slot)] = s;
    }

    // Slots that must not be drawn, and positions at the limits of 32 bits,
    // where a careless x + width wraps round onto the screen.
    void spoil_some() {
        for (Surface& s : surfaces) {
            if (!s.in_use || pick(0, 9) != 0) continue;
            switch (pick(0, 4)) {
                case 0: s.in_use = 0; break;
                case 1: s.pixels = nullptr; break;
                case 2: (pick(0, 1) ? s.width : s.height) = 0; break;
                case 3: s.x = pick(0, 1) ? INT32_MAX - pick(0, 3) : INT32_MIN; break;
                default: s.y = pick(0, 1) ? INT32_MAX - pick(0, 3) : INT32_MIN; break;
            }
        }
    }

    // Often on or near an edge, where the triangle is cut.
    void place_pointer(int32_t w, int32_t h) {
        auto coord = [&](int32_t size) {
            switch (pick(0, 3)) {
                case 0: return 0;
                case 1: return std::max(0, size - 1 - pick(0, CURSOR_SIZE));
                default: return pick(0, size - 1);
            }
        };
        ptr_x = coord(w);
        ptr_y = coord(h);
    }

    std::mt19937 rng_;
    std::optional<testkit::MemoryScreen> screen_;
    std::vector<Bytes> pixels_;
};

// Where two copies of a buffer first differ, as a pixel position.
::testing::AssertionResult same_bytes(const char* what, const Bytes& want, const unsigned char* got) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == got[i]) continue;
        return ::testing::AssertionFailure()
               << what << " differs at byte " << i << " (row " << i / fb_stride << ", column "
               << (i % fb_stride) / 4 << "; damage " << dmg_x0 << "," << dmg_y0 << " to " << dmg_x1 << ","
               << dmg_y1 << "): want " << int(want[i]) << ", got " << int(got[i]);
    }
    return ::testing::AssertionSuccess();
}

TEST(CompositeReference, RandomScenesMatchThePaintersAlgorithm) {
    constexpr uint32_t SCENES = 3000;
    for (uint32_t seed = 1; seed <= SCENES; ++seed) {
        Scene scene(seed);
        SCOPED_TRACE("scene " + std::to_string(seed) + ", " + std::to_string(fb_w) + "x" + std::to_string(fb_h) +
                     " stride " + std::to_string(fb_stride) + ", pointer " + std::to_string(ptr_x) + "," +
                     std::to_string(ptr_y) + (dirty ? "" : ", clean"));
        Bytes want_back(back, back + fb_size), want_front(fb, fb + fb_size);
        reference_composite(want_back, want_front);
        composite();
        ASSERT_FALSE(dirty);
        ASSERT_TRUE(same_bytes("back buffer", want_back, back));
        ASSERT_TRUE(same_bytes("framebuffer", want_front, fb));
    }
}

}  // namespace
}  // namespace drapen
