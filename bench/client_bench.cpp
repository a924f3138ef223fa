// What libdrapen-client costs a client: per commit, its round trip and the
// client's own CPU time through drapen_commit against the same work written
// by hand (the test kit's raw client) on the real server; per input event,
// the CPU time from the socket to a decoded event (drapen_dispatch and
// drapen_next_event) against the documented hand-written loop (header, then
// payload, per message), with the events written by a scripted peer in this
// process so that no server time is counted.
#include <drapen/client.h>
#include <linux/input-event-codes.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "report.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

constexpr int ROUNDS = 7, COMMITS = 400, BATCHES = 200, BATCH = 100;

double now_ns(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Real and this thread's CPU nanoseconds per step over `count` steps.
struct Cost {
    std::vector<double> real, cpu;
    bool measure(int count, const std::function<bool()>& step) {
        double r = now_ns(CLOCK_MONOTONIC), c = now_ns(CLOCK_THREAD_CPUTIME_ID);
        for (int i = 0; i < count; ++i)
            if (!step()) return false;
        real.push_back((now_ns(CLOCK_MONOTONIC) - r) / count);
        cpu.push_back((now_ns(CLOCK_THREAD_CPUTIME_ID) - c) / count);
        return true;
    }
};

void cost_rows(const std::string& work, const Cost& lib, const std::string& by_hand, const Cost& raw,
               bool with_real) {
    auto row = [&](const std::string& what, const std::vector<double>& a, const std::vector<double>& b) {
        double x = median(a), y = median(b);
        add_row({what, std::isnan(x) ? "failed" : format_time(x), by_hand, std::isnan(y) ? "failed" : format_time(y),
                 x / y, NAN});
    };
    if (with_real) row(work + ": round trip", lib.real, raw.real);
    row(work + ": client CPU", lib.cpu, raw.cpu);
}

void commit_costs() {
    testkit::Server server(server_options(1920, 1080));
    if (!listening(server)) return;
    drapen_connection* conn = nullptr;
    drapen_surface* surface = nullptr;
    auto raw = testkit::Client::connect();
    std::optional<MsgSurfaceCreated> made;
    if (drapen_connect(0, &conn) != 0 || drapen_surface_create(conn, 400, 300, 240, 160, &surface) != 0 || !raw ||
        !greet(*raw) || !(made = raw->create_surface(2, 240, 160, 400, 300, testkit::FOREVER))) {
        drapen_disconnect(conn);
        return add_row({"libdrapen-client commit", "failed", "", "", NAN, NAN});
    }
    Cost lib, hand;
    for (int r = 0; r < ROUNDS; ++r) {
        lib.measure(COMMITS, [&] { return drapen_commit(conn, surface) == 0; });
        hand.measure(COMMITS, [&] { return raw->commit_surface(3, made->hdr.surface_id, testkit::FOREVER); });
    }
    drapen_disconnect(conn);
    cost_rows("240x160 commit through libdrapen-client (drapen_commit)", lib,
              "by hand: the test kit's raw client (poll, then header and payload reads)", hand, true);
}

// A scripted server on the socket path: greets, gives one surface of a
// segment of this process, answers the greeting that follows it, then
// carries whatever the bench writes.
struct ScriptedPeer {
    testkit::Fd listener, conn;
    int shmid = -1;

    bool start(drapen_connection** lib) {
        ::unlink(SOCKET_PATH);  // the benchmarks' servers are done with it
        listener = testkit::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = socket_address();
        if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener.get(), 1) != 0)
            return false;
        shmid = ::shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
        std::thread serve([&] { answer(); });
        drapen_surface* s = nullptr;
        bool ok = drapen_connect(0, lib) == 0 && drapen_surface_create(*lib, 0, 0, 4, 4, &s) == 0;
        serve.join();
        return ok;
    }
    void answer() {
        conn = testkit::Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        MsgHello hello{};
        MsgCreateSurface create{};
        if (!read_full(conn.get(), &hello, sizeof hello)) return;
        MsgHello ack{{MSG_HELLO_ACK, sizeof ack, hello.hdr.seq, 0}, 0, 0};
        if (!write_all(conn.get(), &ack, sizeof ack) || !read_full(conn.get(), &create, sizeof create)) return;
        MsgSurfaceCreated made{{MSG_SURFACE_CREATED, sizeof made, create.hdr.seq, 1}, HANDLE_KIND_SHM, shmid, 4, 4,
                               16, 64};
        if (!write_all(conn.get(), &made, sizeof made) || !read_full(conn.get(), &hello, sizeof hello)) return;
        ack.hdr.seq = hello.hdr.seq;
        (void)write_all(conn.get(), &ack, sizeof ack);
    }
    ~ScriptedPeer() {
        if (shmid >= 0) ::shmctl(shmid, IPC_RMID, nullptr);
        ::unlink(SOCKET_PATH);
    }
};

