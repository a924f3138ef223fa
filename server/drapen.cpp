// drapen: a display server for the Linux framebuffer console.
//
// One process, one thread, one loop. Start-up brings up the display, the
// listening socket and the input devices, takes the virtual terminal beneath
// the screen where there is one (console.cpp), paints the first frame and
// enters the loop; each pass of the loop (loop.cpp) polls, accepts at most one
// client, drains the input devices, serves each ready client once and
// repaints at most once. The server ends after a frame limit, on Escape or
// by a terminating signal, all seen in main below, or through die(); every
// end goes through end_server (end.cpp), which says what differs between
// them.
//
// To understand everything else, start reading main() at the bottom.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clients.hpp"
#include "console.hpp"
#include "damage.hpp"
#include "display.hpp"
#include "end.hpp"
#include "framebuffer.hpp"
#include "input.hpp"
#include "log.hpp"
#include "loop.hpp"
#include "options.hpp"
#include "notify.hpp"
#include "streams.hpp"
#include "wire.hpp"

namespace drapen {
namespace {

constexpr int LISTEN_BACKLOG = 8;

// "--frames N": the last one wins; a "--frames" without a value after it is
// ignored. The value is a signed decimal read up to its first non-digit.
int32_t parse_frames(int argc, char** argv) {
    int32_t frames = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frames") != 0 || i + 1 >= argc) continue;
        long value = std::strtol(argv[++i], nullptr, 10);  // saturates; so does the clamp
        frames = static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
    }
    return frames;
}

// A file of another user at the path, which the server may not remove
// from the shared /tmp (anyone may bind the path while no server runs):
// the refusal names its owner, who or root must remove it.
[[noreturn]] void bind_refused() {
    int error = errno;
    struct stat st {};
    if (::lstat(SOCKET_PATH, &st) == 0 && st.st_uid != ::geteuid()) {
        const passwd* owner = ::getpwuid(st.st_uid);
        fail("bind %s: %s; the file there belongs to user %s (uid %u)\n", SOCKET_PATH, std::strerror(error),
             owner != nullptr ? owner->pw_name : "?", static_cast<unsigned>(st.st_uid));
    }
    errno = error;
    die("bind /tmp/drapen.sock");
}

// The socket is created for the server's own user only: whoever owns the
// topmost surface receives the console's keystrokes.
int open_listener() {
    ::unlink(SOCKET_PATH);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) die("socket");
    sockaddr_un addr = socket_address();
    mode_t old_mask = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (bound != 0) bind_refused();
    claim_socket_path(SOCKET_PATH);
    if (::listen(fd, LISTEN_BACKLOG) != 0) die("listen");
    return fd;
}

// The framebuffer as the composition is to write it, turned by the panel's
// rotation, with absolute devices mapped onto it; a failure ends the server
// before anything of the framebuffer has changed.
void open_screen(const ScreenOptions& o) {
    OpenedFramebuffer opened = open_framebuffer();
    if (opened.failed_call != nullptr) die(opened.failed_call);
    if (opened.refused) end_server(Ending::failed);
    use_framebuffer(opened.fb, o.rotation);
    if (o.rotation != Rotation::none) log_line("turned %d: screen %dx%d\n", degrees(o.rotation), screen_w, screen_h);
    map_absolute_devices(o.calibration, o.rotation);
    if (o.calibration != IDENTITY) {
        const Calibration& m = o.calibration;
        log_line("calibration %g,%g,%g,%g,%g,%g\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    }
    pointer_shown = !o.hide_pointer;
    if (o.hide_pointer) log_line("pointer hidden\n");
}

}  // namespace
}  // namespace drapen

int main(int argc, char** argv) {
    using namespace drapen;
    if (!secure_standard_streams()) return 1;  // before anything else is opened
    if (!enough_descriptors()) return 1;
    open_log();
    int32_t max_frames = parse_frames(argc, argv);
    ParsedOptions screen_options = parse_screen_options(argc, argv);
    if (!screen_options.ok) return 1;  // before anything is opened
    reset_clients();
    open_screen(screen_options.options);
    int listen_fd = open_listener();
    std::array<int, INPUT_DEVICES> devices = open_input_devices();
    // Without an input device the terminal's keyboard is the way to stop.
    take_console(devices[0] >= 0 || devices[1] >= 0);
    if (console_fd() >= 0 && !console_away()) show_framebuffer();
    log_line("listening on %s\n", SOCKET_PATH);
    notify_ready();  // clients may connect from here on, the screen is ours
    centre_pointer();
    damage_whole_screen();
    if (!console_away()) repaint();  // else painted once the terminal is shown
    FrameLimit limit{max_frames};

    Loop loop{listen_fd, devices, console_fd(), open_spare_descriptor()};
    for (;;) {
        PassEnd end = run_pass(loop, POLL_TIMEOUT_MS);
        if (end == PassEnd::quit) end_server(Ending::asked);  // Escape
        if (end == PassEnd::signalled) end_server(Ending::signalled, loop.ending_signal);
        if (end != PassEnd::repainted || !limit.count()) continue;
        log_line("%d frames, exiting as asked\n", limit.frames);
        end_server(Ending::asked);
    }
}
