// One pass of the server loop; see loop.hpp.
#include "loop.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <fcntl.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients.hpp"
#include "console.hpp"
#include "damage.hpp"
#include "display.hpp"
#include "end.hpp"
#include "framebuffer.hpp"
#include "input.hpp"
#include "log.hpp"
#include "surfaces.hpp"

namespace drapen {
namespace {

// The poll set of one pass: the listener, the terminal's signals, the log
// while lines wait, the open devices, then every connected client in slot
// order, each tied to its own entry.
struct PollSet {
    std::array<pollfd, 3 + INPUT_DEVICES + MAX_CLIENTS> entries{};
    int count = 0;
    int listen_entry = -1;
    int console_entry = -1;
    int log_entry = -1;
    std::array<int, INPUT_DEVICES> device_entry{};
    std::array<int, MAX_CLIENTS> client_entry{};

    int add(int fd, short events) {
        if (fd < 0) return -1;
        entries[count] = pollfd{fd, events, 0};
        return count++;
    }
    short revents(int entry) const { return entry < 0 ? short{0} : entries[entry].revents; }
};

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

bool listener_paused(const Loop& loop) { return loop.listener_back_ms != 0 && now_ms() < loop.listener_back_ms; }

PollSet build_poll_set(Loop& loop) {
    PollSet set;
    set.listen_entry = listener_paused(loop) ? -1 : set.add(loop.listen_fd, POLLIN);
    set.console_entry = set.add(loop.console_fd, POLLIN);
    set.log_entry = set.add(log_waiting_fd(), POLLOUT);
    for (int d = 0; d < INPUT_DEVICES; ++d) set.device_entry[d] = set.add(loop.devices[d], POLLIN);
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        const Client& c = clients[slot];
        // POLLOUT only while bytes wait, or an idle writable socket would
        // spin the loop; POLLIN only while a reply would fit, or to throw
        // a closing client's input away.
        bool reads = c.closing || room_for_reply(c);
        short events = static_cast<short>((reads ? POLLIN : 0) | (c.queue_len > 0 ? POLLOUT : 0));
        set.client_entry[slot] = set.add(c.fd, events);
    }
    return set;
}

// A connection the process has no descriptor for is taken on the spare one
// and closed at once, as a connection beyond the last slot is.
bool refuse_on_spare(Loop& loop) {
    if (loop.spare_fd < 0) return false;
    ::close(loop.spare_fd);
    int fd = ::accept4(loop.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) ::close(fd);
    loop.spare_fd = open_spare_descriptor();
    return fd >= 0;
}

void accept_one(Loop& loop) {
    int fd = ::accept4(loop.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        (void)admit_client(fd);
        return;
    }
    // Nothing to take after all, or the connection is gone already.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    if ((errno == EMFILE || errno == ENFILE) && refuse_on_spare(loop)) return;
    loop.listener_back_ms = now_ms() + ACCEPT_PAUSE_MS;  // out of memory or buffers: try again later
}

// Up to MAX_INPUT_PER_PASS events. A device that hangs up, reports an error
// or fails for good would make every poll return at once: it is closed and
// left out for the rest of the run, like a device that never opened.
struct Drained {
    bool changed = false;
    bool quit = false;
};

Drained drain_device(int& fd, short revents) {
    Drained drained;
    int result = INPUT_NONE;
    if (revents & POLLIN) {
        for (int n = 0; n < MAX_INPUT_PER_PASS; ++n) {
            result = handle_input(fd);
            if (result == INPUT_QUIT) return {.quit = true};
            if (result < 0) break;
            drained.changed |= result > 0;
        }
    }
    bool failed = (revents & (POLLERR | POLLNVAL)) != 0;
    bool hung_up = (revents & POLLHUP) != 0 && result == INPUT_NONE;  // nothing left unread
    if (result == INPUT_GONE || failed || hung_up) {
        ::close(fd);
        fd = -1;
    }
    return drained;
}

bool any_message_waiting() {
    return std::any_of(clients.begin(), clients.end(), [](const Client& c) { return message_waiting(c); });
}

bool serve_clients(const PollSet& set) {
    bool changed = false;
    for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
        short revents = set.revents(set.client_entry[slot]);
        // A hang-up or an error with bytes queued fails the flush, which drops.
        if (revents & (POLLOUT | POLLHUP | POLLERR)) flush_client(slot);
        bool ready = (revents & (POLLIN | POLLHUP)) != 0 || message_waiting(clients[slot]);
        if (clients[slot].fd >= 0 && ready) changed |= serve_client(slot);
    }
    return changed;
}

}  // namespace

