// In-memory stand-ins for the session target: a listening socket, local
// stream connections and an input device, all inside the process. The
// server's own calls reach them through the linker (--wrap=accept4, recv,
// send, read, close and poll); a descriptor below FAKE_FD_BASE goes on to
// the kernel.
//
// Why not the kernel's sockets: every step of an input cost the target
// several system calls, most of an execution's time, and how much a socket
// takes depended on the kernel's accounting, so an input could act
// differently on another machine. Here each stream holds a fixed number of
// bytes, the same everywhere.
//
// The stand-ins act as a local stream socket does for what the server
// relies on: reads take what is there, up to the size asked, then the end of
// the stream once the writer has shut down or closed; writes take what
// room there is and fail with EPIPE once the reader has closed; poll reports
// readable, writable and hung-up alike. A call on a descriptor of this
// range that is not open is a fault of the server, and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace drapen::fuzz {

inline constexpr int FAKE_FD_BASE = 1 << 24;

// How many bytes one direction of a connection holds, and how many once
// the server's end was made to send as little as a socket can.
inline constexpr size_t STREAM_ROOM = 64 * 1024;
inline constexpr size_t SMALL_ROOM = 1000;  // not a multiple of any message: sends tear

// Empties the device; faults if a connection or the listener's queue is
// still open from the last input.
void reset();

[[nodiscard]] int listener_fd();
[[nodiscard]] int device_fd();
void feed_device(std::span<const uint8_t> bytes);
void drain_device();  // what the server left unread

// A connection as its client sees it: a handle, not a descriptor.
[[nodiscard]] int connect();                       // queued on the listener
[[nodiscard]] int server_fd(int conn);             // -1 until accepted, or once closed
[[nodiscard]] long client_send(int conn, std::span<const uint8_t> bytes);  // bytes taken, -1 when refused
void client_shutdown(int conn);                    // the server reads the end of the stream
void client_close(int conn);
void make_small(int conn);                         // the server's end sends into SMALL_ROOM

// What the client may read: bytes, or the end of the stream once the server
// closed its end and every byte was read.
struct Received {
    std::span<const uint8_t> bytes;
    bool ended = false;
};
// All that waits now; the bytes stay valid until the next call on the layer.
[[nodiscard]] Received client_receive(int conn);
[[nodiscard]] bool client_readable(int conn);

// Connections with either end still open.
[[nodiscard]] int open_connections();

}  // namespace drapen::fuzz
