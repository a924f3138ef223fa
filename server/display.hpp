// The composition: handed the framebuffer once (use_framebuffer) and then,
// at each repaint, what it draws (the damage, the surface table and the
// pointer), it writes the picture into the framebuffer, converted to the
// framebuffer's pixel format and turned as its panel is mounted.
#pragma once

#include <array>
#include <cstdint>

#include "damage.hpp"
#include "framebuffer.hpp"
#include "rotation.hpp"
#include "surfaces.hpp"

namespace drapen {

inline constexpr uint32_t BG_COLOUR = 0x203040;
inline constexpr uint32_t CURSOR_COLOUR = 0xFFFFFF;
inline constexpr int CURSOR_SIZE = 10;  // side of the pointer triangle, in pixels

// The framebuffer written, as use_framebuffer set it. fb_stride is the row
// pitch in bytes.
extern uint32_t fb_bpp;
extern uint32_t fb_stride;
extern uint64_t fb_size;
extern unsigned char* fb;  // the device memory; written only by composite, never read

// Composes into this framebuffer from now on, turned by `rotation`: the
// screen clients see (screen_w x screen_h) is the framebuffer's size, its
// sides swapped when turned by 90 or 270.
void use_framebuffer(const Framebuffer& f, Rotation rotation = Rotation::none);

// What one repaint shows: the surfaces in stacking order and the pointer,
// whose hot spot is its top-left pixel.
struct Scene {
    const std::array<Surface, MAX_SURFACES>& surfaces;
    int32_t pointer_x, pointer_y;
    bool pointer_shown = true;
};

// Repaints the damage (background, surfaces, pointer) straight into the
// framebuffer, each damaged pixel written once with its final value. The
// damage is left as it was.
void composite(const DamageSet& damage, const Scene& scene);

}  // namespace drapen
