// The in-memory listener, connections and input device; see
// memory_sockets.hpp.
#include "memory_sockets.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "session_fault.hpp"

namespace drapen::fuzz {
namespace {

// One direction of a connection, or the device: bytes from begin to end.
struct Stream {
    std::array<uint8_t, STREAM_ROOM> data;
    // begin <= end <= data.size() holds throughout. Bytes before begin are already read, and their
    // place is won back only by a move or a rewind.
    size_t begin = 0, end = 0;
    bool shut = false;  // the writer shut down or closed: the end of the stream follows the bytes

    size_t size() const { return end - begin; }

    // Takes what fits and returns that count, which may be 0. room may be less than what is
    // already held, hence the inner min: with 3000 bytes held and a room of 1000 it takes 0, where
    // a plain subtraction would wrap round.
    size_t put(const void* p, size_t n, size_t room) {
        n = std::min(n, room - std::min(room, size()));
        // Moves the held bytes to the front only when the tail is too short: with begin 60000, end
        // 65000 and n 2000, 67000 passes 65536, so 5000 bytes move and end becomes 5000. They then
        // fit, as long as room is no more than STREAM_ROOM. end must change before begin is
        // zeroed.
        if (end + n > data.size()) {
            std::memmove(data.data(), data.data() + begin, size());
            end -= begin, begin = 0;
        }
        std::memcpy(data.data() + end, p, n);
        end += n;
        return n;
    }

    size_t take(void* p, size_t n) {
        n = std::min(n, size());
        std::memcpy(p, data.data() + begin, n);
        begin += n;
        // Rewinding once all is read lets the next put start at the front, mostly without a move.
        if (begin == end) begin = end = 0;
        return n;
    }

