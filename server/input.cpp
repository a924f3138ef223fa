// Input devices and the pointer; see input.hpp.
//
// Events are read whole, one 24-byte record per read. Motion moves the
// pointer, clamped to the screen; every key, button and motion event but the
// Escape press goes to the owner of the surface in the highest slot in use,
// with the device's own value and the pointer's screen position.
//
// Relative motion moves the pointer on the screen as clients see it. An
// absolute axis (ABS_X, ABS_Y: a tablet's, or a touch screen's single-touch
// axes) is mapped from the range its device reports (pointer_map.hpp); a
// device that reports none, such as the virtual display's, gives values
// that are taken as screen pixels.
#include "input.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "clients.hpp"
#include "console.hpp"
#include "damage.hpp"
#include "display.hpp"  // CURSOR_SIZE
#include "surfaces.hpp"
#include "wire.hpp"

namespace drapen {

static_assert(sizeof(input_event) == 24, "event records are 24 bytes on this target");

int32_t ptr_x = 0;
int32_t ptr_y = 0;
bool pointer_shown = true;

namespace {

// An open device's absolute axes: their ranges and the values last read,
// since one axis's event alone moves the pointer to a point of both.
struct AbsoluteAxes {
    int fd = -1;
    AxisRange x, y;
    int32_t value_x = 0, value_y = 0;
};

std::array<AbsoluteAxes, INPUT_DEVICES> axes{};
PointerMap pointer_map;

AbsoluteAxes* ranged_axes(int fd) {
    for (AbsoluteAxes& a : axes)
        if (a.fd == fd && fd >= 0 && a.x.known && a.y.known) return &a;
    return nullptr;
}

AxisRange axis_range(int fd, int code, int32_t& value) {
    input_absinfo info{};
    if (::ioctl(fd, EVIOCGABS(code), &info) != 0 || info.maximum <= info.minimum) return {};
    value = info.value;
    return {info.minimum, info.maximum, true};
}

int32_t clamp_to(int64_t v, int32_t limit) {
    // Negative first, then the far edge: a sum outside 32 bits clamps too.
    return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), int64_t{limit} - 1));
}

// An absolute event of a device with ranges: both axes mapped together,
// since on a turned panel either may move the pointer along both.
void move_to_mapped(AbsoluteAxes& a, const input_event& ev) {
    (ev.code == ABS_X ? a.value_x : a.value_y) = ev.value;
    ScreenPoint p = map_absolute(pointer_map, a.x, a.y, a.value_x, a.value_y);
    ptr_x = p.x;
    ptr_y = p.y;
}

int move_pointer(int fd, const input_event& ev) {
    if (ev.code != REL_X && ev.code != REL_Y) return INPUT_HANDLED;  // same codes for ABS_X/ABS_Y
    int32_t old_x = ptr_x;
    int32_t old_y = ptr_y;
    AbsoluteAxes* mapped = ev.type == EV_ABS ? ranged_axes(fd) : nullptr;
    if (mapped != nullptr) {
        move_to_mapped(*mapped, ev);
    } else {
        int64_t base = ev.type == EV_REL ? (ev.code == REL_X ? old_x : old_y) : 0;
        int64_t v = base + ev.value;
        if (ev.code == REL_X) ptr_x = clamp_to(v, screen_w);
        else ptr_y = clamp_to(v, screen_h);
    }
    // Both squares, even when nothing moved.
    damage_rect(old_x, old_y, CURSOR_SIZE, CURSOR_SIZE);
    damage_rect(ptr_x, ptr_y, CURSOR_SIZE, CURSOR_SIZE);
    return INPUT_MOVED;
}

int topmost_surface() {
    for (int i = MAX_SURFACES - 1; i >= 0; --i) {
        if (surfaces[i].in_use) return i;
    }
    return -1;
}

// An event that the owner's queue has no room for is lost for that client
// alone; the client stays.
void forward(const input_event& ev) {
    if (ev.type != EV_KEY && ev.type != EV_REL && ev.type != EV_ABS) return;
    int top = topmost_surface();
    if (top < 0) return;
    const Surface& s = surfaces[top];
    MsgInputEvent m{{MSG_INPUT_EVENT, sizeof m, 0, s.id}, ev.type, ev.code, ev.value, ptr_x, ptr_y};
    (void)send_event(s.owner, &m, sizeof m);
}

}  // namespace

void centre_pointer() {
    ptr_x = screen_w / 2;
    ptr_y = screen_h / 2;
}

void map_absolute_devices(const Calibration& calibration, Rotation rotation) {
    pointer_map = {calibration, rotation, screen_w, screen_h};
}

std::array<int, INPUT_DEVICES> open_input_devices() {
    constexpr const char* paths[INPUT_DEVICES] = {"/dev/input/event0", "/dev/input/event1"};
    std::array<int, INPUT_DEVICES> fds{};
    for (int i = 0; i < INPUT_DEVICES; ++i) {
        fds[i] = ::open(paths[i], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        AbsoluteAxes& a = axes[static_cast<size_t>(i)];
        a = {};
        if (fds[i] < 0) continue;
        a.fd = fds[i];
        a.x = axis_range(fds[i], ABS_X, a.value_x);
        a.y = axis_range(fds[i], ABS_Y, a.value_y);
    }
    return fds;
}

int handle_input(int fd) {
    input_event ev{};
    ssize_t r = ::read(fd, &ev, sizeof ev);
    if (r != static_cast<ssize_t>(sizeof ev)) {
        // An unplugged device fails every read with ENODEV (a pipe standing
        // in for one reads as ended) and stays readable: give it up.
        bool gone = r == 0 || (r < 0 && errno == ENODEV);
        return gone ? INPUT_GONE : INPUT_NONE;
    }
    if (ev.type == EV_KEY) console_key(ev.code, ev.value);
    // Typed into the terminal that is shown instead; no client's business.
    if (console_away()) return INPUT_HANDLED;
    int result = INPUT_HANDLED;
    if (ev.type == EV_REL || ev.type == EV_ABS) result = move_pointer(fd, ev);
    else if (ev.type == EV_KEY && ev.code == KEY_ESC && ev.value == 1) return INPUT_QUIT;
    forward(ev);
    return result;
}

}  // namespace drapen
