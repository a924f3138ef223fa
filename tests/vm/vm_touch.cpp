// drapen-vm-touch: a single-touch screen made with uinput, as the kernel
// reports a USB touch panel: absolute X and Y over the range given, a touch
// button and the direct-input property. It taps where it is told.
//
//   drapen-vm-touch MAX_X MAX_Y     creates the device (axes 0..MAX), prints
//                                   "ready NAME", then reads commands from
//                                   standard input, one a line:
//     tap X Y                       finger down at (X, Y) and up again, each
//                                   as one report; prints "tapped X Y"
// The device goes away at the end of the input. Failures go to standard
// error with exit status 1.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* DEVICE_NAME = "drapen test touch screen";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "drapen-vm-touch: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void need(int r, const char* what) {
    if (r != 0) fail(what);
}

void set_axis(int fd, int code, int max) {
    uinput_abs_setup a{};
    a.code = static_cast<__u16>(code);
    a.absinfo.minimum = 0;
    a.absinfo.maximum = max;
    need(::ioctl(fd, UI_ABS_SETUP, &a), "UI_ABS_SETUP");
}

int create(int max_x, int max_y) {
    int fd = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
    if (fd < 0) fail("open /dev/uinput");
    need(::ioctl(fd, UI_SET_EVBIT, EV_KEY), "UI_SET_EVBIT");
    need(::ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH), "UI_SET_KEYBIT");
    need(::ioctl(fd, UI_SET_EVBIT, EV_ABS), "UI_SET_EVBIT");
    need(::ioctl(fd, UI_SET_ABSBIT, ABS_X), "UI_SET_ABSBIT");
    need(::ioctl(fd, UI_SET_ABSBIT, ABS_Y), "UI_SET_ABSBIT");
    need(::ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT), "UI_SET_PROPBIT");
    set_axis(fd, ABS_X, max_x);
    set_axis(fd, ABS_Y, max_y);
    uinput_setup setup{};
    setup.id = {BUS_USB, 0x1d50, 0x7070, 1};
    std::strncpy(setup.name, DEVICE_NAME, sizeof setup.name - 1);
    need(::ioctl(fd, UI_DEV_SETUP, &setup), "UI_DEV_SETUP");
    need(::ioctl(fd, UI_DEV_CREATE), "UI_DEV_CREATE");
    return fd;
}

void emit(int fd, int type, int code, int value) {
    input_event ev{};
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    if (::write(fd, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) fail("write event");
}

// Down with the position in one report, up in the next, as a panel sends
// a tap.
void tap(int fd, int x, int y) {
    emit(fd, EV_ABS, ABS_X, x);
    emit(fd, EV_ABS, ABS_Y, y);
    emit(fd, EV_KEY, BTN_TOUCH, 1);
    emit(fd, EV_SYN, SYN_REPORT, 0);
    emit(fd, EV_KEY, BTN_TOUCH, 0);
    emit(fd, EV_SYN, SYN_REPORT, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: drapen-vm-touch MAX_X MAX_Y\n");
        return 1;
    }
    int fd = create(std::atoi(argv[1]), std::atoi(argv[2]));
    std::printf("ready %s\n", DEVICE_NAME);
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        int x = 0, y = 0;
        if (std::sscanf(line, "tap %d %d", &x, &y) != 2) {
            std::fprintf(stderr, "drapen-vm-touch: unknown command: %s", line);
            continue;
        }
        tap(fd, x, y);
        std::printf("tapped %d %d\n", x, y);
        std::fflush(stdout);
    }
    (void)::ioctl(fd, UI_DEV_DESTROY);
    return 0;
}
