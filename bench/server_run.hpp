// The real drapen server on virtual devices, for benchmarks, and a plain
// blocking peer for its socket.
//
// Unlike the test fixture, the server's output goes to a file rather than a
// pipe: no reader thread wakes on each of its log lines while a round trip
// is being timed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server.hpp"  // testkit::VirtualDevices
#include "wire.hpp"

namespace drapen::bench {

// Gives this process a /tmp and IPC namespace of its own, so that the
// servers it starts can bind the fixed socket path without touching the
// machine's. Returns a description for the table's header; servers are
// started only once it has succeeded (see servers_ready).
std::string prepare_servers();
[[nodiscard]] bool servers_ready();

class ServerRun {
public:
    ServerRun(uint32_t width, uint32_t height);
    ~ServerRun();  // kills and reaps the server
    ServerRun(const ServerRun&) = delete;
    ServerRun& operator=(const ServerRun&) = delete;

    // True once the server has printed its listening line.
    [[nodiscard]] bool listening() const { return listening_; }
    [[nodiscard]] pid_t pid() const { return pid_; }
    testkit::VirtualDevices& devices() { return devices_; }

private:
    testkit::VirtualDevices devices_;
    std::string out_path_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

// A blocking stream peer: whole writes, whole reads, nothing else, so that
// the drapen round trip and its baseline cost the client the same.
class Peer {
public:
    [[nodiscard]] static std::optional<Peer> connect(const char* path = SOCKET_PATH);
    Peer(Peer&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Peer& operator=(Peer&& other) noexcept;
    Peer(const Peer&) = delete;
    ~Peer();

    bool send(const void* data, size_t n);
    bool recv(void* data, size_t n);
    template <class T>
    bool send_msg(const T& msg) {
        return send(&msg, sizeof msg);
    }

    // Greets the server: MSG_HELLO, then its MSG_HELLO_ACK.
    bool hello(uint32_t seq = 1);
    // A surface of the given size and place; its id, or 0.
    uint32_t create_surface(uint32_t width, uint32_t height, int32_t x, int32_t y, uint32_t seq = 2);
    // MSG_COMMIT of the whole surface, then its MSG_COMMIT_DONE.
    bool commit(uint32_t surface_id, uint32_t seq = 3);

private:
    explicit Peer(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace drapen::bench
