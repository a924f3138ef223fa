// The screen: the framebuffer mapping, the back buffer, the pointer position
// and the one damage rectangle. Everything here is set once by open_display
// and then touched only from the server loop.
#pragma once

#include <cstdint>

namespace drapen {

inline constexpr uint32_t BG_COLOUR = 0x203040;
inline constexpr uint32_t CURSOR_COLOUR = 0xFFFFFF;
inline constexpr int CURSOR_SIZE = 10;  // side of the pointer triangle, in pixels

// Screen state. fb_stride is the row pitch, in bytes, of both buffers.
extern int32_t fb_w;
extern int32_t fb_h;
extern uint32_t fb_bpp;
extern uint32_t fb_stride;
extern uint64_t fb_size;
extern unsigned char* fb;    // the device memory; written only by copy-out
extern unsigned char* back;  // composition happens here

// The pointer's hot spot; always inside the screen after set-up.
extern int32_t ptr_x;
extern int32_t ptr_y;

// Damage since the last repaint. While dirty, the rectangle is non-empty and
// inside the screen; x1 and y1 are exclusive.
extern bool dirty;
extern int32_t dmg_x0, dmg_y0, dmg_x1, dmg_y1;

// Maps /dev/fb0, allocates the back buffer, prints the geometry line and puts
// the pointer at the centre; ends the process on any failure.
void open_display();

// Adds a rectangle (left, top, width, height) to the damage, clipped to the
// screen. Empty or off-screen rectangles change nothing.
void damage_rect(int32_t x, int32_t y, int32_t w, int32_t h);

// Repaints the damage rectangle (background, surfaces, pointer) in the back
// buffer, copies it to the framebuffer and clears the damage.
void composite();

}  // namespace drapen
