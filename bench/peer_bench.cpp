// drapen beside the X server on its virtual framebuffer, at the same work:
// connecting, committing a 240 x 160 surface (back to back and from idle),
// updating the whole 1920 x 1080 screen, and sixteen clients committing at
// once, spread over the screen or packed edge to edge. Each server runs
// pinned to one CPU and every client to the other; the two servers take
// turns over several rounds, each round with freshly started servers, in
// alternating order, so that a busy machine slows both alike. Commits from
// idle alternate between the two servers one by one: waking an idle CPU is
// most of that figure, and how long it takes drifts from second to second
// (a bare poll loop echoing 32 bytes from idle took 75 to 105 us at the
// median over three runs on one machine, 84 to 276 us at the 90th
// percentile), so each server meets the machine as the other does.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "peer.hpp"
#include "report.hpp"
#include "server_run.hpp"

namespace drapen::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int ROUNDS = 5;
constexpr int GREETINGS = 100, COMMITS = 400, IDLE_COMMITS = 30, FULL_UPDATES = 30;
constexpr auto IDLE_GAP = std::chrono::milliseconds(10);
constexpr auto CLIENTS_TIME = std::chrono::seconds(2);
constexpr int CLIENTS = 16;
constexpr uint32_t SMALL_W = 240, SMALL_H = 160, FULL_W = 1920, FULL_H = 1080;

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Nanoseconds the process has run on a CPU, all its threads together.
double cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = NAN;
    in >> ns;
    return ns;
}

// What one server did, every round's figures together.
struct Figures {
    std::vector<double> greet, commit, idle_commit, full_update, full_cpu, completion;
    struct Crowd {
        std::vector<double> per_second, cpu_per_commit, slowest_share;
    } spread, packed;
};

// Where the sixteen surfaces go: a 4 x 4 grid spread over the screen with
// room between, or packed edge to edge into 960 x 640 at the top left.
struct Place {
    int32_t x, y;
};
Place spread_place(int i) { return {(i % 4) * 480 + 120, (i / 4) * 270 + 55}; }
Place packed_place(int i) { return {(i % 4) * 240, (i / 4) * 160}; }

void time_greetings(PeerServer& server, Figures& f) {
    for (int i = 0; i < GREETINGS; ++i)
        if (auto ns = server.connect_and_greet()) f.greet.push_back(*ns);
}

// Times COMMITS commits back to back, until the first that fails.
void time_back_to_back(PeerClient& c, bool (PeerClient::*commit)(), std::vector<double>& out) {
    for (int i = 0; i < COMMITS; ++i) {
        auto start = Clock::now();
        if (!(c.*commit)()) return;
        out.push_back(ns_since(start));
    }
}

void time_small_commits(PeerServer& server, Figures& f) {
    auto c = server.client(SMALL_W, SMALL_H, 400, 300);
    if (!c || !c->commit_until_shown()) return;
    time_back_to_back(*c, &PeerClient::commit, f.commit);
}

// A server at work in a round, and where its figures go.
struct Running {
    PeerServer* server;
    Figures* figures;
};

// Commits from idle, the servers' in turn, the first of them going first.
void time_idle_commits(const std::vector<Running>& servers) {
    std::vector<std::unique_ptr<PeerClient>> clients;
    for (const Running& r : servers) {
        auto c = r.server->client(SMALL_W, SMALL_H, 400, 300);
        if (!c || !c->commit_until_shown()) return;
        clients.push_back(std::move(c));
    }
    for (int i = 0; i < IDLE_COMMITS; ++i) {
        for (size_t k = 0; k < clients.size(); ++k) {
            std::this_thread::sleep_for(IDLE_GAP);  // the server goes back to sleep
            auto start = Clock::now();
            if (!clients[k]->commit_until_shown()) return;
            servers[k].figures->idle_commit.push_back(ns_since(start));
        }
    }
}

// Commits by a client written with the server's own client library, each
// waiting for the server's notice that it is done with the pixels.
void time_completion_commits(PeerServer& server, Figures& f) {
    auto c = server.library_client(SMALL_W, SMALL_H, 400, 300);
    if (!c || !c->commit_with_completion()) return;
    time_back_to_back(*c, &PeerClient::commit_with_completion, f.completion);
}

void time_full_updates(PeerServer& server, Figures& f) {
    auto c = server.client(FULL_W, FULL_H, 0, 0);
    if (!c || !c->commit_until_shown()) return;
    double cpu_before = cpu_ns(server.pid());
    for (int i = 0; i < FULL_UPDATES; ++i) {
        auto start = Clock::now();
        if (!c->commit_until_shown()) return;
        f.full_update.push_back(ns_since(start));
    }
    f.full_cpu.push_back((cpu_ns(server.pid()) - cpu_before) / FULL_UPDATES);
}

// Sixteen clients committing as fast as the server answers, for a fixed time.
void time_crowd(PeerServer& server, const std::function<Place(int)>& place, Figures::Crowd& out) {
    std::vector<std::unique_ptr<PeerClient>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        Place at = place(i);
        auto c = server.client(SMALL_W, SMALL_H, at.x, at.y);
        if (!c || !c->commit_until_shown()) return;
        clients.push_back(std::move(c));
    }
    double cpu_before = cpu_ns(server.pid());
    std::optional<Race> race =
        commit_race(CLIENTS, CLIENTS_TIME, [&](int i) { return clients[size_t(i)]->commit(); });
    double cpu = cpu_ns(server.pid()) - cpu_before;
    if (!race) return;
    long total = 0, fewest = race->counts[0];
    for (long n : race->counts) total += n, fewest = std::min(fewest, n);
    if (total == 0) return;
    out.per_second.push_back(double(total) / race->seconds);
    out.cpu_per_commit.push_back(cpu / double(total));
    out.slowest_share.push_back(double(fewest) / (double(total) / CLIENTS));
}

