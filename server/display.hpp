// The screen: the framebuffer mapping, the pointer position and the damage,
// a small set of rectangles. Everything here is set once by open_display
// and then touched only from the server loop.
#pragma once

#include <array>
#include <cstdint>

namespace drapen {

inline constexpr uint32_t BG_COLOUR = 0x203040;
inline constexpr uint32_t CURSOR_COLOUR = 0xFFFFFF;
inline constexpr int CURSOR_SIZE = 10;  // side of the pointer triangle, in pixels

// Screen state. fb_stride is the row pitch in bytes.
extern int32_t fb_w;
extern int32_t fb_h;
extern uint32_t fb_bpp;
extern uint32_t fb_stride;
extern uint64_t fb_size;
extern unsigned char* fb;  // the device memory; written only by composite, never read

// The pointer's hot spot; always inside the screen after set-up.
extern int32_t ptr_x;
extern int32_t ptr_y;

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

// Maps /dev/fb0, prints the geometry line and puts the pointer at the
// centre; ends the process on any failure.
void open_display();

// Turns the display on where the console blanked it. The console never does
// so itself while the server holds the terminal in graphics mode: a screen
// blanked on another terminal, or before the server started, would stay
// dark.
void unblank_display();

// Adds a rectangle (left, top, width, height) to the damage, clipped to the
// screen. Empty or off-screen rectangles change nothing. A rectangle that
// overlaps or shares an edge with one already held is merged into it (and
// the result with any further one it meets); when the set is full, the two
// whose merge adds the least area are merged.
void damage_rect(int32_t x, int32_t y, int32_t w, int32_t h);

// Repaints the damage (background, surfaces, pointer) straight into the
// framebuffer, each damaged pixel written once with its final value, and
// clears the damage.
void composite();

}  // namespace drapen
