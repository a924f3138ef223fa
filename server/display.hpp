// The screen's pixels: the framebuffer mapping, set up once by open_display,
// and the composition, which is handed what it draws (the damage, the
// surface table and the pointer) and writes it into the framebuffer.
#pragma once

#include <array>
#include <cstdint>

#include "damage.hpp"
#include "surfaces.hpp"

namespace drapen {

inline constexpr uint32_t BG_COLOUR = 0x203040;
inline constexpr uint32_t CURSOR_COLOUR = 0xFFFFFF;
inline constexpr int CURSOR_SIZE = 10;  // side of the pointer triangle, in pixels

// The framebuffer. fb_stride is the row pitch in bytes.
extern uint32_t fb_bpp;
extern uint32_t fb_stride;
extern uint64_t fb_size;
extern unsigned char* fb;  // the device memory; written only by composite, never read

// Maps /dev/fb0, prints the geometry line and sets the screen's size; ends
// the process on any failure.
void open_display();

// Turns the display on where the console blanked it. The console never does
// so itself while the server holds the terminal in graphics mode: a screen
// blanked on another terminal, or before the server started, would stay
// dark.
void unblank_display();

// What one repaint shows: the surfaces in stacking order and the pointer,
// whose hot spot is its top-left pixel.
struct Scene {
    const std::array<Surface, MAX_SURFACES>& surfaces;
    int32_t pointer_x, pointer_y;
};

// Repaints the damage (background, surfaces, pointer) straight into the
// framebuffer, each damaged pixel written once with its final value. The
// damage is left as it was.
void composite(const DamageSet& damage, const Scene& scene);

}  // namespace drapen
