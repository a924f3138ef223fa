// Composition against the plain painter's algorithm: on many random scenes,
// each given several random sequences of damage, the server's composite
// must leave the framebuffer byte for byte as painting background, every
// surface in slot order and then the pointer would inside the damage, and
// touch nothing else. The reference below is written pixel by pixel, as
// simply as possible, so that it is obviously right. The damage set itself
// is held to its promises on the way: disjoint boxes inside the screen that
// cover everything damaged and reach nowhere beyond its bounding box.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "display.hpp"
#include "input.hpp"
#include "loop.hpp"
#include "reference_screen.hpp"
#include "screen.hpp"
#include "surfaces.hpp"

namespace drapen {
namespace {

using Bytes = std::vector<unsigned char>;

bool inside(const DamageBox& b, int64_t x, int64_t y) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; }

bool in_damage(int64_t x, int64_t y) {
    for (int i = 0; i < damage.count; ++i)
        if (inside(damage.box[i], x, y)) return true;
    return false;
}

// A framebuffer layout and the way its panel is turned.
struct Output {
    PixelFormat format;
    Rotation rotation;
    int32_t device_w, device_h;  // the framebuffer's own size
};

// 0x00RRGGBB as the device stores it: each channel's top bits where the
// format puts them. In the clients' own layout a pixel is copied whole,
// its unused top byte with it.
uint32_t device_value(uint32_t rgb, const PixelFormat& f) {
    if (f == XRGB8888) return rgb;
    auto put = [](uint32_t c8, Channel c) { return (c8 >> (8 - c.length)) << c.offset; };
    return put((rgb >> 16) & 0xFF, f.red) | put((rgb >> 8) & 0xFF, f.green) | put(rgb & 0xFF, f.blue);
}

// The framebuffer pixel showing screen pixel (x, y): turning the panel by
// 90 clockwise puts the framebuffer's top row on the right-hand side.
std::pair<int64_t, int64_t> device_position(const Output& o, int64_t x, int64_t y) {
    switch (o.rotation) {
        case Rotation::right: return {y, o.device_h - 1 - x};
        case Rotation::upside_down: return {o.device_w - 1 - x, o.device_h - 1 - y};
        case Rotation::left: return {o.device_w - 1 - y, x};
        default: return {x, y};
    }
}

// What composite must leave in a copy of the framebuffer: the reference
// picture inside the damage, the old bytes everywhere else.
void reference_composite(Bytes& front_copy, const Output& o) {
    std::vector<uint32_t> picture(size_t(screen_w) * size_t(screen_h));
    testkit::paint_reference(picture, screen_w, screen_h, surfaces, ptr_x, ptr_y);
    for (int32_t y = 0; y < screen_h; ++y) {
        for (int32_t x = 0; x < screen_w; ++x) {
            if (!in_damage(x, y)) continue;
            auto [dx, dy] = device_position(o, x, y);
            uint32_t v = device_value(picture[size_t(y) * screen_w + x], o.format);
            for (uint32_t b = 0; b < o.format.bytes; ++b)
                front_copy[size_t(dy) * fb_stride + size_t(dx) * o.format.bytes + b] =
                    static_cast<unsigned char>(v >> (8 * b));
        }
    }
}

constexpr PixelFormat BGR888{3, {0, 8}, {8, 8}, {16, 8}};
constexpr PixelFormat XBGR8888{4, {0, 8}, {8, 8}, {16, 8}};
constexpr PixelFormat XRGB1555{2, {10, 5}, {5, 5}, {0, 5}};

// One random scene: the screen, its surfaces with their own pixel memory,
// the pointer and the damage.
class Scene {
public:
    explicit Scene(uint32_t seed) : rng_(seed) {
        // Some screens wide enough for the long runs that are written
        // with streaming stores.
        bool wide = pick(0, 7) == 0;
        int32_t fw = wide ? pick(256, 700) : pick(1, 72), fh = wide ? pick(1, 20) : pick(1, 54);
        // Mostly the clients' own layout unturned; else any of the others.
        static constexpr PixelFormat formats[] = {RGB565, RGB888, BGR888, XBGR8888, XRGB1555};
        PixelFormat format = pick(0, 2) == 0 ? formats[pick(0, 4)] : XRGB8888;
        auto rotation = pick(0, 2) == 0 ? static_cast<Rotation>(pick(1, 3)) : Rotation::none;
        output_ = {format, rotation, fw, fh};
        // Padding behind each row, also by amounts that leave rows unaligned.
        static constexpr uint32_t pads[] = {0, 0, 4, 12, 1, 3, 6};
        uint32_t stride = static_cast<uint32_t>(fw) * format.bytes + pads[pick(0, 6)];
        screen_.emplace(fw, fh, stride, format, rotation);
        int32_t w = screen_w, h = screen_h;
        randomise(screen_->front);
        pixels_.resize(MAX_SURFACES);
        bool stacked = pick(0, 5) == 0;  // every slot full screen, or more
        for (int slot = 0; slot < MAX_SURFACES; ++slot) {
            if (stacked) add_surface(slot, pick(-2, 0), pick(-2, 0), w + pick(0, 2), h + pick(0, 2));
            else if (pick(0, 2) == 0) add_surface(slot, pick(-w, w), pick(-h, h), pick(1, w), pick(1, h));
        }
        spoil_some();
    }