// Servers on one CPU, clients (this thread and those it starts) on another.
struct Pinning {
    cpu_set_t server{}, client{}, both{};
    bool ok = false;

    Pinning() {
        if (sched_getaffinity(0, sizeof both, &both) != 0) return;
        CPU_ZERO(&server);
        CPU_ZERO(&client);
        int found = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
            if (!CPU_ISSET(cpu, &both)) continue;
            CPU_SET(cpu, found++ == 0 ? &server : &client);
        }
        ok = found == 2 && sched_setaffinity(0, sizeof client, &client) == 0;
    }
    ~Pinning() { sched_setaffinity(0, sizeof both, &both); }
    void pin_server(pid_t pid) const {
        if (ok) sched_setaffinity(pid, sizeof server, &server);
    }
};

// One round of everything but the commits from idle, for one server.
void round_of(PeerServer& server, Figures& f) {
    time_greetings(server, f);
    time_small_commits(server, f);
    time_completion_commits(server, f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // closed clients are gone
    time_full_updates(server, f);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    time_crowd(server, spread_place, f.spread);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    time_crowd(server, packed_place, f.packed);
}

const std::string X_NAME = "X server (Xvfb, MIT-SHM): ";

// A row of drapen's median against the X server's; with `floor` the ratio
// must reach the goal rather than stay under it.
void peer_row(const std::string& work, const std::vector<double>& ours, const std::string& theirs_work,
              const std::vector<double>& theirs, const std::string& x_why,
              const std::function<std::string(double)>& format, double goal = NAN, bool floor = false) {
    double a = median(ours), b = median(theirs);
    Row row{work, std::isnan(a) ? "failed" : format(a), X_NAME + theirs_work, "", NAN, goal, floor};
    row.baseline_figure = !x_why.empty() ? x_why : std::isnan(b) ? "failed" : format(b);
    if (!std::isnan(a) && !std::isnan(b)) row.ratio = a / b;
    add_row(row);
}

std::string per_second(double v) { return format_number(v, 0) + "/s"; }
std::string share(double v) { return format_number(v, 2); }

}  // namespace

void peer_rows() {
    if (!servers_ready()) return;
    Pinning pins;
    Figures ours, theirs;
    std::string drapen_why, x_why;
    bool x_runs = true;
    for (int r = 0; r < ROUNDS; ++r) {
        bool x_first = r % 2 == 1;
        std::unique_ptr<PeerServer> drapen = start_drapen_peer(drapen_why);
        std::unique_ptr<PeerServer> x = x_runs ? start_x_peer(x_why) : nullptr;
        x_runs = x != nullptr;
        std::vector<Running> running;
        for (bool is_x : {x_first, !x_first}) {
            PeerServer* server = is_x ? x.get() : drapen.get();
            if (!server) continue;
            pins.pin_server(server->pid());
            running.push_back({server, is_x ? &theirs : &ours});
        }
        time_idle_commits(running);
        for (const Running& each : running) round_of(*each.server, *each.figures);
    }
    if (x_runs) x_why.clear();
    peer_row("connect and greeting (drapen: MSG_HELLO -> MSG_HELLO_ACK)", ours.greet, "XOpenDisplay", theirs.greet,
             x_why, format_time);
    peer_row("240x160 commit round trip (drapen answers after the repaint)", ours.commit,
             "XShmPutImage + XSync (answered after the copy)", theirs.commit, x_why, format_time);
    peer_row("240x160 commit until the completion notice (drapen_commit of libdrapen-client)", ours.completion,
             "XShmPutImage with a ShmCompletion event, waited for", theirs.completion, x_why, format_time);
    peer_row("240x160 commit until shown, from idle",
             ours.idle_commit, "XShmPutImage + XSync", theirs.idle_commit, x_why, format_time, 0.9);
    peer_row("1920x1080 update until shown, back to back (the same)", ours.full_update, "XShmPutImage + XSync",
             theirs.full_update, x_why, format_time, 0.8);
    peer_row("server CPU per 1920x1080 update (schedstat)", ours.full_cpu, "the same", theirs.full_cpu, x_why,
             format_time);
    peer_row("16 clients committing 240x160 spread over 1920x1080: commits/s", ours.spread.per_second,
             "XShmPutImage + XSync", theirs.spread.per_second, x_why, per_second, 1.2, true);
    peer_row("16 clients spread: server CPU per commit", ours.spread.cpu_per_commit, "the same",
             theirs.spread.cpu_per_commit, x_why, format_time, 1.0);
    // Fair service: the slowest client of drapen against its own mean; the
    // X server's share beside it for comparison.
    Row fair{"16 clients spread: commits of the slowest client / mean", share(median(ours.spread.slowest_share)),
             X_NAME + "the same", x_why.empty() ? share(median(theirs.spread.slowest_share)) : x_why,
             median(ours.spread.slowest_share), 0.9, true};
    add_row(fair);
    peer_row("16 clients committing 240x160 packed edge to edge in 960x640: commits/s", ours.packed.per_second,
             "XShmPutImage + XSync", theirs.packed.per_second, x_why, per_second);
    peer_row("16 clients packed: server CPU per commit", ours.packed.cpu_per_commit, "the same",
             theirs.packed.cpu_per_commit, x_why, format_time);
}

}  // namespace drapen::bench
