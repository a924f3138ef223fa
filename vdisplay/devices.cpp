// Virtual devices: lets an unchanged program that drives the framebuffer and
// two input event devices run on a machine that has none of them.
//
// "/dev/fb0" opens the regular file named by DRAPEN_VD_FB, and the two
// screen-information ioctls on that descriptor answer with the geometry in
// DRAPEN_VD_GEOMETRY ("width,height,bits_per_pixel,line_length"). Mapping the
// descriptor maps the file, so whoever made the file reads back exactly the
// pixels the program wrote. DRAPEN_VD_FAIL_IOCTL ("FBIOGET_VSCREENINFO" or
// "FBIOGET_FSCREENINFO") makes that request fail with EINVAL.
//
// The pixel layout is the usual one for the depth (0x00RRGGBB for 24 and 32
// bits, RGB565 for 16, none and a palette below) unless DRAPEN_VD_CHANNELS
// gives "red_offset/length,green_offset/length,blue_offset/length".
// DRAPEN_VD_PAN ("xoffset,yoffset,yres_virtual", with ",fixed" where the
// device cannot pan) sets the pan state found at start; FBIOPAN_DISPLAY
// moves it, unless fixed, and appends "x,y" and a newline to the file in
// DRAPEN_VD_PAN_LOG. DRAPEN_VD_FB_ID is the driver's name (fix.id).
//
// "/dev/input/event0" and "/dev/input/event1" open the paths in
// DRAPEN_VD_EVENT0 and DRAPEN_VD_EVENT1, normally FIFOs that a test writes
// 24-byte input_event records into. Once a FIFO has lost its last writer,
// reading it fails with ENODEV, as reading an unplugged evdev device does,
// rather than returning end of file. DRAPEN_VD_ABS0 and DRAPEN_VD_ABS1
// ("x_min,x_max,y_min,y_max") give a device's absolute axis ranges, which
// EVIOCGABS then reports; without, it fails as on a FIFO (ENOTTY).
//
// A device whose variable is unset or empty is missing: opening it fails with
// ENOENT. The virtual display has no virtual terminal beneath it, so that a
// program under test never takes the console of whoever runs the tests:
// "/dev/tty0" is missing and "/dev/tty" fails as without a controlling
// terminal (ENXIO). Every other path, descriptor and request passes through
// untouched.
//
// The layer allocates nothing and takes no locks: a heap counter preloaded
// beside it sees only the program's own allocations. Descriptors are followed
// through open and close only; a dup of a device descriptor is an ordinary
// descriptor.
#undef _FORTIFY_SOURCE  // the fortified open wrappers would clash with ours

#include <array>
#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include "next.hpp"

