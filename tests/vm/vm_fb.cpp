// drapen-vm-fb: the screens scenario's view of /dev/fb0's state, through
// the framebuffer's own ioctls. It never writes a pixel: what a screenshot
// shows is the server's work alone.
//
//   drapen-vm-fb state        prints "WxH virtual VWxVH offset X,Y bpp N
//                             rgb R/L,G/L,B/L" (each channel's offset/length)
//   drapen-vm-fb pan Y        makes the virtual height at least Y more than
//                             the visible one, then pans the display to row
//                             Y, as a program that scrolls or flips pages
//                             leaves it; prints the state after
// Failures go to standard error with exit status 1.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "drapen-vm-fb: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

fb_var_screeninfo read_var(int fd) {
    fb_var_screeninfo var{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) fail("FBIOGET_VSCREENINFO");
    return var;
}

void print_state(int fd) {
    fb_var_screeninfo v = read_var(fd);
    std::printf("%ux%u virtual %ux%u offset %u,%u bpp %u rgb %u/%u,%u/%u,%u/%u\n", v.xres, v.yres,
                v.xres_virtual, v.yres_virtual, v.xoffset, v.yoffset, v.bits_per_pixel, v.red.offset,
                v.red.length, v.green.offset, v.green.length, v.blue.offset, v.blue.length);
}

void pan(int fd, unsigned y) {
    fb_var_screeninfo v = read_var(fd);
    if (v.yres_virtual < v.yres + y) {
        v.yres_virtual = v.yres + y;
        if (::ioctl(fd, FBIOPUT_VSCREENINFO, &v) != 0) fail("FBIOPUT_VSCREENINFO");
        v = read_var(fd);
    }
    v.xoffset = 0;
    v.yoffset = y;
    if (::ioctl(fd, FBIOPAN_DISPLAY, &v) != 0) fail("FBIOPAN_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
    int fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) fail("open /dev/fb0");
    if (argc == 2 && std::strcmp(argv[1], "state") == 0) {
        print_state(fd);
    } else if (argc == 3 && std::strcmp(argv[1], "pan") == 0) {
        pan(fd, static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
        print_state(fd);
    } else {
        std::fprintf(stderr, "usage: drapen-vm-fb state | pan Y\n");
        return 1;
    }
    return 0;
}
