// The drapen wire protocol: everything that passes between the server and its
// clients on the Unix stream socket. Every message starts with a 16-byte
// MsgHeader; every field is a 32-bit integer in host byte order, with no gaps
// and nothing between messages. Pixels never travel here: they live in a
// System V shared-memory segment named in MSG_SURFACE_CREATED.
//
// This header is self-contained (standard library and POSIX only) so that a
// client can use it without linking anything of the server.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

namespace drapen {

inline constexpr char SOCKET_PATH[] = "/tmp/drapen.sock";
inline constexpr uint32_t MSG_HEADER_LEN = 16;
inline constexpr uint32_t MAX_MSG_LEN = 4096;
inline constexpr uint32_t PROTOCOL_VERSION = 0;
inline constexpr uint32_t HANDLE_KIND_SHM = 1;
// Pixels are 32-bit words 0x00RRGGBB, little-endian, in rows of `stride`
// bytes: pixel (x, y) lies at byte y * stride + x * BYTES_PER_PIXEL.
inline constexpr uint32_t BYTES_PER_PIXEL = 4;

// Ops. Client-to-server ops are 1 to 4, server-to-client ops 0x80 and above.
// Plain constants rather than an enum class: `op` is a raw wire word and any
// value, known or not, must pass through the dispatch switch.
inline constexpr uint32_t MSG_HELLO = 1;
inline constexpr uint32_t MSG_CREATE_SURFACE = 2;
inline constexpr uint32_t MSG_COMMIT = 3;
inline constexpr uint32_t MSG_DESTROY_SURFACE = 4;
inline constexpr uint32_t MSG_HELLO_ACK = 0x80;
inline constexpr uint32_t MSG_SURFACE_CREATED = 0x81;
inline constexpr uint32_t MSG_COMMIT_DONE = 0x82;
inline constexpr uint32_t MSG_INPUT_EVENT = 0x83;
inline constexpr uint32_t MSG_ERROR = 0x84;

// Error numbers carried in MsgError::error are Linux's own.
static_assert(EPROTO == 71 && EPROTONOSUPPORT == 93 && EINVAL == 22 && ENOSPC == 28 &&
                  ENOENT == 2,
              "the protocol carries Linux error numbers");

struct MsgHeader {
    uint32_t op;
    uint32_t len;         // whole message, header included, in bytes
    uint32_t seq;         // chosen by the client, echoed in some replies
    uint32_t surface_id;  // 0 where the message concerns no surface
};

struct MsgHello {  // MSG_HELLO and MSG_HELLO_ACK
    MsgHeader hdr;
    uint32_t version;
    uint32_t reserved;
};

struct MsgCreateSurface {
    MsgHeader hdr;
    uint32_t width;
    uint32_t height;
    int32_t x;
    int32_t y;
};

struct MsgSurfaceCreated {
    MsgHeader hdr;
    uint32_t handle_kind;
    int32_t shmid;
    uint32_t width;
    uint32_t height;
    uint32_t stride;  // bytes from one pixel row to the next
    uint32_t size;    // bytes of the segment: stride * height
};

struct MsgCommit {  // the changed area is carried but not used by the server
    MsgHeader hdr;
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
};

// MSG_COMMIT_DONE and MSG_DESTROY_SURFACE are a bare MsgHeader.

struct MsgInputEvent {
    MsgHeader hdr;
    uint32_t type;  // Linux input event type, widened from 16 bits
    uint32_t code;  // Linux input event code, widened from 16 bits
    int32_t value;
    int32_t x;  // pointer position after this event
    int32_t y;
};

struct MsgError {
    MsgHeader hdr;
    uint32_t error;  // Linux error number
    uint32_t reserved;
};

// The layout is the protocol: pin every size and offset.
static_assert(sizeof(MsgHeader) == MSG_HEADER_LEN);
static_assert(offsetof(MsgHeader, op) == 0 && offsetof(MsgHeader, len) == 4 &&
              offsetof(MsgHeader, seq) == 8 && offsetof(MsgHeader, surface_id) == 12);
static_assert(sizeof(MsgHello) == 24);
static_assert(offsetof(MsgHello, version) == 16 && offsetof(MsgHello, reserved) == 20);
static_assert(sizeof(MsgCreateSurface) == 32);
static_assert(offsetof(MsgCreateSurface, width) == 16 && offsetof(MsgCreateSurface, height) == 20 &&
              offsetof(MsgCreateSurface, x) == 24 && offsetof(MsgCreateSurface, y) == 28);
static_assert(sizeof(MsgSurfaceCreated) == 40);
static_assert(offsetof(MsgSurfaceCreated, handle_kind) == 16 &&
              offsetof(MsgSurfaceCreated, shmid) == 20 &&
              offsetof(MsgSurfaceCreated, width) == 24 &&
              offsetof(MsgSurfaceCreated, height) == 28 &&
              offsetof(MsgSurfaceCreated, stride) == 32 && offsetof(MsgSurfaceCreated, size) == 36);
static_assert(sizeof(MsgCommit) == 32);
static_assert(offsetof(MsgCommit, x) == 16 && offsetof(MsgCommit, y) == 20 &&
              offsetof(MsgCommit, width) == 24 && offsetof(MsgCommit, height) == 28);
static_assert(sizeof(MsgInputEvent) == 36);
static_assert(offsetof(MsgInputEvent, type) == 16 && offsetof(MsgInputEvent, code) == 20 &&
              offsetof(MsgInputEvent, value) == 24 && offsetof(MsgInputEvent, x) == 28 &&
              offsetof(MsgInputEvent, y) == 32);
static_assert(sizeof(MsgError) == 24);
static_assert(offsetof(MsgError, error) == 16 && offsetof(MsgError, reserved) == 20);

// The address both sides use: the whole 108-byte path field, zero-filled
// behind the path, passed with the size of the whole structure.
[[nodiscard]] inline sockaddr_un socket_address() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof(SOCKET_PATH) <= sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, SOCKET_PATH, sizeof(SOCKET_PATH));
    return addr;
}
static_assert(sizeof(sockaddr_un) == 110);

// Writes all n bytes, continuing after short writes and retrying EINTR.
// MSG_NOSIGNAL: a write to a peer that has closed fails with EPIPE instead of
// raising SIGPIPE, so no program using this ever needs a signal handler.
[[nodiscard]] inline bool write_all(int fd, const void* buf, size_t n) {
    auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Reads exactly n bytes, continuing after short reads and retrying EINTR.
// The end of the stream before n bytes is a failure.
[[nodiscard]] inline bool read_full(int fd, void* buf, size_t n) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The bytes of a segment that a surface's pixels reach: every row but the
// last at the stride, and the last row's own pixels. Before it draws, a
// client checks that the segment it attached holds that many.
[[nodiscard]] constexpr uint64_t surface_extent(uint32_t width, uint32_t height, uint32_t stride) {
    if (width == 0 || height == 0) return 0;
    return uint64_t{stride} * (height - 1) + uint64_t{width} * BYTES_PER_PIXEL;
}

[[nodiscard]] constexpr MsgError make_error(uint32_t seq, uint32_t error) {
    return MsgError{{MSG_ERROR, sizeof(MsgError), seq, 0}, error, 0};
}

// A failed write is not reported: every caller goes on the same way whether
// or not the error reached the peer.
inline void send_error(int fd, uint32_t seq, uint32_t error) {
    MsgError m = make_error(seq, error);
    (void)write_all(fd, &m, sizeof m);
}

}  // namespace drapen
