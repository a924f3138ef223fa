// Damage accumulation and composition on an in-memory screen.
#include <gtest/gtest.h>

#include <tuple>

#include "display.hpp"
#include "screen.hpp"

namespace drapen {
namespace {

using testkit::MemoryScreen;
using testkit::UNTOUCHED;

struct Rect {
    int32_t x, y, w, h;
};
struct DamageCase {
    const char* name;
    std::vector<Rect> calls;
    bool dirty;
    int32_t x0, y0, x1, y1;
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, ClipsAndMerges) {
    MemoryScreen screen(320, 240);
    for (const Rect& r : GetParam().calls) damage_rect(r.x, r.y, r.w, r.h);
    ASSERT_EQ(dirty, GetParam().dirty);
    if (!dirty) return;
    EXPECT_EQ(std::tie(dmg_x0, dmg_y0, dmg_x1, dmg_y1),
              std::tie(GetParam().x0, GetParam().y0, GetParam().x1, GetParam().y1));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"clipped_top_left", {{-5, -5, 10, 10}}, true, 0, 0, 5, 5},
        DamageCase{"right_of_screen", {{320, 0, 10, 10}}, false, 0, 0, 0, 0},
        DamageCase{"zero_width", {{0, 0, 0, 10}}, false, 0, 0, 0, 0},
        DamageCase{"negative_height", {{0, 0, 10, -1}}, false, 0, 0, 0, 0},
        DamageCase{"bounding_box", {{0, 0, 10, 10}, {100, 100, 10, 10}}, true, 0, 0, 110, 110},
        DamageCase{"clipped_bottom_right", {{310, 230, 50, 50}}, true, 310, 230, 320, 240},
        // x + w must not wrap round into the screen.
        DamageCase{"no_overflow", {{INT32_MAX - 5, 0, 100, 10}, {-10, INT32_MIN, 20, 20}}, false, 0, 0, 0, 0},
        DamageCase{"huge_covers_screen", {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}, false, 0, 0, 0, 0},
        DamageCase{"whole_screen", {{0, 0, 320, 240}, {5, 5, 1, 1}}, true, 0, 0, 320, 240}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Composite, CleanScreenWritesNothing) {
    MemoryScreen screen(64, 48);
    composite();
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(screen.pixel(x, y), UNTOUCHED);
}

TEST(Composite, NextDamageReplacesTheShownRectangle) {
    MemoryScreen screen(64, 48);
    damage_rect(0, 0, 10, 10);
    composite();
    damage_rect(50, 40, 4, 4);
    EXPECT_EQ(std::tie(dmg_x0, dmg_y0, dmg_x1, dmg_y1), std::make_tuple(50, 40, 54, 44));
}

// Only the damaged rectangle is written, with background, surfaces in slot
// order and the pointer on top.
TEST(Composite, PaintsOnlyTheDamage) {
    MemoryScreen screen(64, 48, 64 * 4 + 12);  // padding behind each row
    screen.put_surface(0, 5, 5, 20, 20, 0x111111);
    screen.put_surface(3, 15, 15, 20, 20, 0x333333);  // higher slot covers
    ptr_x = 30, ptr_y = 30;
    damage_rect(10, 10, 30, 30);  // columns 10..39, rows 10..39
    composite();
    EXPECT_FALSE(dirty);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            uint32_t want = UNTOUCHED;
            if (x >= 10 && x < 40 && y >= 10 && y < 40) {
                want = BG_COLOUR;
                if (x >= 5 && x < 25 && y >= 5 && y < 25) want = 0x111111;
                if (x >= 15 && x < 35 && y >= 15 && y < 35) want = 0x333333;
                if (y >= 30 && y < 40 && x >= 30 && x < 30 + CURSOR_SIZE - (y - 30)) want = CURSOR_COLOUR;
            }
            ASSERT_EQ(screen.pixel(x, y), want) << x << "," << y;
        }
    }
    // Row padding is never written.
    uint32_t pad;
    std::memcpy(&pad, &screen.front[64 * 4], 4);
    EXPECT_EQ(pad, UNTOUCHED);
}

int pointer_pixels(const MemoryScreen& screen) {
    int white = 0;
    for (int32_t y = 0; y < fb_h; ++y)
        for (int32_t x = 0; x < fb_w; ++x) white += screen.pixel(x, y) == CURSOR_COLOUR;
    return white;
}

TEST(Composite, PointerInTheCornerDrawsOnePixel) {
    MemoryScreen screen(64, 48);
    ptr_x = 63, ptr_y = 47;
    damage_rect(0, 0, 64, 48);
    composite();
    EXPECT_EQ(pointer_pixels(screen), 1);
    EXPECT_EQ(screen.pixel(63, 47), CURSOR_COLOUR);
}

TEST(Composite, PointerIsA55PixelTriangle) {
    MemoryScreen screen(64, 48);
    damage_rect(0, 0, 64, 48);
    composite();
    EXPECT_EQ(pointer_pixels(screen), 55);
    EXPECT_EQ(screen.pixel(32 + 9, 24), CURSOR_COLOUR);
    EXPECT_EQ(screen.pixel(32 + 10, 24), BG_COLOUR);
    EXPECT_EQ(screen.pixel(32, 24 + 9), CURSOR_COLOUR);
    EXPECT_EQ(screen.pixel(33, 24 + 9), BG_COLOUR);
}

// Surfaces partly off every edge show only their on-screen part.
TEST(Composite, ClipsSurfacesAtEveryEdge) {
    MemoryScreen screen(64, 48);
    screen.put_surface(0, -20, -20, 40, 40, 0xAA0000);
    screen.put_surface(1, 54, 40, 40, 40, 0x00BB00);
    // Distinct pixels in the first surface show which part is drawn.
    screen.surface_pixels[0][20 * 40 + 20] = 0x123456;
    ptr_x = 30, ptr_y = 30;
    damage_rect(0, 0, 64, 48);
    composite();
    EXPECT_EQ(screen.pixel(0, 0), 0x123456u);
    EXPECT_EQ(screen.pixel(19, 19), 0xAA0000u);
    EXPECT_EQ(screen.pixel(20, 20), BG_COLOUR);
    EXPECT_EQ(screen.pixel(54, 40), 0x00BB00u);
    EXPECT_EQ(screen.pixel(63, 47), 0x00BB00u);
    EXPECT_EQ(screen.pixel(53, 40), BG_COLOUR);
}

TEST(Composite, TopByteOfSurfacePixelsReachesTheScreen) {
    MemoryScreen screen(16, 16);
    screen.put_surface(0, 0, 0, 4, 4, 0xFF102030);
    damage_rect(0, 0, 4, 4);
    composite();
    EXPECT_EQ(screen.pixel(1, 1), 0xFF102030u);
}

}  // namespace
}  // namespace drapen