    void clear() { begin = end = 0, shut = false; }
};

struct Connection {
    bool used = false;
    bool client_open = false;
    bool queued = false;       // on the listener, not accepted yet
    bool server_open = false;  // accepted and not closed
    bool end_read = false;     // the client read the end of the stream
    int fd = -1;
    size_t room_to_client = STREAM_ROOM;
    Stream to_server, to_client;
};

constexpr int CONNECTIONS = 48;  // seventeen clients, and the ends the server has yet to close
constexpr int LISTENER = FAKE_FD_BASE;
constexpr int DEVICE = FAKE_FD_BASE + 1;
constexpr int FIRST_CONNECTION_FD = FAKE_FD_BASE + 2;

std::array<Connection, CONNECTIONS> connections;
// Only the first backlog_len entries count; the rest are stale.
std::array<int, CONNECTIONS> backlog{};  // connections in the order they were made
int backlog_len = 0;
// FIRST_CONNECTION_FD + i: the connection, or -1
std::array<int, CONNECTIONS> by_fd = [] {
    std::array<int, CONNECTIONS> none;
    none.fill(-1);
    return none;
}();
Stream device;

bool fake(int fd) { return fd >= FAKE_FD_BASE; }

// A slot is free for reuse only when neither end nor the queue refers to it, so whatever lowers
// one of the three flags for good must call this afterwards.
void release_if_done(int conn) {
    Connection& c = connections[static_cast<size_t>(conn)];
    if (c.client_open || c.queued || c.server_open) return;
    c.used = false;
}

// The connection behind one of the server's descriptors.
Connection& server_end(int fd, const char* call) {
    size_t i = static_cast<size_t>(fd - FIRST_CONNECTION_FD);
    // The listener and the device lie below FIRST_CONNECTION_FD, so they fault here as well. The
    // range tests come before by_fd[i] because i has wrapped to a huge value for a lower fd.
    if (fd < FIRST_CONNECTION_FD || i >= by_fd.size() || by_fd[i] < 0) fault("%s (descriptor %d)", call, fd);
    return connections[static_cast<size_t>(by_fd[i])];
}

Connection& client_end(int conn) {
    Connection& c = connections.at(static_cast<size_t>(conn));
    if (!c.used || !c.client_open) fault("client end %d used after it was closed", conn);
    return c;
}

int accept_next() {
    if (backlog_len == 0) {
        errno = EAGAIN;
        return -1;
    }
    int conn = backlog[0];
    // Shifts the queue down by one: 4, 7, 9 becomes 7, 9 once 4 is taken. The ranges overlap,
    // which std::copy allows when it copies towards the front.
    std::copy(backlog.begin() + 1, backlog.begin() + backlog_len, backlog.begin());
    --backlog_len;
    // The lowest free descriptor, as the kernel would give, so a number is reused soon after its
    // close.
    size_t i = static_cast<size_t>(std::find(by_fd.begin(), by_fd.end(), -1) - by_fd.begin());
    if (i == by_fd.size()) fault("no descriptor left for a connection");
    by_fd[i] = conn;
    Connection& c = connections[static_cast<size_t>(conn)];
    c.queued = false;
    c.server_open = true;
    c.fd = FIRST_CONNECTION_FD + static_cast<int>(i);
    return c.fd;
}

void close_server_end(int fd) {
    Connection& c = server_end(fd, "close of a connection that is not open");
    // Clearing the entry makes a second close, or any later call on fd, fault in server_end. c
    // stays valid, since it refers into connections and not into by_fd.
    by_fd[static_cast<size_t>(fd - FIRST_CONNECTION_FD)] = -1;
    c.server_open = false;
    c.fd = -1;
    // Bytes already sent stay for the client to read; only the end of the stream is put behind
    // them.
    c.to_client.shut = true;
    release_if_done(static_cast<int>(&c - connections.data()));
}

short connection_events(const Connection& c) {
    short ev = 0;
    // The end of the stream counts as readable, so that the server calls recv and gets its 0.
    if (c.to_server.size() > 0 || c.to_server.shut) ev |= POLLIN;
    if (!c.client_open) ev |= POLLHUP;
    // With the client gone a send fails at once instead of waiting, so it counts as writable too.
    if (!c.client_open || c.to_client.size() < c.room_to_client) ev |= POLLOUT;
    return ev;
}

short fake_events(int fd) {
    if (fd == LISTENER) return backlog_len > 0 ? POLLIN : 0;
    if (fd == DEVICE) return device.size() > 0 ? POLLIN : 0;
    return connection_events(server_end(fd, "poll of a connection that is not open"));
}

}  // namespace

void reset() {
    if (open_connections() != 0 || backlog_len != 0) fault("%d connections left open after the input", open_connections());
    device.clear();
}

int listener_fd() { return LISTENER; }
int device_fd() { return DEVICE; }
void feed_device(std::span<const uint8_t> bytes) {
    if (device.put(bytes.data(), bytes.size(), STREAM_ROOM) != bytes.size()) fault("input device full");
}
void drain_device() { device.clear(); }

int connect() {
    auto it = std::find_if(connections.begin(), connections.end(), [](const Connection& c) { return !c.used; });
    if (it == connections.end() || backlog_len == CONNECTIONS) fault("no room for another connection");
    it->used = it->client_open = it->queued = true;
    it->server_open = it->end_read = false;
    it->fd = -1;
    it->room_to_client = STREAM_ROOM;
    // A released slot may still hold unread bytes and a set shut flag from its last use.
    it->to_server.clear();
    it->to_client.clear();
    int conn = static_cast<int>(it - connections.begin());
    backlog[static_cast<size_t>(backlog_len++)] = conn;
    return conn;
}

int server_fd(int conn) { return connections.at(static_cast<size_t>(conn)).fd; }

long client_send(int conn, std::span<const uint8_t> bytes) {
    Connection& c = client_end(conn);
    // A connection still in the queue takes data too; it waits in to_server until the server
    // accepts and reads.
    if (c.to_server.shut || (!c.server_open && !c.queued)) return -1;
    size_t n = c.to_server.put(bytes.data(), bytes.size(), STREAM_ROOM);
    // A full stream and an empty span also give -1. A short count is possible, so the caller must
    // go by the count and not by what it offered.
    return n == 0 ? -1 : static_cast<long>(n);
}

void client_shutdown(int conn) { client_end(conn).to_server.shut = true; }

void client_close(int conn) {
    Connection& c = client_end(conn);
    c.client_open = false;
    // What the client sent stays readable by the server, followed by the end of the stream; what
    // it had not read is dropped.
    c.to_server.shut = true;
    c.to_client.clear();
    release_if_done(conn);
}

void make_small(int conn) { client_end(conn).room_to_client = SMALL_ROOM; }

Received client_receive(int conn) {
    Connection& c = client_end(conn);
    Received r{{c.to_client.data.data() + c.to_client.begin, c.to_client.size()}, false};
    // Only the indices are reset: the span still points at the bytes, which the next put
    // overwrites, and clear() would lose shut.
    c.to_client.begin = c.to_client.end = 0;
    // The last bytes and the end can come in one call: after 300 bytes and a close, this returns
    // both. end_read makes sure the end is reported once, and client_readable relies on it too.
    r.ended = c.to_client.shut && !c.end_read;
    c.end_read |= r.ended;
    return r;
}

bool client_readable(int conn) {
    const Connection& c = client_end(conn);
    return c.to_client.size() > 0 || (c.to_client.shut && !c.end_read);
}

int open_connections() {
    return static_cast<int>(std::count_if(connections.begin(), connections.end(), [](const Connection& c) { return c.used; }));
}

}  // namespace drapen::fuzz