// A batch of events as the server sends them: keys a to j pressed and
// released, or relative moves.
std::vector<MsgInputEvent> batch(bool keys) {
    std::vector<MsgInputEvent> out;
    for (int i = 0; i < BATCH; ++i) {
        MsgInputEvent ev{{MSG_INPUT_EVENT, sizeof ev, 0, 1}, EV_REL, REL_X, 1, i, 0};
        if (keys) ev.type = EV_KEY, ev.code = KEY_Q + uint32_t(i / 2 % 10), ev.value = i % 2 ? 0 : 1;
        out.push_back(ev);
    }
    return out;
}

// Where the hand-written loop's result goes, so that it is not left out.
volatile long sink = 0;

// The documented hand-written client's loop: header, payload, then a look
// at the type.
bool by_hand(int fd, int count) {
    long seen = 0;
    for (int i = 0; i < count; ++i) {
        MsgInputEvent ev;
        if (!read_full(fd, &ev.hdr, sizeof ev.hdr) || !read_full(fd, &ev.type, ev.hdr.len - sizeof ev.hdr))
            return false;
        seen += ev.type == EV_KEY ? ev.code : ev.value;
    }
    sink = seen;
    return true;
}

bool through_library(drapen_connection* conn, int count) {
    drapen_event ev;
    for (int got = 0; got < count;) {
        if (drapen_dispatch(conn, -1) < 0) return false;
        while (drapen_next_event(conn, &ev)) ++got;
    }
    return true;
}

void event_costs() {
    drapen_connection* conn = nullptr;
    ScriptedPeer peer;
    int pair[2];
    if (!peer.start(&conn) || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        drapen_disconnect(conn);
        return add_row({"libdrapen-client events", "failed", "", "", NAN, NAN});
    }
    testkit::Fd hand_in(pair[0]), hand_out(pair[1]);
    for (bool keys : {true, false}) {
        auto events = batch(keys);
        size_t bytes = events.size() * sizeof(MsgInputEvent);
        Cost lib, hand;
        for (int r = 0; r < ROUNDS; ++r) {
            // Each batch is in the socket before the clock runs for it.
            lib.measure(BATCHES, [&] {
                return write_all(peer.conn.get(), events.data(), bytes) && through_library(conn, BATCH);
            });
            hand.measure(BATCHES, [&] {
                return write_all(hand_out.get(), events.data(), bytes) && by_hand(hand_in.get(), BATCH);
            });
        }
        for (Cost* c : {&lib, &hand})
            for (double& ns : c->cpu) ns /= BATCH;
        cost_rows(keys ? "key event through libdrapen-client (key symbol and text by libxkbcommon)"
                       : "pointer motion event through libdrapen-client (surface coordinates, enter and leave)",
                  lib, "the raw event read by hand (header, then payload)", hand, false);
    }
    drapen_disconnect(conn);
}

}  // namespace

void client_rows() {
    if (!servers_ready()) return;
    commit_costs();
    event_costs();
}

}  // namespace drapen::bench
