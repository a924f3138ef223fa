// drapen: a display server for the Linux framebuffer console.
//
// One process, one thread, one loop. Start-up brings up the display, the
// listening socket and the input devices, paints the first frame and enters
// the loop; each pass of the loop polls, accepts at most one client, drains
// the input devices, serves each ready client once and repaints at most once.
// The server ends after a frame limit, on Escape, or through die().
//
// To understand everything else, start reading main() at the bottom.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "clients.hpp"
#include "display.hpp"
#include "input.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace drapen {
namespace {

constexpr int LISTEN_BACKLOG = 8;
constexpr int POLL_TIMEOUT_MS = 100;
constexpr int MAX_INPUT_PER_PASS = 256;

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
    if (bound != 0) die("bind /tmp/drapen.sock");
    if (::listen(fd, LISTEN_BACKLOG) != 0) die("listen");
    return fd;
}

// The poll set of one pass: the listener, the open devices, then every
// connected client in slot order, each tied to its own entry.
struct PollSet {
    std::array<pollfd, 1 + INPUT_DEVICES + MAX_CLIENTS> entries{};
    int count = 0;
    std::array<int, INPUT_DEVICES> device_entry{};
    std::array<int, MAX_CLIENTS> client_entry{};

    int add(int fd, short events) {
        entries[count] = pollfd{fd, events, 0};
        return count++;
    }
    short revents(int entry) const { return entry < 0 ? short{0} : entries[entry].revents; }
};

PollSet build_poll_set(int listen_fd, const std::array<int, INPUT_DEVICES>& devices) {
    PollSet set;
    set.add(listen_fd, POLLIN);
    for (int d = 0; d < INPUT_DEVICES; ++d) set.device_entry[d] = devices[d] < 0 ? -1 : set.add(devices[d], POLLIN);
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        const Client& c = clients[slot];
        // POLLOUT only while bytes wait, or an idle writable socket would spin the loop.
        short events = static_cast<short>(POLLIN | (c.out_len > 0 ? POLLOUT : 0));
        set.client_entry[slot] = c.fd < 0 ? -1 : set.add(c.fd, events);
    }
    return set;
}

void accept_one(int listen_fd) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) (void)admit_client(fd);
}

[[noreturn]] void end_orderly() {
    ::unlink(SOCKET_PATH);
    std::exit(0);
}

// Up to MAX_INPUT_PER_PASS events. A device that hangs up, reports an error
// or fails for good would make every poll return at once: it is closed and
// left out for the rest of the run, like a device that never opened.
bool drain_device(int& fd, short revents) {
    bool changed = false;
    int result = INPUT_NONE;
    if (revents & POLLIN) {
        for (int n = 0; n < MAX_INPUT_PER_PASS; ++n) {
            result = handle_input(fd);
            if (result == INPUT_QUIT) end_orderly();
            if (result < 0) break;
            changed |= result > 0;
        }
    }
    bool failed = (revents & (POLLERR | POLLNVAL)) != 0;
    bool hung_up = (revents & POLLHUP) != 0 && result == INPUT_NONE;  // nothing left unread
    if (result == INPUT_GONE || failed || hung_up) {
        ::close(fd);
        fd = -1;
    }
    return changed;
}

bool serve_clients(const PollSet& set) {
    bool changed = false;
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        short revents = set.revents(set.client_entry[slot]);
        if (revents & POLLOUT) flush_client(slot);
        if (clients[slot].fd >= 0 && (revents & (POLLIN | POLLHUP))) changed |= serve_client(slot);
    }
    return changed;
}

}  // namespace
}  // namespace drapen

int main(int argc, char** argv) {
    using namespace drapen;
    int32_t max_frames = parse_frames(argc, argv);
    reset_clients();
    open_display();
    int listen_fd = open_listener();
    std::array<int, INPUT_DEVICES> devices = open_input_devices();
    log_line("listening on %s\n", SOCKET_PATH);
    damage_rect(0, 0, fb_w, fb_h);
    composite();
    int32_t frames = 1;

    for (;;) {
        PollSet set = build_poll_set(listen_fd, devices);
        if (::poll(set.entries.data(), static_cast<nfds_t>(set.count), POLL_TIMEOUT_MS) < 0) {
            if (errno == EINTR) continue;  // a signal ends the pass early
            die("poll");
        }
        if (set.revents(0) & POLLIN) accept_one(listen_fd);
        bool changed = false;
        for (int d = 0; d < INPUT_DEVICES; ++d) {
            if (devices[d] >= 0) changed |= drain_device(devices[d], set.revents(set.device_entry[d]));
        }
        changed |= serve_clients(set);
        if (!changed) continue;
        composite();
        ++frames;
        if (max_frames != 0 && frames >= max_frames) {
            log_line("%d frames, exiting as asked\n", frames);
            end_orderly();
        }
    }
}