namespace drapen::vdisplay {
namespace {

enum class Kind : uint8_t { none, fb, event0, event1 };

bool is_event(Kind k) { return k == Kind::event0 || k == Kind::event1; }

// What each open descriptor stands for, indexed by descriptor. Descriptors
// past the table are never devices; the programs under test open a handful.
constexpr int MAX_TRACKED_FD = 4096;
std::array<std::atomic<Kind>, MAX_TRACKED_FD> kinds{};

Kind kind_of(int fd) {
    if (fd < 0 || fd >= MAX_TRACKED_FD) return Kind::none;
    return kinds[static_cast<size_t>(fd)].load(std::memory_order_relaxed);
}

void set_kind(int fd, Kind kind) {
    if (fd >= 0 && fd < MAX_TRACKED_FD) kinds[static_cast<size_t>(fd)].store(kind, std::memory_order_relaxed);
}

// Where an opened path really leads. A device the test left out has no
// target.
struct Route {
    Kind kind;
    const char* target;
};

Route route(const char* path) {
    const char* var = nullptr;
    Kind kind = Kind::none;
    if (std::strcmp(path, "/dev/fb0") == 0) {
        var = "DRAPEN_VD_FB";
        kind = Kind::fb;
    } else if (std::strcmp(path, "/dev/input/event0") == 0) {
        var = "DRAPEN_VD_EVENT0";
        kind = Kind::event0;
    } else if (std::strcmp(path, "/dev/input/event1") == 0) {
        var = "DRAPEN_VD_EVENT1";
        kind = Kind::event1;
    } else {
        return {Kind::none, path};
    }
    const char* target = std::getenv(var);
    return {kind, target && *target ? target : nullptr};
}

// Opens through `open_real(path)`, substituting a device's target.
template <class OpenReal>
int open_routed(const char* path, OpenReal open_real) {
    if (!path) return open_real(path);
    bool tty0 = std::strcmp(path, "/dev/tty0") == 0;
    if (tty0 || std::strcmp(path, "/dev/tty") == 0) {
        errno = tty0 ? ENOENT : ENXIO;
        return -1;
    }
    Route r = route(path);
    if (r.kind == Kind::none) return open_real(path);
    if (!r.target) {
        errno = ENOENT;
        return -1;
    }
    int fd = open_real(r.target);
    if (fd >= 0) set_kind(fd, r.kind);
    return fd;
}

bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

struct Geometry {
    uint32_t width = 640, height = 480, bpp = 32, line_length = 0;
};

// Reads numbers separated by any one character into `fields` in order;
// returns where reading stopped. Fields not given keep their values.
template <class Int, size_t N>
const char* read_numbers(const char* p, const std::array<Int*, N>& fields) {
    for (Int* field : fields) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (end == p) break;
        *field = static_cast<Int>(v);
        p = *end != '\0' ? end + 1 : end;
    }
    return p;
}

// Reads "width,height,bpp,line_length"; missing fields keep their defaults
// and a line length of 0 stays 0, which a test uses to ask for a broken
// device.
Geometry geometry() {
    Geometry g;
    const char* text = std::getenv("DRAPEN_VD_GEOMETRY");
    if (!text) {
        g.line_length = g.width * 4;
        return g;
    }
    read_numbers(text, std::array<uint32_t*, 4>{&g.width, &g.height, &g.bpp, &g.line_length});
    return g;
}

void set_channels(fb_var_screeninfo& var) {
    if (var.bits_per_pixel == 16) {
        var.red = {11, 5, 0};
        var.green = {5, 6, 0};
        var.blue = {0, 5, 0};
    } else if (var.bits_per_pixel >= 24) {  // what a true-colour device reports for 0x00RRGGBB
        var.red = {16, 8, 0};
        var.green = {8, 8, 0};
        var.blue = {0, 8, 0};
    }
    if (const char* text = std::getenv("DRAPEN_VD_CHANNELS"))
        read_numbers(text, std::array<uint32_t*, 6>{&var.red.offset, &var.red.length, &var.green.offset,
                                                   &var.green.length, &var.blue.offset, &var.blue.length});
}

// The pan state: as DRAPEN_VD_PAN gives it until the program pans.
struct Pan {
    uint32_t x = 0, y = 0, yres_virtual = 0;
    bool fixed = false;
};

std::atomic<bool> panned{false};
std::atomic<uint32_t> pan_x{0}, pan_y{0};

Pan pan_state() {
    Pan p;
    if (const char* text = std::getenv("DRAPEN_VD_PAN")) {
        const char* rest = read_numbers(text, std::array<uint32_t*, 3>{&p.x, &p.y, &p.yres_virtual});
        p.fixed = std::strcmp(rest, "fixed") == 0;
    }
    if (panned.load(std::memory_order_relaxed)) {
        p.x = pan_x.load(std::memory_order_relaxed);
        p.y = pan_y.load(std::memory_order_relaxed);
    }
    return p;
}

int answer_pan(const void* arg) {
    Pan p = pan_state();
    fb_var_screeninfo var{};
    std::memcpy(&var, arg, sizeof var);
    Geometry g = geometry();
    if (p.fixed || var.yoffset + g.height > std::max(p.yres_virtual, g.height)) {
        errno = EINVAL;
        return -1;
    }
    pan_x.store(var.xoffset, std::memory_order_relaxed);
    pan_y.store(var.yoffset, std::memory_order_relaxed);
    panned.store(true, std::memory_order_relaxed);
    if (const char* log = std::getenv("DRAPEN_VD_PAN_LOG"); log && *log) {
        static const auto real_open = next_symbol<int (*)(const char*, int, ...)>("open");
        int fd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        std::array<char, 32> line{};
        int n = std::snprintf(line.data(), line.size(), "%u,%u\n", var.xoffset, var.yoffset);
        if (fd >= 0) (void)!::write(fd, line.data(), static_cast<size_t>(n));
        if (fd >= 0) ::close(fd);
    }
    return 0;
}

// EVIOCGABS for the X and Y axes of a device given a range.
int answer_abs(Kind kind, unsigned long request, void* arg) {
    const char* text = std::getenv(kind == Kind::event0 ? "DRAPEN_VD_ABS0" : "DRAPEN_VD_ABS1");
    bool axis_x = request == EVIOCGABS(ABS_X);
    if (!text || !*text || (!axis_x && request != EVIOCGABS(ABS_Y))) {
        errno = ENOTTY;
        return -1;
    }
    std::array<int32_t, 4> range{};
    read_numbers(text, std::array<int32_t*, 4>{&range[0], &range[1], &range[2], &range[3]});
    input_absinfo info{};
    info.minimum = axis_x ? range[0] : range[2];
    info.maximum = axis_x ? range[1] : range[3];
    info.value = info.minimum;
    std::memcpy(arg, &info, sizeof info);
    return 0;
}

bool asked_to_fail(const char* request_name) {
    const char* fail = std::getenv("DRAPEN_VD_FAIL_IOCTL");
    return fail && std::strcmp(fail, request_name) == 0;
}

int answer_vscreeninfo(void* arg) {
    if (asked_to_fail("FBIOGET_VSCREENINFO")) {
        errno = EINVAL;
        return -1;
    }
    Geometry g = geometry();
    fb_var_screeninfo var{};
    var.xres = var.xres_virtual = g.width;
    var.yres = var.yres_virtual = g.height;
    var.bits_per_pixel = g.bpp;
    set_channels(var);
    Pan p = pan_state();
    var.xoffset = p.x;
    var.yoffset = p.y;
    var.yres_virtual = std::max(p.yres_virtual, g.height);
    std::memcpy(arg, &var, sizeof var);
    return 0;
}

int answer_fscreeninfo(void* arg) {
    if (asked_to_fail("FBIOGET_FSCREENINFO")) {
        errno = EINVAL;
        return -1;
    }
    Geometry g = geometry();
    fb_fix_screeninfo fix{};
    const char* id = std::getenv("DRAPEN_VD_FB_ID");
    if (!id || !*id) id = "drapen-virtual";
    std::memcpy(fix.id, id, std::min(std::strlen(id), sizeof fix.id));
    fix.smem_len = g.line_length * std::max(pan_state().yres_virtual, g.height);
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = g.bpp >= 16 ? FB_VISUAL_TRUECOLOR : FB_VISUAL_PSEUDOCOLOR;
    fix.line_length = g.line_length;
    std::memcpy(arg, &fix, sizeof fix);
    return 0;
}

// A FIFO reports end of file where an unplugged device fails the read.
ssize_t as_device_read(int fd, ssize_t got, size_t asked) {
    if (got == 0 && asked > 0 && is_event(kind_of(fd))) {
        errno = ENODEV;
        return -1;
    }
    return got;
}

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);

}  // namespace
}  // namespace drapen::vdisplay

