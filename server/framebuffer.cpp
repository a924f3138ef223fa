// The framebuffer device; see framebuffer.hpp.
//
// DRM drivers (bochs, virtio-gpu, cirrus, ...) give the kernel's emulation of
// a framebuffer, whose mapping is plain memory that a kernel worker copies to
// the real screen. It learns what to copy from page faults: every page is
// write-protected after each copy, the first write to it is noted, and some
// 50 ms later the worker turns the lowest and highest page noted into a
// rectangle of rows. When those pages lie within one row and end exactly at
// the end of a row (a line of 4096 bytes, each page one row, or the last
// page of a wider one, or the last page cut off at the end of the screen),
// the rectangle it makes is empty and nothing is copied: a repaint of one
// row is lost. A repaint that writes two rows always yields whole rows. The
// composition makes sure of that on such a framebuffer (tracks_pages).
#include "framebuffer.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include "log.hpp"

namespace drapen {
namespace {

int fb_fd = -1;
fb_var_screeninfo found_var{};  // as found at start
bool panned_back = false;       // the offset was changed and is to be given back

bool refuse(const char* fmt, uint32_t a, uint32_t b) {
    std::fprintf(stderr, fmt, a, b);
    return false;
}

// True when the layout can be driven; else says why on standard error.
bool layout_ok(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, const FormatCheck& format) {
    if (!format.ok) {
        std::fprintf(stderr, "drapen: cannot drive a framebuffer of %s: %s\n", format.found.data(), FORMAT_ADVICE);
        return false;
    }
    // Screen positions are signed 32-bit numbers: a side they cannot reach
    // would leave the server drawing nothing and telling clients nonsense.
    if (var.xres > INT32_MAX || var.yres > INT32_MAX) return refuse("drapen: screen %ux%u too large\n", var.xres, var.yres);
    // The device must hold a whole row of pixels in each line, or the last
    // damaged row would run past the end of the mapping. A zero line length
    // maps nothing and is refused by the mapping itself.
    if (fix.line_length != 0 && uint64_t{var.xres} * format.format.bytes > fix.line_length)
        return refuse("drapen: line length %u too short for %u pixels\n", fix.line_length, var.xres);
    return true;
}

bool pan_to(uint32_t x, uint32_t y) {
    fb_var_screeninfo var = found_var;
    var.xoffset = x;
    var.yoffset = y;
    return ::ioctl(fb_fd, FBIOPAN_DISPLAY, &var) == 0;
}

// The emulation names itself after the DRM driver: "virtio_gpudrmfb".
bool emulated_on_drm(const fb_fix_screeninfo& fix) {
    char id[sizeof fix.id + 1] = {};
    std::memcpy(id, fix.id, sizeof fix.id);
    size_t n = std::strlen(id);
    return n >= 5 && std::strcmp(id + n - 5, "drmfb") == 0;
}

// Panned away from the origin, the device shows rows the server would not
// draw: pan back, or where that fails draw at the offset. Returns the
// offset of the first pixel shown, in bytes.
uint64_t settle_offset(const fb_var_screeninfo& var, uint64_t at_offset) {
    if (var.xoffset == 0 && var.yoffset == 0) return 0;
    if (pan_to(0, 0)) {
        panned_back = true;
        log_line("framebuffer panned to %u,%u; set back to 0,0\n", var.xoffset, var.yoffset);
        return 0;
    }
    log_line("framebuffer panned to %u,%u; drawing there\n", var.xoffset, var.yoffset);
    return at_offset;
}

}  // namespace

OpenedFramebuffer open_framebuffer() {
    int fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) return {.fb = {}, .failed_call = "open /dev/fb0"};
    fb_var_screeninfo var{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) return {.fb = {}, .failed_call = "FBIOGET_VSCREENINFO"};
    fb_fix_screeninfo fix{};
    if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return {.fb = {}, .failed_call = "FBIOGET_FSCREENINFO"};
    FormatCheck format = check_format(var, fix);
    if (!layout_ok(var, fix, format)) return {.fb = {}, .failed_call = nullptr, .refused = true};
    // Mapped as far as the pan offset reaches before anything is changed,
    // so that nothing fails once the offset is.
    uint64_t at_offset = uint64_t{var.yoffset} * fix.line_length + uint64_t{var.xoffset} * format.format.bytes;
    uint64_t shown = uint64_t{fix.line_length} * var.yres;
    void* map = ::mmap(nullptr, at_offset + shown, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return {.fb = {}, .failed_call = "mmap /dev/fb0"};
    fb_fd = fd;  // the descriptor stays open, like the mapping, for the life of the process
    found_var = var;
    if (format.format == XRGB8888)
        log_line("%ux%u, %u bpp, stride %u\n", var.xres, var.yres, var.bits_per_pixel, fix.line_length);
    else
        log_line("%ux%u, %u bpp %s, stride %u\n", var.xres, var.yres, var.bits_per_pixel, format.name.data(),
                 fix.line_length);
    uint64_t first = settle_offset(var, at_offset);
    Framebuffer fb{.pixels = static_cast<unsigned char*>(map) + first, .size = shown, .stride = fix.line_length,
                   .width = static_cast<int32_t>(var.xres), .height = static_cast<int32_t>(var.yres),
                   .format = format.format, .tracks_pages = emulated_on_drm(fix)};
    return {.fb = fb};
}

void show_framebuffer() {
    (void)::ioctl(fb_fd, FBIOBLANK, FB_BLANK_UNBLANK);
    if (panned_back) (void)pan_to(0, 0);
}

void restore_framebuffer() {
    if (panned_back) (void)pan_to(found_var.xoffset, found_var.yoffset);
}

}  // namespace drapen
