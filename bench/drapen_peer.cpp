// drapen as a peer of the comparison: the real server on a 1920 x 1080
// virtual display. drapen answers a commit before it repaints, so a commit
// until shown is a commit sent together with a greeting: the server reads
// one message per client and pass and repaints at the end of the pass, so
// the greeting is answered only after the committed pixels are on the
// screen.
#include <chrono>

#include "peer.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

using Clock = std::chrono::steady_clock;

class DrapenClient : public PeerClient {
public:
    DrapenClient(Peer peer, uint32_t surface_id) : peer_(std::move(peer)), id_(surface_id) {}

    bool commit() override { return peer_.commit(id_, 3); }

    bool commit_until_shown() override {
        struct {
            MsgCommit commit;
            MsgHello hello;
        } both{{{MSG_COMMIT, sizeof(MsgCommit), 3, id_}, 0, 0, 0, 0},
               {{MSG_HELLO, sizeof(MsgHello), 4, 0}, PROTOCOL_VERSION, 0}};
        static_assert(sizeof both == sizeof(MsgCommit) + sizeof(MsgHello));
        MsgHeader done{};
        MsgHello ack{};
        return peer_.send(&both, sizeof both) && peer_.recv(&done, sizeof done) && done.op == MSG_COMMIT_DONE &&
               peer_.recv(&ack, sizeof ack) && ack.hdr.op == MSG_HELLO_ACK;
    }

private:
    Peer peer_;
    uint32_t id_;
};

class DrapenServer : public PeerServer {
public:
    DrapenServer() : run_(1920, 1080) {}
    [[nodiscard]] bool listening() const { return run_.listening(); }
    pid_t pid() const override { return run_.pid(); }

    std::optional<double> connect_and_greet() override {
        auto start = Clock::now();
        auto p = Peer::connect();
        if (!p || !p->hello()) return std::nullopt;
        return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }

    std::unique_ptr<PeerClient> client(uint32_t width, uint32_t height, int32_t x, int32_t y) override {
        auto p = Peer::connect();
        if (!p || !p->hello()) return nullptr;
        uint32_t id = p->create_surface(width, height, x, y);
        if (id == 0) return nullptr;
        return std::make_unique<DrapenClient>(std::move(*p), id);
    }

private:
    ServerRun run_;
};

}  // namespace

std::unique_ptr<PeerServer> start_drapen_peer(std::string& why) {
    if (!servers_ready()) return why = "not run: no private /tmp", nullptr;
    auto server = std::make_unique<DrapenServer>();
    if (!server->listening()) return why = "drapen did not start", nullptr;
    return server;
}

}  // namespace drapen::bench