void repaint() {
    composite(damage, {surfaces, ptr_x, ptr_y, pointer_shown});
    damage.count = 0;
}

int open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

namespace {

// Opened after the check, besides the clients': the log's own, the
// framebuffer, the listener, the input devices, the terminal with its lock
// and its signals, and the spare.
constexpr int SERVER_DESCRIPTORS = 1 + 1 + 1 + INPUT_DEVICES + 3 + 1;
constexpr int PROBED_DESCRIPTORS = 1024;  // beyond these, the limit is plenty anyway

// Free descriptor numbers below limit (only the first PROBED_DESCRIPTORS
// are looked at).
int free_below(rlim_t limit) {
    int free = 0;
    for (int fd = 0; static_cast<rlim_t>(fd) < limit && fd < PROBED_DESCRIPTORS; ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ++free;
    return free;
}

}  // namespace

bool enough_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // nothing to go by
    const int wanted = SERVER_DESCRIPTORS + MAX_CLIENTS + 1;  // one more for a connection beyond the table
    if (free_below(limit.rlim_cur) < wanted && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, PROBED_DESCRIPTORS);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    const int free = free_below(limit.rlim_cur);
    if (free >= SERVER_DESCRIPTORS + 1) return true;
    std::fprintf(stderr, "drapen: descriptor limit too low (ulimit -n %llu): %d free, %d needed\n",
                 static_cast<unsigned long long>(limit.rlim_cur), free, SERVER_DESCRIPTORS + 1);
    return false;
}

PassEnd run_pass(Loop& loop, int timeout_ms) {
    PollSet set = build_poll_set(loop);
    // Damage that the last pass left after its repaint (a client dropped as
    // its held reply failed), and messages that an earlier read brought, are
    // seen to by this pass without waiting.
    bool due = (damage.count > 0 && !console_away()) || any_message_waiting();
    int ready = ::poll(set.entries.data(), static_cast<nfds_t>(set.count), due ? 0 : timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) return PassEnd::interrupted;  // a signal ends the pass early
        die("poll");
    }
    if (ready == 0 && !due) return PassEnd::idle;
    bool changed = false;
    // First, so that nothing is drawn once the terminal is to be released.
    if (set.revents(set.console_entry) & POLLIN) {
        ConsoleNews news = handle_console();
        if (news.ending_signal != 0) {
            loop.ending_signal = news.ending_signal;
            return PassEnd::signalled;
        }
        if (news.repaint) {
            show_framebuffer();
            damage_whole_screen();  // the other terminal drew over it all
            changed = true;
        }
    }
    if (set.revents(set.log_entry) != 0) flush_log();
    if (set.revents(set.listen_entry) & POLLIN) accept_one(loop);
    for (int d = 0; d < INPUT_DEVICES; ++d) {
        short revents = set.revents(set.device_entry[d]);
        if (loop.devices[d] < 0 || revents == 0) continue;
        Drained drained = drain_device(loop.devices[d], revents);
        if (drained.quit) return PassEnd::quit;
        changed |= drained.changed;
    }
    changed |= serve_clients(set);
    // A client that went in the pass (closed, broke the framing, dropped)
    // reports no change but leaves its area damaged: it is repainted now.
    // While another terminal is shown the damage waits for the return.
    if ((!changed && damage.count == 0) || console_away()) {
        send_held_replies();
        return PassEnd::served;
    }
    repaint();
    // The pixels of every commit of the pass are on the screen.
    send_held_replies();
    return PassEnd::repainted;
}

}  // namespace drapen
