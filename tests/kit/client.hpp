// A raw protocol peer for end-to-end tests, access to a surface's shared
// pixels, and the list of System V segments. The message builders are in
// bytes.hpp.
//
// Client is deliberately dumb: it sends whatever bytes a test gives it and
// reads whole messages back with a time-out, so that tests can break the
// protocol on purpose and see exactly what the server answers.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "server.hpp"  // Timeout, DEFAULT_TIMEOUT
#include "wire.hpp"

namespace drapen::testkit {

// The header of a received message (which is at least 16 bytes).
[[nodiscard]] MsgHeader header_of(const std::vector<uint8_t>& msg);

// A received message as a record of type T, if it is exactly that long.
template <class T>
[[nodiscard]] std::optional<T> decode(const std::vector<uint8_t>& msg) {
    if (msg.size() != sizeof(T)) return std::nullopt;
    T out;
    std::memcpy(&out, msg.data(), sizeof out);
    return out;
}

class Client {
public:
    // Connects to the server's socket (or another at `path`); nothing if
    // the connect fails.
    [[nodiscard]] static std::optional<Client> connect(const char* path = SOCKET_PATH);
    // A client with no connection: every send and read on it fails at once.
    [[nodiscard]] static Client closed() { return Client(-1); }
    // Either end of a connection made elsewhere (an accepted one, say).
    [[nodiscard]] static Client adopt(Fd fd) { return Client(fd.release()); }

    Client(Client&& other) noexcept;
    Client& operator=(Client&& other) noexcept;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    [[nodiscard]] int fd() const { return fd_; }
    void close();

    bool send(std::span<const uint8_t> bytes);
    bool send(const void* data, size_t n) { return send({static_cast<const uint8_t*>(data), n}); }
    template <class T>
    bool send_msg(const T& msg) {
        return send({reinterpret_cast<const uint8_t*>(&msg), sizeof msg});
    }

    // Exactly n bytes within the time-out (FOREVER: plain blocking reads);
    // false on end of stream, an error or the time-out.
    bool read_exact(void* buf, size_t n, Timeout timeout = DEFAULT_TIMEOUT);

    // A record of exactly sizeof(T) bytes, whatever it holds.
    template <class T>
    std::optional<T> read_record(Timeout timeout = DEFAULT_TIMEOUT) {
        T record{};
        if (!read_exact(&record, sizeof record, timeout)) return std::nullopt;
        return record;
    }

    // What arrives within the time-out, at most buf.size() bytes; 0 when
    // the connection is over (closed, reset or failed), -1 at the time-out.
    ssize_t read_some(std::span<uint8_t> buf, Timeout timeout);
    // As much as the socket takes now (or, with `wait`, once it takes any):
    // the bytes taken, 0 for none, -1 on an error.
    ssize_t send_some(std::span<const uint8_t> bytes, bool wait);

    // One whole message: the header, then len - 16 more bytes. Nothing on
    // a time-out, the end of the stream, or a len outside 16..MAX_MSG_LEN.
    std::optional<std::vector<uint8_t>> read_msg(Timeout timeout = DEFAULT_TIMEOUT);

    // True when the server has closed the connection (end of stream or a
    // reset) with nothing more arriving before it.
    bool wait_closed(Timeout timeout = DEFAULT_TIMEOUT);
    // Reads until the peer closes; how many bytes came meanwhile, or nothing
    // at the time-out.
    std::optional<size_t> drain_to_eof(Timeout timeout = DEFAULT_TIMEOUT);
    // True while the peer has neither sent anything nor closed its end.
    [[nodiscard]] bool quiet() const { return !wait_readable(fd_, Timeout{0}); }
    // Reads no more: the peer's next send fails with EPIPE, while what this
    // end still writes reaches it. A close without the race of close.
    void stop_reading();

    // A barrier: sends MSG_HELLO with a sequence number of its own and reads
    // up to its MSG_HELLO_ACK. The server handles one message per client per
    // pass and repaints at the end of a pass, so once the ack arrives every
    // earlier request has been handled and shown. MSG_INPUT_EVENT messages
    // read meanwhile are kept in events(); any other message makes it fail.
    bool sync(Timeout timeout = DEFAULT_TIMEOUT);

    // MSG_CREATE_SURFACE and its reply, which must be MSG_SURFACE_CREATED.
    std::optional<MsgSurfaceCreated> create_surface(uint32_t seq, uint32_t width, uint32_t height, int32_t x,
                                                    int32_t y, Timeout timeout = DEFAULT_TIMEOUT);
    // MSG_COMMIT of a whole surface, then its MSG_COMMIT_DONE.
    bool commit_surface(uint32_t seq, uint32_t surface_id, Timeout timeout = DEFAULT_TIMEOUT);

    // Input events collected by sync(), oldest first.
    std::vector<MsgInputEvent>& events() { return events_; }

private:
    explicit Client(int fd) : fd_(fd) {}
    int fd_ = -1;
    uint32_t next_sync_seq_ = 0x5C000001;
    std::vector<MsgInputEvent> events_;
};

// A client's attachment of a surface's segment, detached on destruction.
class SharedSurface {
public:
    // Attaches the segment named in a MSG_SURFACE_CREATED reply.
    [[nodiscard]] static std::optional<SharedSurface> attach(const MsgSurfaceCreated& created);

    SharedSurface(SharedSurface&& other) noexcept;
    SharedSurface& operator=(SharedSurface&&) = delete;
    SharedSurface(const SharedSurface&) = delete;
    ~SharedSurface();

    [[nodiscard]] uint32_t width() const { return width_; }
    [[nodiscard]] uint32_t height() const { return height_; }
    [[nodiscard]] uint32_t get(uint32_t x, uint32_t y) const;
    void set(uint32_t x, uint32_t y, uint32_t colour);
    void fill(uint32_t colour);

private:
    SharedSurface(uint8_t* base, uint32_t width, uint32_t height, uint32_t stride)
        : base_(base), width_(width), height_(height), stride_(stride) {}
    uint8_t* base_;
    uint32_t width_, height_, stride_;
};

// One line of /proc/sysvipc/shm: a segment visible in this IPC namespace.
struct ShmSegment {
    int32_t key;
    int32_t shmid;
    uint32_t perms;
    uint64_t size;
    pid_t cpid;
    pid_t lpid;
    uint32_t nattch;
};

// A socket listening at SOCKET_PATH, made (and its file created) as user
// `owner`, so that a peer that connects sees that user at the other end:
// another user standing in for the server while none runs. The test must
// run as root for an owner other than itself. Empty on failure.
[[nodiscard]] Fd listen_on_socket_path(uid_t owner, int backlog = 4);

// The segments that process `creator` (a test's server) made and that still
// exist. Without a private IPC namespace the machine's other segments are
// visible too; they are left out.
[[nodiscard]] std::vector<ShmSegment> shm_segments(pid_t creator);

}  // namespace drapen::testkit