    // A random sequence of damage, from none to more than the set holds:
    // the pointer's squares, surfaces' areas and arbitrary rectangles, many
    // of them partly or wholly off the screen. Returns what was asked for,
    // clipped to the screen.
    std::vector<DamageBox> damage_some() {
        place_pointer(screen_w, screen_h);
        std::vector<DamageBox> asked;
        int n = pick(0, 5) == 0 ? pick(MAX_DAMAGE - 4, MAX_DAMAGE + 12) : pick(0, 6);
        for (; n > 0; --n) {
            int32_t x, y, w, h;
            switch (pick(0, 3)) {
                case 0: x = ptr_x - pick(0, 4), y = ptr_y - pick(0, 4), w = h = CURSOR_SIZE; break;
                case 1: {
                    const Surface& s = surfaces[static_cast<size_t>(pick(0, MAX_SURFACES - 1))];
                    x = s.x, y = s.y, w = static_cast<int32_t>(s.width), h = static_cast<int32_t>(s.height);
                    break;
                }
                case 2: x = pick(-2, screen_w), y = pick(-2, screen_h), w = pick(1, 3), h = pick(1, 3); break;
                default: x = pick(-screen_w, screen_w), y = pick(-screen_h, screen_h), w = pick(-2, 2 * screen_w), h = pick(-2, 2 * screen_h);
            }
            damage_rect(x, y, w, h);
            int64_t x0 = std::max(x, 0), y0 = std::max(y, 0);
            int64_t x1 = std::min<int64_t>(int64_t{x} + w, screen_w), y1 = std::min<int64_t>(int64_t{y} + h, screen_h);
            if (x0 < x1 && y0 < y1)
                asked.push_back({int32_t(x0), int32_t(y0), int32_t(x1), int32_t(y1)});
        }
        return asked;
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
    // where a careless x + width wraps round onto the screen. (A slot in use
    // always has its segment and a size: the composition asserts it.)
    void spoil_some() {
        for (Surface& s : surfaces) {
            if (!s.in_use || pick(0, 9) != 0) continue;
            switch (pick(0, 2)) {
                case 0: s.in_use = 0; break;
                case 1: s.x = pick(0, 1) ? INT32_MAX - pick(0, 3) : INT32_MIN; break;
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

public:
    [[nodiscard]] const Output& output() const { return output_; }

private:
    std::mt19937 rng_;
    Output output_{};
    std::optional<testkit::MemoryScreen> screen_;
    std::vector<Bytes> pixels_;
};

// Where two copies of a buffer first differ, as a pixel position.
::testing::AssertionResult same_bytes(const Bytes& want, const unsigned char* got) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == got[i]) continue;
        return ::testing::AssertionFailure() << "framebuffer differs at byte " << i << " (row " << i / fb_stride
                                             << ", column " << (i % fb_stride) / 4 << "): want " << int(want[i])
                                             << ", got " << int(got[i]);
    }
    return ::testing::AssertionSuccess();
}

std::string describe_damage() {
    std::string text = std::to_string(damage.count) + " boxes:";
    for (int i = 0; i < damage.count; ++i) {
        const DamageBox& b = damage.box[i];
        text += " " + std::to_string(b.x0) + "," + std::to_string(b.y0) + "-" + std::to_string(b.x1) + "," +
                std::to_string(b.y1);
    }
    return text;
}

bool overlap(const DamageBox& a, const DamageBox& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Boxes non-empty, inside the screen and disjoint; every pixel asked for
// covered; nothing outside the bounding box of what was asked.
::testing::AssertionResult damage_keeps_its_promises(const std::vector<DamageBox>& asked) {
    if (damage.count < 0 || damage.count > MAX_DAMAGE) return ::testing::AssertionFailure() << "count " << damage.count;
    if (asked.empty() != (damage.count == 0)) return ::testing::AssertionFailure() << "damage held for nothing asked";
    DamageBox bound{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
    for (const DamageBox& a : asked)
        bound = {std::min(bound.x0, a.x0), std::min(bound.y0, a.y0), std::max(bound.x1, a.x1),
                 std::max(bound.y1, a.y1)};
    for (int i = 0; i < damage.count; ++i) {
        const DamageBox& b = damage.box[i];
        if (b.x0 < bound.x0 || b.y0 < bound.y0 || b.x1 > bound.x1 || b.y1 > bound.y1 || b.x0 >= b.x1 || b.y0 >= b.y1)
            return ::testing::AssertionFailure() << "box " << i << " empty or beyond the bounding box";
        for (int j = i + 1; j < damage.count; ++j)
            if (overlap(b, damage.box[j]))
                return ::testing::AssertionFailure() << "boxes " << i << " and " << j << " overlap";
    }
    for (const DamageBox& a : asked)
        for (int32_t y = a.y0; y < a.y1; ++y)
            for (int32_t x = a.x0; x < a.x1; ++x)
                if (!in_damage(x, y)) return ::testing::AssertionFailure() << "pixel " << x << "," << y << " lost";
    return ::testing::AssertionSuccess();
}

TEST(CompositeReference, RandomScenesMatchThePaintersAlgorithm) {
    constexpr uint32_t SCENES = 2000, ROUNDS = 3;
    for (uint32_t seed = 1; seed <= SCENES; ++seed) {
        Scene scene(seed);
        for (uint32_t round = 0; round < ROUNDS; ++round) {
            std::vector<DamageBox> asked = scene.damage_some();
            SCOPED_TRACE("scene " + std::to_string(seed) + " round " + std::to_string(round) + ", " +
                         std::to_string(screen_w) + "x" + std::to_string(screen_h) + " stride " + std::to_string(fb_stride) +
                         ", " + std::to_string(scene.output().format.bytes) + " bytes a pixel, turned " +
                         std::to_string(degrees(scene.output().rotation)) +
                         ", pointer " + std::to_string(ptr_x) + "," + std::to_string(ptr_y) + ", " +
                         describe_damage());
            ASSERT_TRUE(damage_keeps_its_promises(asked));
            Bytes want(fb, fb + fb_size);
            reference_composite(want, scene.output());
            repaint();
            ASSERT_EQ(damage.count, 0);
            ASSERT_TRUE(same_bytes(want, fb));
        }
    }
}

}  // namespace
}  // namespace drapen
