// A display server measured beside drapen at the same work: drapen itself
// on the virtual display, or the X server on its virtual framebuffer
// (x_peer.cpp). The comparison (peer_bench.cpp) drives both through this
// one face, with the same client-side loops, so that only the servers and
// their protocols differ.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace drapen::bench {

// One connection with one surface (a window, for the X server) of its own,
// drawn from a shared-memory segment.
class PeerClient {
public:
    virtual ~PeerClient() = default;
    // The client's commit and the server's answer to it.
    [[nodiscard]] virtual bool commit() = 0;
    // A commit and a round trip that the server answers only once the new
    // pixels are on the screen.
    [[nodiscard]] virtual bool commit_until_shown() = 0;
    // A commit and the notice the server sends by itself once it is done
    // with the pixels: MSG_COMMIT_DONE as libdrapen-client waits for it
    // (drapen_commit), or the X server's ShmCompletion event.
    [[nodiscard]] virtual bool commit_with_completion() { return commit_until_shown(); }
};

class PeerServer {
public:
    virtual ~PeerServer() = default;
    [[nodiscard]] virtual pid_t pid() const = 0;
    // Connects and greets, and closes again; the nanoseconds the first two
    // took, or nothing on failure.
    [[nodiscard]] virtual std::optional<double> connect_and_greet() = 0;
    [[nodiscard]] virtual std::unique_ptr<PeerClient> client(uint32_t width, uint32_t height, int32_t x,
                                                             int32_t y) = 0;
    // A client as an application writes it with the server's own client
    // library, where the server has one: libdrapen-client for drapen, Xlib
    // for the X server.
    [[nodiscard]] virtual std::unique_ptr<PeerClient> library_client(uint32_t width, uint32_t height, int32_t x,
                                                                     int32_t y) {
        return client(width, height, x, y);
    }
};

// Started on a 1920 x 1080 screen, 32 bits per pixel; nothing where the
// server could not be started (why goes to `why`).
std::unique_ptr<PeerServer> start_drapen_peer(std::string& why);
std::unique_ptr<PeerServer> start_x_peer(std::string& why);

}  // namespace drapen::bench
