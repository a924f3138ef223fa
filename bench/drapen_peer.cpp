// drapen as a peer of the comparison: the real server on a 1920 x 1080
// virtual display. drapen answers a commit after the repaint that shows it,
// so a commit round trip and a commit until shown are the same work, as for
// the X server.
//
// The client waits for each answer in poll, as the X library waits for its
// replies. A reader blocked in read instead is woken by every read the
// server makes of its socket (the kernel wakes the sleepers on a socket
// once it has room to write again, and a blocked reader takes any wake-up),
// and each such wake-up cost the server a cross-CPU interrupt: a fifth of
// its time with sixteen clients committing.
#include <chrono>

#ifdef DRAPEN_BENCH_CLIENT
#include <drapen/client.h>
#endif

#include "peer.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

using Clock = std::chrono::steady_clock;

using testkit::Client;
// Long enough never to end a wait; a time-out makes the kit's client poll before it reads.
constexpr testkit::Timeout IN_POLL{std::chrono::minutes(1)};

class DrapenClient : public PeerClient {
public:
    DrapenClient(Client client, uint32_t surface_id) : client_(std::move(client)), id_(surface_id) {}

    bool commit() override { return client_.commit_surface(3, id_, IN_POLL); }

    bool commit_until_shown() override { return commit(); }

private:
    Client client_;
    uint32_t id_;
};

#ifdef DRAPEN_BENCH_CLIENT
// A client on libdrapen-client: drapen_commit sends MSG_COMMIT and returns
// at its MSG_COMMIT_DONE, which leaves after the repaint.
class LibraryClient : public PeerClient {
public:
    LibraryClient(uint32_t width, uint32_t height, int32_t x, int32_t y) {
        if (drapen_connect(0, &conn_) == 0 && drapen_surface_create(conn_, x, y, width, height, &surface_) != 0)
            surface_ = nullptr;
    }
    ~LibraryClient() override { drapen_disconnect(conn_); }
    LibraryClient(const LibraryClient&) = delete;
    LibraryClient& operator=(const LibraryClient&) = delete;

    [[nodiscard]] bool ready() const { return surface_ != nullptr; }
    bool commit() override { return drapen_commit(conn_, surface_) == 0; }
    bool commit_until_shown() override { return commit(); }
    bool commit_with_completion() override { return commit(); }

private:
    drapen_connection* conn_ = nullptr;
    drapen_surface* surface_ = nullptr;
};
#endif

class DrapenServer : public PeerServer {
public:
    DrapenServer() : server_(server_options(1920, 1080)) {}
    [[nodiscard]] bool started() { return listening(server_); }
    pid_t pid() const override { return server_.pid(); }

    std::optional<double> connect_and_greet() override {
        auto start = Clock::now();
        auto c = Client::connect();
        if (!c || !greet(*c)) return std::nullopt;
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }

    std::unique_ptr<PeerClient> client(uint32_t width, uint32_t height, int32_t x, int32_t y) override {
        auto c = Client::connect();
        if (!c || !greet(*c)) return nullptr;
        auto made = c->create_surface(2, width, height, x, y, IN_POLL);
        if (!made) return nullptr;
        return std::make_unique<DrapenClient>(std::move(*c), made->hdr.surface_id);
    }

#ifdef DRAPEN_BENCH_CLIENT
    std::unique_ptr<PeerClient> library_client(uint32_t width, uint32_t height, int32_t x, int32_t y) override {
        auto c = std::make_unique<LibraryClient>(width, height, x, y);
        return c->ready() ? std::move(c) : nullptr;
    }
#endif

private:
    testkit::Server server_;
};

}  // namespace

std::unique_ptr<PeerServer> start_drapen_peer(std::string& why) {
    if (!servers_ready()) {
        why = "not run: no private /tmp";
        return nullptr;
    }
    auto server = std::make_unique<DrapenServer>();
    if (!server->started()) {
        why = "drapen did not start";
        return nullptr;
    }
    return server;
}

}  // namespace drapen::bench
