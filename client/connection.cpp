// The connection's life: connecting (waiting for a server that is starting),
// the greeting, reading the socket into whole messages, telling replies from
// input events, and handing out queued events. Replies come in the order of
// the requests; each one answers the oldest pending request.
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "connection.hpp"
#include "surface.hpp"

namespace drapen::client {
namespace {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// How long a caller with a deadline may still wait, as poll takes it.
int remaining(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - now_ms();
    return left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Connects, trying again every few milliseconds while the socket is missing
// or refuses (a server that is still starting). Returns the descriptor or a
// negative error.
int connect_socket(int wait_ms) {
    int64_t deadline = wait_ms < 0 ? -1 : now_ms() + wait_ms;
    sockaddr_un addr = socket_address();
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        int error = errno;
        ::close(fd);
        if (error == EINTR) continue;
        if ((error != ENOENT && error != ECONNREFUSED) || remaining(deadline) == 0) return -error;
        timespec pause{0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Takes the answer to the oldest pending request: an event for a nowait
// commit, the caller's reply otherwise. An answer nobody asked for is a
// peer that is not a drapen server.
bool take_reply(drapen_connection* c, const unsigned char* msg, const MsgHeader& h) {
    Pending* p = c->pending.front();
    if (!p || h.len > MAX_REPLY_LEN) {
        c->broken = -EPROTO;
        return true;
    }
    if (p->nowait) {
        drapen_event e{};
        e.surface_id = p->surface_id;
        e.type = h.op == MSG_COMMIT_DONE ? DRAPEN_EVENT_COMMIT_DONE : DRAPEN_EVENT_ERROR;
        if (h.op == MSG_ERROR) {
            MsgError err;
            std::memcpy(&err, msg, sizeof err);
            e.error = static_cast<int32_t>(err.error);
        }
        if (!c->events.push(e)) return false;
    } else {
        std::memcpy(c->reply, msg, h.len);
        c->have_reply = true;
    }
    Pending done;
    (void)c->pending.pop(done);
    return true;
}

// Decodes every whole message in the buffer and drops it from there. A
// message that could not be queued for want of memory stays, so nothing
// is lost; the result is then -ENOMEM.
int consume(drapen_connection* c) {
    size_t at = 0;
    int result = 0;
    while (c->in_len - at >= sizeof(MsgHeader) && !c->broken) {
        MsgHeader h;
        std::memcpy(&h, c->in + at, sizeof h);
        if (h.len < sizeof h || h.len > MAX_MSG_LEN) {
            c->broken = -EPROTO;
            break;
        }
        if (c->in_len - at < h.len) break;
        const unsigned char* msg = c->in + at;
        bool taken = true;
        if (h.op == MSG_INPUT_EVENT) {
            if (h.len >= sizeof(MsgInputEvent)) {
                MsgInputEvent ev;
                std::memcpy(&ev, msg, sizeof ev);
                taken = decode_input(c, ev);
            }
        } else if (h.op == MSG_HELLO_ACK || h.op == MSG_SURFACE_CREATED || h.op == MSG_COMMIT_DONE ||
                   h.op == MSG_ERROR) {
            // A caller's reply waits in one place: read no further until it is taken.
            if (c->have_reply) break;
            taken = take_reply(c, msg, h);
        }
        if (!taken) {
            result = -ENOMEM;
            break;
        }
        at += h.len;
    }
    std::memmove(c->in, c->in + at, c->in_len - at);
    c->in_len -= at;
    if (result == 0 && c->in_len < sizeof(MsgHeader) && !flush_touch(c)) result = -ENOMEM;
    return result;
}

// Reads what is there, after waiting up to `timeout_ms` for something.
// Returns the bytes read (0: nothing came), or a negative error; the end of
// the stream is -EPIPE.
int fill(drapen_connection* c, int timeout_ms) {
    if (c->in_len == sizeof c->in) return 0;
    if (timeout_ms != 0) {
        pollfd p{c->fd, POLLIN, 0};
        int n = ::poll(&p, 1, timeout_ms);
        if (n < 0) return errno == EINTR ? 0 : -errno;
        if (n == 0) return 0;
    }
    ssize_t r = ::recv(c->fd, c->in + c->in_len, sizeof c->in - c->in_len, MSG_DONTWAIT);
    if (r < 0) return errno == EAGAIN || errno == EINTR ? 0 : -errno;
    if (r == 0) return -EPIPE;
    c->in_len += static_cast<size_t>(r);
    return static_cast<int>(r);
}

// Reads and decodes until the socket has nothing more for now. Once the
// connection is broken, that error stays its answer.
int read_available(drapen_connection* c, int timeout_ms) {
    if (int e = consume(c)) return e;
    int r = fill(c, c->events.count ? 0 : timeout_ms);
    while (r > 0) {
        if (int e = consume(c)) return e;
        r = fill(c, 0);
    }
    if (int e = consume(c)) return e;
    if (r < 0 && !c->broken) c->broken = r;
    return c->broken;
}

// The server runs as our user: its segments and ours are for one user.
int check_peer(drapen_connection* c) {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return -errno;
    if (peer.uid != ::geteuid()) return -EACCES;
    c->peer_pid = peer.pid;
    return 0;
}

}  // namespace

int send_request(drapen_connection* c, const void* msg, size_t len, Pending pending) {
    if (c->broken) return c->broken;
    if (!c->pending.push(pending)) return -ENOMEM;
    if (!write_all(c->fd, msg, len)) {
        c->broken = errno == EPIPE || errno == ECONNRESET ? -EPIPE : -errno;
        return c->broken;
    }
    return 0;
}

namespace {

// The outcome of a reply: 0 for the expected op, the server's error, or
// -EPROTO for anything else.
int outcome(const drapen_connection* c, uint32_t expected_op) {
    MsgHeader h;
    std::memcpy(&h, c->reply, sizeof h);
    if (h.op == MSG_ERROR && h.len == sizeof(MsgError)) {
        MsgError err;
        std::memcpy(&err, c->reply, sizeof err);
        return -static_cast<int>(err.error);
    }
    return h.op == expected_op ? 0 : -EPROTO;
}

}  // namespace

int greet(drapen_connection* c) {
    MsgHello hello{{MSG_HELLO, sizeof hello, c->next_seq++, 0}, PROTOCOL_VERSION, 0};
    if (int e = send_request(c, &hello, sizeof hello, {MSG_HELLO, hello.hdr.seq, 0, false})) return e;
    return wait_reply(c, MSG_HELLO_ACK);
}

int wait_reply(drapen_connection* c, uint32_t expected_op) {
    for (;;) {
        // Queued bytes first: the reply may have come with earlier events.
        int e = consume(c);
        if (c->have_reply) {
            c->have_reply = false;
            return outcome(c, expected_op);
        }
        if (e) return e;
        if (c->broken) return c->broken;
        if (int r = fill(c, -1); r < 0) {
            c->broken = r;
            (void)consume(c);  // what came before the end still counts
            if (c->have_reply) {
                c->have_reply = false;
                return outcome(c, expected_op);
            }
            return r;
        }
    }
}

}  // namespace drapen::client

using namespace drapen;
using namespace drapen::client;

DRAPEN_API int drapen_connect(int wait_ms, drapen_connection** out) {
    *out = nullptr;
    auto* c = static_cast<drapen_connection*>(std::malloc(sizeof(drapen_connection)));
    if (!c) return -ENOMEM;
    new (c) drapen_connection{};
    // Without the layouts (xkb-data) keys still come, as codes alone.
    (void)keyboard_load(c->keyboard, nullptr, nullptr, nullptr, nullptr, nullptr);
    c->fd = connect_socket(wait_ms);
    int e = c->fd < 0 ? c->fd : 0;
    if (e == 0) e = check_peer(c);
    if (e == 0) e = greet(c);
    if (e != 0) {
        drapen_disconnect(c);
        return e;
    }
    *out = c;
    return 0;
}

DRAPEN_API void drapen_disconnect(drapen_connection* c) {
    if (!c) return;
    while (c->surfaces) {
        Surface* s = c->surfaces;
        c->surfaces = s->next;
        release_surface(s);
    }
    if (c->fd >= 0) ::close(c->fd);
    c->pending.release();
    c->events.release();
    keyboard_release(c->keyboard);
    std::free(c);
}

DRAPEN_API int drapen_set_keymap(drapen_connection* c, const char* rules, const char* model, const char* layout,
                                 const char* variant, const char* options) {
    return keyboard_load(c->keyboard, rules, model, layout, variant, options);
}

DRAPEN_API int drapen_fd(const drapen_connection* c) { return c->fd; }

DRAPEN_API int drapen_dispatch(drapen_connection* c, int timeout_ms) {
    // A reply no call waits for (its call gave up on -ENOMEM) must not hold
    // up the events behind it.
    c->have_reply = false;
    int e = read_available(c, timeout_ms);
    if (e == -ENOMEM || (e && c->events.count == 0)) return e;
    return static_cast<int>(c->events.count);
}

DRAPEN_API int drapen_next_event(drapen_connection* c, drapen_event* event) {
    return c->events.pop(*event) ? 1 : 0;
}

DRAPEN_API const char* drapen_strerror(int result) { return std::strerror(result < 0 ? -result : result); }
