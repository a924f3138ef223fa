// The screen: framebuffer set-up, damage accumulation and composition.
//
// Composition works only inside the damage rectangle and only in the back
// buffer; the framebuffer is never read, and written once per damaged row by
// the copy-out. Every write is clipped to the rectangle, which is clipped to
// the screen, so nothing outside the visible part of either buffer is touched.
#include "display.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "log.hpp"
#include "surfaces.hpp"

namespace drapen {

int32_t fb_w = 0;
int32_t fb_h = 0;
uint32_t fb_bpp = 0;
uint32_t fb_stride = 0;
uint64_t fb_size = 0;
unsigned char* fb = nullptr;
unsigned char* back = nullptr;
int32_t ptr_x = 0;
int32_t ptr_y = 0;
bool dirty = false;
int32_t dmg_x0 = 0, dmg_y0 = 0, dmg_x1 = 0, dmg_y1 = 0;

namespace {

// The device must hold a whole row of 32-bit pixels in each line, or the
// last damaged row would run past the end of both buffers.
void check_geometry(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    if (var.bits_per_pixel != 32) {
        std::fprintf(stderr, "drapen: need 32bpp, got %u\n", var.bits_per_pixel);
        std::exit(1);
    }
    // A zero line length maps nothing and is refused by the mapping itself.
    if (fix.line_length != 0 && uint64_t{var.xres} * 4 > fix.line_length) {
        std::fprintf(stderr, "drapen: line length %u too short for %u pixels\n",
                     fix.line_length, var.xres);
        std::exit(1);
    }
}

unsigned char* at(unsigned char* base, int32_t x, int32_t y) {
    return base + static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * 4;
}

void fill_span(unsigned char* dst, uint32_t colour, int32_t count) {
    for (int32_t i = 0; i < count; ++i) std::memcpy(dst + 4 * static_cast<size_t>(i), &colour, 4);
}

void paint_background() {
    for (int32_t y = dmg_y0; y < dmg_y1; ++y) fill_span(at(back, dmg_x0, y), BG_COLOUR, dmg_x1 - dmg_x0);
}

// Copies the part of one surface that lies inside the damage, row by row.
void paint_surface(const Surface& s) {
    int64_t left = std::max<int64_t>(s.x, dmg_x0);
    int64_t right = std::min<int64_t>(int64_t{s.x} + s.width, dmg_x1);
    int64_t top = std::max<int64_t>(s.y, dmg_y0);
    int64_t bottom = std::min<int64_t>(int64_t{s.y} + s.height, dmg_y1);
    if (left >= right || top >= bottom) return;
    auto bytes = static_cast<size_t>(right - left) * 4;
    for (int64_t y = top; y < bottom; ++y) {
        const unsigned char* src = s.pixels + static_cast<size_t>(y - s.y) * s.stride +
                                   static_cast<size_t>(left - s.x) * 4;
        std::memcpy(at(back, static_cast<int32_t>(left), static_cast<int32_t>(y)), src, bytes);
    }
}

void paint_surfaces() {
    for (const Surface& s : surfaces) {
        if (s.in_use && s.pixels != nullptr && s.width != 0 && s.height != 0) paint_surface(s);
    }
}

// A right triangle with its right angle, the hot spot, at the top left:
// CURSOR_SIZE pixels on the first row, one on the last.
void paint_pointer() {
    for (int32_t i = 0; i < CURSOR_SIZE; ++i) {
        int32_t y = ptr_y + i;
        if (y < dmg_y0 || y >= dmg_y1) continue;
        int32_t left = std::max(ptr_x, dmg_x0);
        int32_t right = std::min(ptr_x + CURSOR_SIZE - i, dmg_x1);
        if (left < right) fill_span(at(back, left, y), CURSOR_COLOUR, right - left);
    }
}

void copy_out() {
    auto bytes = static_cast<size_t>(dmg_x1 - dmg_x0) * 4;
    for (int32_t y = dmg_y0; y < dmg_y1; ++y) std::memcpy(at(fb, dmg_x0, y), at(back, dmg_x0, y), bytes);
}

}  // namespace

void open_display() {
    int fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open /dev/fb0");
    fb_var_screeninfo var{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) die("FBIOGET_VSCREENINFO");
    fb_fix_screeninfo fix{};
    if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) die("FBIOGET_FSCREENINFO");
    check_geometry(var, fix);
    fb_w = static_cast<int32_t>(var.xres);
    fb_h = static_cast<int32_t>(var.yres);
    fb_bpp = var.bits_per_pixel;
    fb_stride = fix.line_length;
    fb_size = uint64_t{fix.line_length} * var.yres;
    // The descriptor stays open, like the mapping, for the life of the process.
    void* map = ::mmap(nullptr, fb_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die("mmap /dev/fb0");
    fb = static_cast<unsigned char*>(map);
    back = static_cast<unsigned char*>(std::malloc(fb_size));
    if (back == nullptr) die("malloc back buffer");
    log_line("%ux%u, %u bpp, stride %u\n", var.xres, var.yres, fb_bpp, fb_stride);
    ptr_x = fb_w / 2;
    ptr_y = fb_h / 2;
}

void damage_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Sums in 64 bits: a surface far off screen must not wrap onto it.
    int32_t left = std::max(x, 0);
    int32_t top = std::max(y, 0);
    auto right = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + w, fb_w));
    auto bottom = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + h, fb_h));
    if (left >= right || top >= bottom) return;
    if (!dirty) {
        dmg_x0 = left, dmg_y0 = top, dmg_x1 = right, dmg_y1 = bottom;
        dirty = true;
        return;
    }
    dmg_x0 = std::min(dmg_x0, left);
    dmg_y0 = std::min(dmg_y0, top);
    dmg_x1 = std::max(dmg_x1, right);
    dmg_y1 = std::max(dmg_y1, bottom);
}

void composite() {
    if (!dirty) return;
    paint_background();
    paint_surfaces();
    paint_pointer();
    copy_out();
    dirty = false;
}

}  // namespace drapen
