// Damage accumulation and composition on an in-memory screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

#include "display.hpp"
#include "input.hpp"
#include "loop.hpp"
#include "screen.hpp"

namespace drapen {
namespace {

using testkit::MemoryScreen;
using testkit::BACKGROUND;
using testkit::UNTOUCHED;

struct Rect {
    int32_t x, y, w, h;
};
struct DamageCase {
    const char* name;
    std::vector<Rect> calls;
    std::vector<DamageBox> want;  // in any order
};

void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

auto as_tuple(const DamageBox& b) { return std::make_tuple(b.x0, b.y0, b.x1, b.y1); }

std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> sorted(std::span<const DamageBox> boxes) {
    std::vector<std::tuple<int32_t, int32_t, int32_t, int32_t>> out;
    for (const DamageBox& b : boxes) out.push_back(as_tuple(b));
    std::sort(out.begin(), out.end());
    return out;
}

std::span<const DamageBox> held() { return {damage.box.data(), static_cast<size_t>(damage.count)}; }

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, ClipsAndMerges) {
    MemoryScreen screen(320, 240);
    for (const Rect& r : GetParam().calls) damage_rect(r.x, r.y, r.w, r.h);
    EXPECT_EQ(sorted(held()), sorted(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Damage,
    ::testing::Values(
        DamageCase{"clipped_top_left", {{-5, -5, 10, 10}}, {{0, 0, 5, 5}}},
        DamageCase{"right_of_screen", {{320, 0, 10, 10}}, {}},
        DamageCase{"zero_width", {{0, 0, 0, 10}}, {}},
        DamageCase{"negative_height", {{0, 0, 10, -1}}, {}},
        DamageCase{"clipped_bottom_right", {{310, 230, 50, 50}}, {{310, 230, 320, 240}}},
        // x + w must not wrap round into the screen.
        DamageCase{"no_overflow", {{INT32_MAX - 5, 0, 100, 10}, {-10, INT32_MIN, 20, 20}}, {}},
        // From INT32_MIN even the widest rectangle ends at -1, off the screen;
        // one that starts nearer covers it all.
        DamageCase{"huge_ends_before_screen", {{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}, {}},
        DamageCase{"huge_covers_screen", {{-1000, -1000, INT32_MAX, INT32_MAX}}, {{0, 0, 320, 240}}},
        // Changes far apart damage only their own areas, not what lies between.
        DamageCase{"far_apart", {{0, 0, 10, 10}, {100, 100, 10, 10}}, {{0, 0, 10, 10}, {100, 100, 110, 110}}},
        DamageCase{"inside_another", {{0, 0, 320, 240}, {5, 5, 1, 1}}, {{0, 0, 320, 240}}},
        // The pointer's old and new squares after a move by (3, 2).
        DamageCase{"overlapping", {{50, 50, 10, 10}, {53, 52, 10, 10}}, {{50, 50, 63, 62}}},
        DamageCase{"shared_edge", {{0, 0, 10, 10}, {10, 0, 10, 10}}, {{0, 0, 20, 10}}},
        DamageCase{"corner_only", {{0, 0, 10, 10}, {10, 10, 10, 10}}, {{0, 0, 10, 10}, {10, 10, 20, 20}}},
        // A box that bridges two grows over both, and the result over a third.
        DamageCase{"chain",
                   {{0, 0, 10, 10}, {20, 0, 10, 10}, {40, 8, 10, 10}, {8, 2, 14, 4}, {29, 9, 12, 1}},
                   {{0, 0, 50, 18}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A full set merges the two boxes whose merge adds least, here the first two
// in the row, and keeps the newcomer far below apart.
TEST(DamageSet, FullSetMergesTheCheapestPair) {
    MemoryScreen screen(320, 240);
    std::vector<DamageBox> want{{0, 0, 11, 1}};
    for (int32_t i = 0; i < MAX_DAMAGE; ++i) {
        damage_rect(i * 10, 0, 1, 1);
        if (i >= 2) want.push_back({i * 10, 0, i * 10 + 1, 1});
    }
    ASSERT_EQ(damage.count, MAX_DAMAGE);
    damage_rect(0, 200, 1, 1);
    want.push_back({0, 200, 1, 201});
    EXPECT_EQ(sorted(held()), sorted(want));
}

// The cheapest pair may hold the box last in the set: merging it takes out
// exactly those two, and every other box stays, so that every pixel
// damaged is repainted (none is lost to the shuffle that takes boxes out).
TEST(DamageSet, FullSetMergingTheLastBoxRepaintsEveryOther) {
    MemoryScreen screen(320, 240);
    ptr_x = 200, ptr_y = 100;  // away from every box
    std::vector<Rect> damaged;
    for (int32_t i = 0; i < MAX_DAMAGE - 1; ++i) damaged.push_back({i * 10, 0, 1, 1});
    damaged.push_back({0, 2, 1, 1});  // one pixel below the first box: the cheapest merge
    damaged.push_back({0, 200, 1, 1});  // the one too many, far from all
    for (const Rect& r : damaged) damage_rect(r.x, r.y, r.w, r.h);
    repaint();
    for (const Rect& r : damaged) EXPECT_EQ(screen.pixel(r.x, r.y), BACKGROUND) << "not repainted: " << r.x << "," << r.y;
}

TEST(Composite, CleanScreenWritesNothing) {
    MemoryScreen screen(64, 48);
    repaint();
    for (int32_t y = 0; y < 48; ++y)
        for (int32_t x = 0; x < 64; ++x) ASSERT_EQ(screen.pixel(x, y), UNTOUCHED);
}

TEST(Composite, NextDamageStartsAfresh) {
    MemoryScreen screen(64, 48);
    damage_rect(0, 0, 10, 10);
    repaint();
    EXPECT_EQ(damage.count, 0);
    damage_rect(5, 5, 10, 10);  // overlaps what was just shown: not merged with it
    EXPECT_EQ(sorted(held()), sorted(std::vector<DamageBox>{{5, 5, 15, 15}}));
}

// Only the damaged rectangle is written, with background, surfaces in slot
// order and the pointer on top.
TEST(Composite, PaintsOnlyTheDamage) {
    MemoryScreen screen(64, 48, 64 * 4 + 12);  // padding behind each row
    screen.put_surface(0, 5, 5, 20, 20, 0x111111);
    screen.put_surface(3, 15, 15, 20, 20, 0x333333);  // higher slot covers
    ptr_x = 30, ptr_y = 30;
    damage_rect(10, 10, 30, 30);  // columns 10..39, rows 10..39
    repaint();
    EXPECT_EQ(damage.count, 0);
    for (int32_t y = 0; y < 48; ++y) {
        for (int32_t x = 0; x < 64; ++x) {
            uint32_t want = UNTOUCHED;
            if (x >= 10 && x < 40 && y >= 10 && y < 40) {
                want = BACKGROUND;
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

// Two commits far apart in one pass, and the pointer's two squares, repaint
// their own areas: the screen between them is not written.
TEST(Composite, SeparateChangesLeaveTheScreenBetweenThemAlone) {
    MemoryScreen screen(64, 48);
    screen.put_surface(0, 2, 2, 8, 8, 0x111111);
    screen.put_surface(1, 50, 36, 8, 8, 0x222222);
    damage_rect(2, 2, 8, 8);
    damage_rect(50, 36, 8, 8);
    damage_rect(ptr_x, ptr_y, CURSOR_SIZE, CURSOR_SIZE);  // the pointer moved by (3, 2)
    ptr_x += 3, ptr_y += 2;
    damage_rect(ptr_x, ptr_y, CURSOR_SIZE, CURSOR_SIZE);
    repaint();
    EXPECT_EQ(screen.pixel(2, 2), 0x111111u);
    EXPECT_EQ(screen.pixel(57, 43), 0x222222u);
    EXPECT_EQ(screen.pixel(ptr_x, ptr_y), CURSOR_COLOUR);
    EXPECT_EQ(screen.pixel(ptr_x - 3, ptr_y - 2), BACKGROUND);  // the old hot spot
    int written = 0;
    for (int32_t y = 0; y < screen_h; ++y)
        for (int32_t x = 0; x < screen_w; ++x) written += screen.pixel(x, y) != UNTOUCHED;
    EXPECT_EQ(written, 8 * 8 + 8 * 8 + 13 * 12);
}

struct Pixel {
    int32_t x, y;
};
struct PointerCase {
    const char* name;
    int32_t x, y;
    int pixels;  // white pixels on the whole screen
    std::vector<Pixel> white, background;
};

void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class Pointer : public ::testing::TestWithParam<PointerCase> {};

// A right triangle with its right angle, the hot spot, at the top left,
// cut by the screen's edges and nothing drawn beyond them.
TEST_P(Pointer, IsATriangleCutAtTheEdges) {
    const PointerCase& c = GetParam();
    MemoryScreen screen(64, 48);
    ptr_x = c.x, ptr_y = c.y;
    damage_rect(0, 0, 64, 48);
    repaint();
    int white = 0;
    for (int32_t y = 0; y < screen_h; ++y)
        for (int32_t x = 0; x < screen_w; ++x) white += screen.pixel(x, y) == CURSOR_COLOUR;
    EXPECT_EQ(white, c.pixels);
    for (const Pixel& p : c.white) EXPECT_EQ(screen.pixel(p.x, p.y), CURSOR_COLOUR) << p.x << "," << p.y;
    for (const Pixel& p : c.background) EXPECT_EQ(screen.pixel(p.x, p.y), BACKGROUND) << p.x << "," << p.y;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pointer,
    ::testing::Values(
        PointerCase{"centre", 32, 24, 55, {{32, 24}, {41, 24}, {32, 33}}, {{42, 24}, {33, 33}, {31, 24}, {32, 34}}},
        PointerCase{"bottom_right_corner", 63, 47, 1, {{63, 47}}, {{62, 47}, {63, 46}}},
        // Four columns left on each of the first rows, then 3, 2, 1.
        PointerCase{"right_edge", 60, 10, 34, {{63, 10}, {60, 19}}, {{59, 10}, {61, 19}}},
        PointerCase{"bottom_edge", 20, 45, 27, {{29, 45}, {27, 47}}, {{28, 47}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Surfaces partly off every edge show only their on-screen part.
TEST(Composite, ClipsSurfacesAtEveryEdge) {
    MemoryScreen screen(64, 48);
    screen.put_surface(0, -20, -20, 40, 40, 0xAA0000);
    screen.put_surface(1, 54, 40, 40, 40, 0x00BB00);
    // Distinct pixels in the first surface show which part is drawn.
    screen.surface_pixels[0][20 * 40 + 20] = 0x123456;
    ptr_x = 30, ptr_y = 30;
    damage_rect(0, 0, 64, 48);
    repaint();
    EXPECT_EQ(screen.pixel(0, 0), 0x123456u);
    EXPECT_EQ(screen.pixel(19, 19), 0xAA0000u);
    EXPECT_EQ(screen.pixel(20, 20), BACKGROUND);
    EXPECT_EQ(screen.pixel(54, 40), 0x00BB00u);
    EXPECT_EQ(screen.pixel(63, 47), 0x00BB00u);
    EXPECT_EQ(screen.pixel(53, 40), BACKGROUND);
}

TEST(Composite, TopByteOfSurfacePixelsReachesTheScreen) {
    MemoryScreen screen(16, 16);
    screen.put_surface(0, 0, 0, 4, 4, 0xFF102030);
    damage_rect(0, 0, 4, 4);
    repaint();
    EXPECT_EQ(screen.pixel(1, 1), 0xFF102030u);
}

// The kernel's emulated framebuffer on a DRM driver copies only rows it
// saw two of written (see framebuffer.cpp): there a repaint within one row
// also writes the pixel below its first, or above it on the last row, with
// the value that pixel shows. Nowhere else is that pixel written.
TEST(Composite, OneRowRepaintOnAPageTrackedFramebufferWritesASecondRow) {
    for (bool tracked : {false, true}) {
        for (int32_t row : {5, 47}) {
            MemoryScreen screen(64, 48);
            use_framebuffer({.pixels = screen.front.data(), .size = screen.front.size(), .stride = 256, .width = 64,
                             .height = 48, .tracks_pages = tracked});
            screen.put_surface(0, 0, 0, 64, 48, 0x123456);
            damage_rect(10, row, 20, 1);
            repaint();
            int32_t second = row == 47 ? 46 : row + 1;
            SCOPED_TRACE(std::string(tracked ? "tracked" : "untracked") + ", row " + std::to_string(row));
            for (int32_t y = 0; y < 48; ++y)
                for (int32_t x = 0; x < 64; ++x) {
                    bool damaged = y == row && x >= 10 && x < 30;
                    bool extra = tracked && y == second && x == 10;
                    ASSERT_EQ(screen.pixel(x, y), damaged || extra ? 0x123456u : UNTOUCHED) << x << "," << y;
                }
        }
    }
}

}  // namespace
}  // namespace drapen