using namespace drapen::vdisplay;

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next_symbol<OpenFn>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_routed(path, [&](const char* p) { return real(p, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    static const auto real = next_symbol<OpenFn>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_routed(path, [&](const char* p) { return real(p, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
    static const auto real = next_symbol<OpenatFn>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_routed(path, [&](const char* p) { return real(dirfd, p, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
    static const auto real = next_symbol<OpenatFn>("openat64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = takes_mode(flags) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return open_routed(path, [&](const char* p) { return real(dirfd, p, flags, mode); });
}

// The checked entries that fortified builds call when the flags are not
// known at compile time.
int __open_2(const char* path, int flags) {
    static const auto real = next_symbol<Open2Fn>("__open_2");
    return open_routed(path, [&](const char* p) { return real(p, flags); });
}

int __open64_2(const char* path, int flags) {
    static const auto real = next_symbol<Open2Fn>("__open64_2");
    return open_routed(path, [&](const char* p) { return real(p, flags); });
}

int __openat_2(int dirfd, const char* path, int flags) {
    static const auto real = next_symbol<Openat2Fn>("__openat_2");
    return open_routed(path, [&](const char* p) { return real(dirfd, p, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags) {
    static const auto real = next_symbol<Openat2Fn>("__openat64_2");
    return open_routed(path, [&](const char* p) { return real(dirfd, p, flags); });
}

// Forgets the descriptor first: its number is free for the next open.
int close(int fd) {
    static const auto real = next_symbol<int (*)(int)>("close");
    set_kind(fd, Kind::none);
    return real(fd);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    static const auto real = next_symbol<int (*)(int, unsigned long, ...)>("ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    Kind kind = kind_of(fd);
    bool screen_info = request == FBIOGET_VSCREENINFO || request == FBIOGET_FSCREENINFO;
    bool ours = (kind == Kind::fb && (screen_info || request == FBIOPAN_DISPLAY)) ||
                (is_event(kind) && _IOC_TYPE(request) == 'E' && _IOC_NR(request) >= 0x40 && _IOC_NR(request) < 0x80);
    if (!ours) return real(fd, request, arg);
    if (!arg) {
        errno = EFAULT;
        return -1;
    }
    if (is_event(kind)) return answer_abs(kind, request, arg);
    if (request == FBIOPAN_DISPLAY) return answer_pan(arg);
    return request == FBIOGET_VSCREENINFO ? answer_vscreeninfo(arg) : answer_fscreeninfo(arg);
}

ssize_t read(int fd, void* buf, size_t n) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t)>("read");
    return as_device_read(fd, real(fd, buf, n), n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
    static const auto real = next_symbol<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
    return as_device_read(fd, real(fd, buf, n, buflen), n);
}

}  // extern "C"