using drapen::fuzz::fake;  // NOLINT: the wrappers below are outside the namespace

extern "C" int __real_accept4(int fd, sockaddr* addr, socklen_t* len, int flags);
extern "C" int __wrap_accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    if (!fake(fd)) return __real_accept4(fd, addr, len, flags);
    if (fd != drapen::fuzz::LISTENER) drapen::fuzz::fault("accept on descriptor %d, which does not listen", fd);
    return drapen::fuzz::accept_next();
}

extern "C" ssize_t __real_recv(int fd, void* buf, size_t n, int flags);
extern "C" ssize_t __wrap_recv(int fd, void* buf, size_t n, int flags) {
    if (!fake(fd)) return __real_recv(fd, buf, n, flags);
    drapen::fuzz::Connection& c = drapen::fuzz::server_end(fd, "recv on a connection that is not open");
    // Waiting bytes come before the end of the stream, and only an empty, open stream gives
    // EAGAIN. flags is not looked at, so the bytes are consumed in any case.
    if (n == 0 || c.to_server.size() > 0) return static_cast<ssize_t>(c.to_server.take(buf, n));
    if (c.to_server.shut) return 0;
    errno = EAGAIN;
    return -1;
}

extern "C" ssize_t __real_send(int fd, const void* buf, size_t n, int flags);
extern "C" ssize_t __wrap_send(int fd, const void* buf, size_t n, int flags) {
    if (!fake(fd)) return __real_send(fd, buf, n, flags);
    drapen::fuzz::Connection& c = drapen::fuzz::server_end(fd, "send on a connection that is not open");
    if (!c.client_open) {
        errno = EPIPE;
        return -1;
    }
    // May take only part: with room for 1000 and 900 held, a send of 300 takes 100 and the next
    // one gets EAGAIN until the client reads.
    size_t taken = c.to_client.put(buf, n, c.room_to_client);
    if (taken > 0 || n == 0) return static_cast<ssize_t>(taken);
    errno = EAGAIN;
    return -1;
}

extern "C" ssize_t __real_read(int fd, void* buf, size_t n);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
    if (!fake(fd)) return __real_read(fd, buf, n);
    if (fd != drapen::fuzz::DEVICE) drapen::fuzz::fault("read on connection %d", fd);
    if (drapen::fuzz::device.size() > 0) return static_cast<ssize_t>(drapen::fuzz::device.take(buf, n));
    // An empty device gives EAGAIN and never 0, which would read as its end.
    errno = EAGAIN;
    return -1;
}

extern "C" int __real_close(int fd);
extern "C" int __wrap_close(int fd) {
    if (!fake(fd)) return __real_close(fd);
    if (fd == drapen::fuzz::LISTENER || fd == drapen::fuzz::DEVICE) drapen::fuzz::fault("the listener or the device closed (descriptor %d)", fd);
    drapen::fuzz::close_server_end(fd);
    return 0;
}

// The stand-ins answer at once; any other descriptors in the set go to the
// kernel, without waiting when a stand-in is ready.
extern "C" int __real_poll(pollfd* fds, nfds_t n, int timeout);
extern "C" int __wrap_poll(pollfd* fds, nfds_t n, int timeout) {
    std::array<pollfd, 8> real{};
    std::array<nfds_t, 8> real_at{};
    size_t reals = 0;
    int ready = 0;
    for (nfds_t i = 0; i < n; ++i) {
        if (!fake(fds[i].fd)) {
            if (reals == real.size()) drapen::fuzz::fault("too many real descriptors in a poll (%d)", fds[i].fd);
            real[reals] = fds[i], real_at[reals++] = i;
            continue;
        }
        // Hang-up and error are reported even when not asked for, as poll does.
        fds[i].revents = static_cast<short>(drapen::fuzz::fake_events(fds[i].fd) & (fds[i].events | POLLHUP | POLLERR));
        ready += fds[i].revents != 0;
    }
    if (reals == 0) return ready;
    int r = __real_poll(real.data(), reals, ready > 0 ? 0 : timeout);
    if (r < 0) return r;
    // real is packed, so real_at leads back to the caller's entry: if only fds[1] is real, it sits
    // in real[0] and real_at[0] is 1.
    for (size_t k = 0; k < reals; ++k) fds[real_at[k]].revents = real[k].revents;
    return ready + r;
}
