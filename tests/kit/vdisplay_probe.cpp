// A stand-in for the server in the virtual display layer's own tests: it
// drives the devices the way the server does and prints what it sees, one
// line per fact, for the test to compare.
//
//   probe fb X Y COLOUR...  open /dev/fb0, ask both ioctls, map the screen
//                           and store each COLOUR (hex) at (X, Y)
//   probe fds               the layer answers only for the framebuffer
//                           descriptor, also once its number is reused
//   probe events            open both input devices, print every record,
//                           and how each one ends once it hangs up
//   probe terminals         open the controlling and the foreground terminal
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/fb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int fail(const char* what) {
    std::printf("%s errno %d\n", what, errno);
    return 1;
}

int probe_fb(int argc, char** argv) {
    int fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail("open /dev/fb0");
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) return fail("FBIOGET_VSCREENINFO");
    if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) return fail("FBIOGET_FSCREENINFO");
    std::printf("var %u %u %u\n", var.xres, var.yres, var.bits_per_pixel);
    std::printf("fix %u %u\n", fix.line_length, fix.smem_len);
    size_t size = size_t{fix.line_length} * var.yres;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return fail("mmap");
    auto* base = static_cast<unsigned char*>(map);
    for (int i = 2; i + 2 < argc; i += 3) {
        unsigned long x = std::strtoul(argv[i], nullptr, 10);
        unsigned long y = std::strtoul(argv[i + 1], nullptr, 10);
        auto colour = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 16));
        std::memcpy(base + y * fix.line_length + x * 4, &colour, 4);
    }
    std::printf("wrote\n");
    return 0;
}

int probe_fds() {
    fb_var_screeninfo var{};
    int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int r = ::ioctl(null_fd, FBIOGET_VSCREENINFO, &var);
    std::printf("other device %d errno %d\n", r, r ? errno : 0);

    int fb = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fb < 0) return fail("open /dev/fb0");
    ::close(fb);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe");
    std::printf("reused %s\n", pipe_fds[0] == fb ? "yes" : "no");
    r = ::ioctl(pipe_fds[0], FBIOGET_VSCREENINFO, &var);
    std::printf("reused descriptor %d errno %d\n", r, r ? errno : 0);

    int queued = -1;
    if (::write(pipe_fds[1], "12345", 5) != 5) return fail("write");
    r = ::ioctl(pipe_fds[0], FIONREAD, &queued);
    std::printf("FIONREAD %d queued %d\n", r, queued);
    return 0;
}

// Event records as the kernel lays them out on a 64-bit host.
struct Record {
    int64_t sec, usec;
    uint16_t type, code;
    int32_t value;
};
static_assert(sizeof(Record) == 24);

// Reads each device until it hangs up, then reports the read that ends it.
int probe_events() {
    pollfd fds[2];
    int open_count = 0;
    for (int d = 0; d < 2; ++d) {
        char path[] = "/dev/input/event0";
        path[sizeof path - 2] = static_cast<char>('0' + d);
        fds[d] = {::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), POLLIN, 0};
        if (fds[d].fd < 0) {
            std::printf("event%d errno %d\n", d, errno);
        } else {
            std::printf("event%d open\n", d);
            ++open_count;
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (open_count > 0) {
        if (::poll(fds, 2, 10000) <= 0) return fail("poll");
        for (int d = 0; d < 2; ++d) {
            short ev = fds[d].revents;
            if (fds[d].fd < 0 || ev == 0) continue;
            Record rec{};
            if (ev & POLLIN) {
                ssize_t n = ::read(fds[d].fd, &rec, sizeof rec);
                if (n == sizeof rec) std::printf("event%d %u %u %d\n", d, rec.type, rec.code, rec.value);
                else std::printf("event%d short read %zd\n", d, n);
            } else if (ev & POLLHUP) {
                ssize_t n = ::read(fds[d].fd, &rec, sizeof rec);
                std::printf("event%d hangup read %zd errno %d\n", d, n, n < 0 ? errno : 0);
                ::close(fds[d].fd);
                fds[d].fd = -1;
                --open_count;
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

int probe_terminals() {
    for (const char* path : {"/dev/tty", "/dev/tty0"}) {
        int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::printf("%s %s errno %d\n", path, fd < 0 ? "fails" : "opens", fd < 0 ? errno : 0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "fb") rc = probe_fb(argc, argv);
    if (mode == "fds") rc = probe_fds();
    if (mode == "events") rc = probe_events();
    if (mode == "terminals") rc = probe_terminals();
    std::fflush(stdout);
    return rc;
}
