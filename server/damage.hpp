// The damage set: the parts of the screen that wait to be repainted, a small
// set of rectangles, and the size of the screen they are clipped to. The
// size is the screen as clients see it, set once at start-up.
#pragma once

#include <array>
#include <cstdint>

namespace drapen {

extern int32_t screen_w;
extern int32_t screen_h;

// A rectangle in screen pixels; x1 and y1 are exclusive.
struct DamageBox {
    int32_t x0, y0, x1, y1;
};

// As many separate rectangles as the commits of one busy pass can need: one
// per surface slot.
inline constexpr int MAX_DAMAGE = 32;

// Damage since the last repaint: `count` rectangles, each non-empty, inside
// the screen and disjoint from the others. Every one lies within the
// bounding box of the damage recorded, so the set never repaints more than
// one box around it all would. Empty (count 0) when nothing is to be shown.
struct DamageSet {
    std::array<DamageBox, MAX_DAMAGE> box;
    int count = 0;
};
extern DamageSet damage;

// Adds a rectangle (left, top, width, height) to the damage, clipped to the
// screen. Empty or off-screen rectangles change nothing. A rectangle that
// overlaps or shares an edge with one already held is merged into it (and
// the result with any further one it meets); when the set is full, the two
// whose merge adds the least area are merged.
void damage_rect(int32_t x, int32_t y, int32_t w, int32_t h);

void damage_whole_screen();

// The number of pixels the damage covers.
[[nodiscard]] int64_t damaged_pixels(const DamageSet& set);

}  // namespace drapen
