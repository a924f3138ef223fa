// Round trips through the real server on a 1920 x 1080 virtual display,
// beside a baseline: a poll loop that echoes whatever arrives on a Unix
// socket, the least any server can do for a request. Both run on the two
// CPUs the bench is pinned to (see main.cpp), with the same blocking client.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "report.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

constexpr uint32_t W = 1920, H = 1080;
constexpr const char* ECHO_PATH = "/tmp/drapen-bench-echo.sock";

// The baseline peer, shaped like drapen's loop: poll with a time-out, a
// non-blocking read, a reply.
[[noreturn]] void echo_loop(int listen_fd) {
    int conn = -1;
    unsigned char buf[4096];
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {conn, POLLIN, 0}};
        if (poll(p, conn < 0 ? 1 : 2, 100) < 0) continue;
        if (p[0].revents & POLLIN) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (conn < 0) conn = fd;
            else if (fd >= 0) close(fd);
        }
        if (conn < 0 || !(p[1].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) _exit(0);
        if (n > 0 && send(conn, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) _exit(1);
    }
}

// A forked echo process, connected; it ends when the connection closes.
struct Echo {
    pid_t pid = -1;
    std::optional<testkit::Client> peer;

    Echo() {
        unlink(ECHO_PATH);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ECHO_PATH);
        if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0)
            return;
        pid = fork();
        if (pid == 0) echo_loop(fd);
        close(fd);
        peer = testkit::Client::connect(ECHO_PATH);
    }
    ~Echo() {
        peer.reset();
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// One server for both round trips, with a greeted client for each.
struct RoundTripServer {
    testkit::Server server{server_options(W, H)};
    std::optional<testkit::Client> greeter, committer;
    uint32_t surface_id = 0;

    RoundTripServer() {
        if (!listening(server)) return;
        greeter = testkit::Client::connect();
        committer = testkit::Client::connect();
        if (!greeter || !committer || !greet(*greeter) || !greet(*committer)) return;
        if (auto made = committer->create_surface(2, 240, 160, 400, 300)) surface_id = made->hdr.surface_id;
    }
};

RoundTripServer* round_trip_server() {
    static std::unique_ptr<RoundTripServer> s = servers_ready() ? std::make_unique<RoundTripServer>() : nullptr;
    return s.get();
}

Echo* echo() {
    static std::unique_ptr<Echo> e = servers_ready() ? std::make_unique<Echo>() : nullptr;
    return e && e->peer ? e.get() : nullptr;
}

// The echo carries a message of the greeting's size both ways.
void BM_echo_round_trip(benchmark::State& state) {
    Echo* e = echo();
    if (!e) return state.SkipWithError("no echo peer");
    MsgHello msg = testkit::make_hello(1);
    MsgHello back{};
    for (auto _ : state) {
        if (!e->peer->send_msg(msg) || !e->peer->read_exact(&back, sizeof back, testkit::FOREVER))
            return state.SkipWithError("echo failed");
    }
}

void BM_hello_round_trip(benchmark::State& state) {
    RoundTripServer* s = round_trip_server();
    if (!s || !s->greeter) return state.SkipWithError("no server");
    // One read for the whole reply, as the echo's client does.
    MsgHello msg = testkit::make_hello(100);
    MsgHello ack{};
    for (auto _ : state) {
        if (!s->greeter->send_msg(msg) || !s->greeter->read_exact(&ack, sizeof ack, testkit::FOREVER) || ack.hdr.op != MSG_HELLO_ACK)
            return state.SkipWithError("no MSG_HELLO_ACK");
    }
}

void BM_commit_round_trip(benchmark::State& state) {
    RoundTripServer* s = round_trip_server();
    if (!s || s->surface_id == 0) return state.SkipWithError("no surface");
    for (auto _ : state) {
        if (!s->committer->commit_surface(3, s->surface_id, testkit::FOREVER)) return state.SkipWithError("no MSG_COMMIT_DONE");
    }
}

BENCHMARK(BM_echo_round_trip)->UseRealTime();
BENCHMARK(BM_hello_round_trip)->UseRealTime();
BENCHMARK(BM_commit_round_trip)->UseRealTime();

// 16 clients, each with a 240 x 160 surface of its own, committing as fast
// as the server answers for a fixed time. Counts per client show whether
// any of them was starved.
struct Throughput {
    double per_second = 0;
    long total = 0, fewest = 0, most = 0;
};

constexpr int CLIENTS = 16;
constexpr auto RUN_TIME = std::chrono::seconds(3);

std::optional<Throughput> sixteen_clients() {
    testkit::Server server(server_options(W, H));
    if (!listening(server)) return std::nullopt;
    std::vector<testkit::Client> peers;
    std::vector<uint32_t> ids;
    for (int i = 0; i < CLIENTS; ++i) {
        auto p = testkit::Client::connect();
        if (!p || !greet(*p)) return std::nullopt;
        auto made = p->create_surface(2, 240, 160, (i % 8) * 240, (i / 8) * 160);
        if (!made) return std::nullopt;
        peers.push_back(std::move(*p));
        ids.push_back(made->hdr.surface_id);
    }
    std::optional<Race> race = commit_race(CLIENTS, RUN_TIME, [&](int i) {
        return peers[size_t(i)].commit_surface(3, ids[size_t(i)], testkit::FOREVER);
    });
    if (!race) return std::nullopt;
    Throughput t;
    t.fewest = race->counts[0];
    for (long c : race->counts) {
        t.total += c;
        t.fewest = std::min(t.fewest, c);
        t.most = std::max(t.most, c);
    }
    t.per_second = static_cast<double>(t.total) / race->seconds;
    return t;
}

}  // namespace

void round_trip_rows(const Results& r) {
    add_comparison(r, "round trip MSG_HELLO -> MSG_HELLO_ACK", "BM_hello_round_trip",
                   "poll-based echo of 24 bytes", "BM_echo_round_trip", 1.25);
    add_comparison(r, "round trip MSG_COMMIT of 240x160 -> MSG_COMMIT_DONE", "BM_commit_round_trip",
                   "poll-based echo of 24 bytes", "BM_echo_round_trip", 3.0);
    if (!servers_ready()) return;
    std::optional<Throughput> t = sixteen_clients();
    auto one = r.find("BM_commit_round_trip");
    if (!t) {
        add_row({"16 clients committing at once", "failed", "", "", NAN, NAN});
        return;
    }
    Row total{"16 clients committing at once: commits/s, all together",
              format_number(t->per_second, 0), "one client alone: 1 / commit round trip", "", NAN, NAN};
    if (one != r.end()) {
        total.baseline_figure = format_number(1e9 / one->second, 0);
        total.ratio = t->per_second / (1e9 / one->second);
    }
    add_row(total);
    // Fair service gives every client about the mean; none may fall far behind.
    double mean = static_cast<double>(t->total) / CLIENTS;
    add_row({"16 clients: commits of the slowest / fastest client",
             std::to_string(t->fewest) + " / " + std::to_string(t->most), "mean per client",
             format_number(mean, 0), static_cast<double>(t->fewest) / mean, 0.5, true});
}

}  // namespace drapen::bench
