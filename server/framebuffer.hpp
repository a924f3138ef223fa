// The framebuffer device: opening and mapping /dev/fb0, checking that its
// layout can be driven, putting what it shows back at its origin, and giving
// back at the end what the server changed of its state (the pan offset).
#pragma once

#include <cstdint>

#include "pixel_format.hpp"

namespace drapen {

// A mapped framebuffer as the composition writes it.
struct Framebuffer {
    unsigned char* pixels = nullptr;  // the top-left pixel shown
    uint64_t size = 0;                // bytes from `pixels` on that are shown
    uint32_t stride = 0;              // bytes from one row to the next
    int32_t width = 0, height = 0;    // the device's own, unturned
    PixelFormat format;
    // The kernel's framebuffer emulation on a DRM driver: it copies to the
    // screen only what it saw written, page by page (see framebuffer.cpp).
    bool tracks_pages = false;
};

// The outcome of open_framebuffer. A failed system call is named, with
// errno as it left it; a refused layout has been told on standard error,
// in a line that says what was found and what would do.
struct OpenedFramebuffer {
    Framebuffer fb;
    const char* failed_call = nullptr;
    bool refused = false;
};

// Opens and maps /dev/fb0, prints the geometry line, and sets the pan
// offset back to the origin where it was not (or, where the driver cannot
// pan, draws where the offset shows). Nothing is changed when it fails.
[[nodiscard]] OpenedFramebuffer open_framebuffer();

// Shows the server's picture again: turns the display on where the console
// blanked it (the console never does so itself while the server holds the
// terminal in graphics mode) and pans back to the origin where another
// terminal panned away.
void show_framebuffer();

// Gives back the pan offset found at start. Does nothing before the
// framebuffer is open or when it was not changed.
void restore_framebuffer();

}  // namespace drapen
