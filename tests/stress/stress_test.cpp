// Stress: the real server on the virtual display under sixteen clients at
// once for a bounded time (DRAPEN_STRESS_SECONDS, 3 by default; the long
// run is tools/reliability's), with a seed that is printed and can be given
// back (DRAPEN_STRESS_SEED). Its figures go to $DRAPEN_TEST_FIGURES.
//
// Fifteen clients send random valid and invalid requests: they create,
// draw, commit and destroy surfaces, name unknown and foreign ids, send
// unknown ops and short or oversized messages, pipeline several requests,
// write messages in pieces with pauses, break off in the middle of a
// message, hang up while they own surfaces, and break the framing or the
// greeting on purpose. One client never reads. A prober keeps trying a
// seventeenth connection, and both input devices are flooded with events.
//
// Every connection's bytes are checked as they arrive (session_check.hpp):
// whole messages only, each reply in the order of its request and right
// for it. Afterwards the server must answer a new client, show exactly the
// surfaces that survived over the background with the pointer on top, refuse
// a connection beyond the sixteenth, hold no more descriptors, segments or
// memory than before, and end on Escape with its socket path removed.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "figures.hpp"
#include "session_check.hpp"

namespace drapen::testkit {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int32_t W = 320;
constexpr int32_t H = 240;
constexpr int ACTORS = 15;  // and the client that never reads: sixteen
constexpr int32_t FINAL_X = 3, FINAL_Y = 3;  // where the pointer is put at the end
constexpr auto REPLY_TIME = 10s;             // a reply later than this is a fault

uint64_t env_number(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Figures {
    std::atomic<uint64_t> connections{0}, refused{0}, requests{0}, bad{0}, replies{0}, errors{0}, lost{0};
    std::atomic<uint64_t> events_sent{0}, events_read{0}, surfaces{0}, pieces{0}, cut{0}, hang_ups{0};
    std::atomic<uint64_t> deaf_holds{0}, probes{0}, probes_refused{0};

    void add(const check::Counts& c) {
        requests += c.requests;
        bad += c.bad;
        replies += c.replies;
        errors += c.errors;
        lost += c.lost;
        events_read += c.events;
        surfaces += c.surfaces;
    }
};

class Faults {
public:
    void add(const std::string& who, const std::string& what) {
        std::lock_guard lock(mutex_);
        if (list_.size() < 50) list_.push_back(who + ": " + what);
    }
    std::vector<std::string> list() {
        std::lock_guard lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

// One connection and the checker that follows it: the kit's raw peer, with
// every byte that goes out or comes in shown to the checker.
class Conn {
public:
    static std::optional<Conn> open(check::IdLedger& ledger, Figures& figures) {
        auto client = Client::connect();
        if (!client) return std::nullopt;
        ++figures.connections;
        return Conn(std::move(*client), ledger, figures);
    }
    Conn(Conn&& o) noexcept
        : client_(std::move(o.client_)), check_(std::move(o.check_)), figures_(std::exchange(o.figures_, nullptr)),
          write_failed_(o.write_failed_) {}
    Conn& operator=(Conn&&) = delete;
    ~Conn() {
        if (figures_) figures_->add(check_.counts());
    }

    check::SessionCheck& check() { return check_; }
    // A write failed: the server has closed the connection, and what it
    // sent before that is still to be read.
    [[nodiscard]] bool write_failed() const { return write_failed_; }

    // Writes all of it; the checker learns exactly the bytes that went out.
    bool write(std::span<const uint8_t> b) {
        while (!b.empty()) {
            ssize_t w = write_some(b, true);
            if (w <= 0) return false;
            b = b.subspan(static_cast<size_t>(w));
        }
        return true;
    }

    // As much as the socket takes now or, with `wait`, once it takes any;
    // 0 when it takes nothing without waiting, -1 on an error.
    ssize_t write_some(std::span<const uint8_t> b, bool wait) {
        ssize_t w = client_.send_some(b, wait);
        if (w > 0) check_.sent(b.data(), static_cast<size_t>(w));
        if (w < 0) write_failed_ = true;
        return w;
    }

    enum class Got { data, time_out, closed };
    // Reads what there is; the end of the stream and a reset are a close.
    Got read_some(Clock::time_point deadline) {
        ssize_t r = client_.read_some(buf_, left_until(deadline));
        if (r < 0) return Got::time_out;
        if (r == 0) return Got::closed;
        check_.received(buf_.data(), static_cast<size_t>(r));
        return Got::data;
    }

private:
    Conn(Client client, check::IdLedger& ledger, Figures& figures)
        : client_(std::move(client)), check_(W, H, &ledger), figures_(&figures) {}
    Client client_;
    check::SessionCheck check_;
    Figures* figures_;
    bool write_failed_ = false;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(65536);
};

struct Shown {
    int32_t x, y;
    uint32_t w, h, colour;
};

// A client with a random mix of everything a client may do, right or wrong.
class Actor {
public:
    Actor(std::string name, uint64_t seed, Figures& figures, Faults& faults, check::IdLedger& ledger)
        : name_(std::move(name)), rng_(seed), figures_(figures), faults_(faults), ledger_(ledger) {}

    void run(const std::atomic<bool>& stop) {
        while (!stop) {
            if (!conn_ && connect_and_greet() != Greeting::greeted) {
                pause(2, 20);
                continue;
            }
            one_step();
            pause(0, 3);
        }
    }

    // Shows every surface it owns as it is now, and waits until that is on
    // the screen. The connection and the surfaces stay. Hang-ups of the run
    // (the client that sent ahead, the prober, other actors) hold their
    // slots until the server has seen them, and a connection refused until
    // then is tried again.
    bool finish() {
        for (auto deadline = Clock::now() + REPLY_TIME; !conn_;) {
            Greeting g = connect_and_greet();
            if (g == Greeting::greeted) break;
            if (g == Greeting::failed || Clock::now() >= deadline) return false;
            pause(2, 20);
        }
        for (auto& [id, s] : owned_) send(make_commit(next_seq(), id));
        return settle() && sync();
    }

    [[nodiscard]] std::vector<Shown> shown() const {
        std::vector<Shown> out;
        for (const auto& [id, s] : owned_) out.push_back(s.shown);
        return out;
    }
    void disconnect() { reset(); }

private:
    struct Owned {
        SharedSurface shm;
        Shown shown;
    };

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    void pause(int lo_ms, int hi_ms) { std::this_thread::sleep_for(std::chrono::milliseconds(pick(lo_ms, hi_ms))); }
    uint32_t next_seq() { return ++seq_; }
    uint32_t colour() { return (static_cast<uint32_t>(rng_()) & 0xFFFFFF) | 0x01000000; }  // never a server colour

    void fault(const std::string& what) {
        faults_.add(name_, what);
        reset();
    }
    void reset() {
        owned_.clear();  // detaches before the connection goes
        positions_.clear();
        conn_.reset();
    }

    bool send(const std::vector<uint8_t>& b) { return conn_ && conn_->write(b); }
    template <class T>
    bool send(const T& msg) {
        return send(bytes_of(msg));
    }

    // Pieces of 1 to 3 cuts with pauses between, as a slow client writes.
    bool send_in_pieces(const std::vector<uint8_t>& b) {
        ++figures_.pieces;
        size_t at = 0;
        for (int cuts = pick(1, 3); cuts > 0 && at + 1 < b.size(); --cuts) {
            size_t next = at + static_cast<size_t>(pick(1, static_cast<int>(b.size() - at - 1)));
            if (!conn_->write(std::span(b).subspan(at, next - at))) return false;
            at = next;
            pause(1, 15);
        }
        return conn_->write(std::span(b).subspan(at));
    }

    bool reopen() {
        reset();
        if (auto c = Conn::open(ledger_, figures_)) conn_.emplace(std::move(*c));
        return conn_.has_value();
    }

    enum class Greeting { greeted, refused, failed };  // failed: no connect, or a fault
    Greeting connect_and_greet() {
        if (!reopen()) return Greeting::failed;
        if (!send(make_hello(next_seq()))) {
            reset();
            ++figures_.refused;
            return Greeting::refused;
        }
        auto deadline = Clock::now() + REPLY_TIME;
        while (conn_->check().waiting()) {
            auto got = conn_->read_some(deadline);
            if (got == Conn::Got::data) continue;
            if (got == Conn::Got::closed && refused_at_once()) {
                reset();
                ++figures_.refused;
                return Greeting::refused;
            }
            fault(got == Conn::Got::closed ? "greeting: " + closed_why() : "no answer to the greeting");
            return Greeting::failed;
        }
        return checked() ? Greeting::greeted : Greeting::failed;
    }

    // A connection that finds every slot taken is closed at once, before it
    // is sent a byte.
    bool refused_at_once() {
        const check::Counts& c = conn_->check().counts();
        return c.replies == 0 && c.events == 0 && conn_->check().why().empty();
    }

    std::string closed_why() {
        conn_->check().closed(false);
        return conn_->check().why().empty() ? "closed" : conn_->check().why();
    }

    bool checked() {
        if (conn_ && !conn_->check().why().empty()) {
            fault(conn_->check().why());
            return false;
        }
        return conn_.has_value();
    }

    // Reads until nothing is owed, drawing and committing every surface
    // that arrives. A close after a closing error ends the connection here.
    // So does a failed write: the checker never saw those bytes, so nothing
    // is owed for them, and the connection is read to its close and judged
    // like any other (a refusal, or a close with its cause).
    bool settle() {
        auto deadline = Clock::now() + REPLY_TIME;
        for (;;) {
            if (!checked()) return false;
            for (const MsgSurfaceCreated& c : conn_->check().take_created()) adopt(c);
            bool ended = conn_->check().ended();  // after the closing error, only the close may come
            if (!ended && !conn_->check().waiting() && !conn_->write_failed()) return true;
            auto got = conn_->read_some(deadline);
            if (got == Conn::Got::time_out) {
                fault(ended ? "not closed after the closing error"
                            : conn_->write_failed() ? "a write failed but the connection stayed open"
                                                    : "no reply in time");
                return false;
            }
            if (got == Conn::Got::closed) {
                if (refused_at_once()) {
                    ++figures_.refused;
                } else if (!conn_->check().closed(false)) {
                    fault(conn_->check().why());
                    return false;
                }
                reset();
                return false;
            }
        }
    }

    void adopt(const MsgSurfaceCreated& c) {
        auto shm = SharedSurface::attach(c);
        if (!shm) return fault("cannot attach segment " + std::to_string(c.shmid));
        auto pos = positions_[c.hdr.seq];
        Shown shown{pos.first, pos.second, c.width, c.height, colour()};
        shm->fill(shown.colour);
        owned_.emplace(c.hdr.surface_id, Owned{std::move(*shm), shown});
        send(make_commit(next_seq(), c.hdr.surface_id));
    }

    // A hello round trip: everything before it has been handled and shown.
    bool sync() {
        send(make_hello(next_seq()));
        return settle();
    }

    uint32_t random_owned() {
        auto it = owned_.begin();
        std::advance(it, pick(0, static_cast<int>(owned_.size()) - 1));
        return it->first;
    }

    std::vector<uint8_t> valid_create() {
        uint32_t seq = next_seq();
        int32_t x = pick(-60, W + 20), y = pick(-60, H + 20);
        positions_[seq] = {x, y};
        return bytes_of(make_create(seq, static_cast<uint32_t>(pick(1, 100)), static_cast<uint32_t>(pick(1, 80)), x, y));
    }

    // A request that changes no surface of this client.
    std::vector<uint8_t> harmless() {
        switch (pick(0, 4)) {
            case 0: return bytes_of(make_hello(next_seq()));
            case 1: return bytes_of(make_commit(next_seq(), static_cast<uint32_t>(pick(1, 5000))));
            case 2: return bytes_of(make_create(next_seq(), 0, 5, 0, 0));
            case 3: return bytes_of(make_destroy(next_seq(), static_cast<uint32_t>(pick(100000, 200000))));
            default: return header_only(static_cast<uint32_t>(pick(5, 300)), 16, next_seq());
        }
    }

    void one_step() {
        bool has = !owned_.empty();
        int op = pick(0, 99);
        if (op < 15) {  // a surface of its own, at most two or three
            if (owned_.size() < static_cast<size_t>(pick(2, 3))) (pick(0, 3) ? send(valid_create()) : send_in_pieces(valid_create()));
        } else if (op < 30 && has) {  // draw anew and commit
            uint32_t id = random_owned();
            Owned& o = owned_.at(id);
            o.shown.colour = colour();
            o.shm.fill(o.shown.colour);
            auto m = bytes_of(make_commit(next_seq(), id));
            pick(0, 3) ? send(m) : send_in_pieces(m);
        } else if (op < 36 && has) {
            uint32_t id = random_owned();
            owned_.erase(id);
            send(make_destroy(next_seq(), id));
        } else if (op < 50) {
            send(harmless());
        } else if (op < 56) {  // a create the server refuses, keeping the connection
            uint32_t seq = next_seq();
            std::vector<uint8_t> m = pick(0, 1) ? bytes_of(make_create(seq, W + 1, 10, 0, 0))
                                                : bytes_of(make_create(seq, 10, 0, 0, 0));
            if (pick(0, 2) == 0) {
                m.resize(28);
                uint32_t len = 28;
                std::memcpy(m.data() + 4, &len, 4);
            }
            send(m);
        } else if (op < 70) {  // several requests in one write
            std::vector<uint8_t> all;
            for (int n = pick(2, 5); n > 0; --n) {
                auto m = harmless();
                all.insert(all.end(), m.begin(), m.end());
            }
            send(all);
        } else if (op < 78) {
            send_in_pieces(harmless());
        } else if (op < 84) {  // a server-to-client op: no reply, then a round trip
            auto m = header_only(static_cast<uint32_t>(pick(0x80, 0x90)), 16, next_seq());
            send(m);
            sync();
        } else if (op < 88) {  // break the framing or the greeting: error, then closed
            std::vector<uint8_t> m;
            switch (pick(0, 2)) {
                case 0: m = header_only(MSG_HELLO, pick(0, 1) ? 15 : MAX_MSG_LEN + 1, next_seq()); break;
                case 1: m = bytes_of(make_hello(next_seq(), static_cast<uint32_t>(pick(1, 9)))); break;
                default:
                    reopen();  // a fresh connection whose first message is no hello
                    m = valid_create();
            }
            send(m);
        } else if (op < 92) {  // break off inside a message
            auto m = valid_create();
            conn_->write(std::span(m).first(static_cast<size_t>(pick(1, static_cast<int>(m.size()) - 1))));
            ++figures_.cut;
            reset();
            return;
        } else if (op < 95) {  // hang up, surfaces and all
            ++figures_.hang_ups;
            reset();
            return;
        } else {
            sync();
        }
        settle();
    }

    std::string name_;
    std::mt19937_64 rng_;
    Figures& figures_;
    Faults& faults_;
    check::IdLedger& ledger_;
    std::optional<Conn> conn_;
    std::map<uint32_t, Owned> owned_;
    std::map<uint32_t, std::pair<int32_t, int32_t>> positions_;  // by the seq of the create
    uint32_t seq_ = 0;
};

// The client that sends ahead of reading: it writes greetings and commits
// of unknown surfaces as fast as the socket takes them, until the server,
// its queue full, stops reading from it and the socket stays full. It is
// never dropped for that. Only then does it read, and what it was sent must
// be every reply, whole and in order; then it hangs up and starts again.
void deaf_client(const std::atomic<bool>& stop, Figures& figures, Faults& faults, check::IdLedger& ledger) {
    uint32_t seq = 0;
    while (!stop) {
        auto conn = Conn::open(ledger, figures);
        if (!conn) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        bool failed = false;
        std::vector<uint8_t> pending;
        for (int stalls = 0; !stop && !failed && stalls < 20;) {
            for (int i = 0; pending.size() < 4096; ++i) {
                auto m = i % 4 != 3 ? bytes_of(make_hello(++seq)) : bytes_of(make_commit(++seq, 0xFFFFFF));
                pending.insert(pending.end(), m.begin(), m.end());
            }
            ssize_t w = conn->write_some(pending, false);
            if (w < 0) failed = true;
            else if (w == 0) ++stalls, std::this_thread::sleep_for(1ms);
            else stalls = 0, pending.erase(pending.begin(), pending.begin() + w);
        }
        if (stop) return;  // hangs up
        auto deadline = Clock::now() + REPLY_TIME;
        Conn::Got got = Conn::Got::data;
        while (conn->check().waiting() && (got = conn->read_some(deadline)) == Conn::Got::data) {
        }
        const check::Counts& c = conn->check().counts();
        bool closed = failed || got == Conn::Got::closed;
        if (closed && c.replies == 0 && c.events == 0) ++figures.refused;  // every slot was taken
        else if (closed) faults.add("deaf client", "dropped for sending ahead");
        else if (!conn->check().settled()) faults.add("deaf client", conn->check().why());
        else if (got == Conn::Got::time_out) faults.add("deaf client", "replies missing once it read");
        else ++figures.deaf_holds;
    }
}

// Keeps trying one connection more than the actors hold: closed at once
// without a byte while every slot is taken, greeted otherwise.
void prober(const std::atomic<bool>& stop, Figures& figures, Faults& faults) {
    while (!stop) {
        std::this_thread::sleep_for(20ms);
        auto c = Client::connect();
        if (!c) continue;
        ++figures.probes;
        if (!c->send_msg(make_hello(7))) {
            ++figures.probes_refused;
            continue;
        }
        auto msg = c->read_msg(std::chrono::duration_cast<Timeout>(REPLY_TIME));
        if (!msg) {
            if (c->wait_closed(Timeout{0})) ++figures.probes_refused;
            else faults.add("prober", "neither greeted nor closed");
        } else if (header_of(*msg).op != MSG_HELLO_ACK || header_of(*msg).seq != 7) {
            faults.add("prober", "unexpected op " + std::to_string(header_of(*msg).op));
        }
    }
}

void input_flood(const std::atomic<bool>& stop, Server& server, uint64_t seed, Figures& figures, Faults& faults) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    while (!stop) {
        for (int i = 0; i < 256; ++i) {
            int device = pick(0, 1);
            bool ok = true;
            switch (pick(0, 8)) {
                case 0: case 1: ok = server.rel(device, REL_X, pick(-15, 15)); break;
                case 2: case 3: ok = server.rel(device, REL_Y, pick(-15, 15)); break;
                case 4: ok = server.abs(device, pick(0, 1) ? ABS_X : ABS_Y, pick(-50, W + 50)); break;
                case 5: ok = server.key(device, BTN_LEFT, pick(0, 1)); break;
                case 6: ok = server.key(device, KEY_ESC, pick(0, 1) ? 0 : 2); break;  // release, repeat
                case 7: ok = server.send_event(device, EV_SYN, SYN_REPORT, 0); break;
                default: ok = server.send_event(device, EV_MSC, MSC_SCAN, pick(0, 1000)); break;
            }
            if (!ok) {
                faults.add("input flood", "the device stopped taking events");
                return;
            }
            ++figures.events_sent;
        }
        std::this_thread::sleep_for(1ms);
    }
}

long vm_data_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmData:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
    return -1;
}

// How many clients the server's log shows connected: each "connected" line
// holds its slot until the "gone" line of that slot.
int clients_in_log(const std::string& log) {
    constexpr std::string_view prefix = "drapen: client ";
    std::map<int, bool> held;
    std::string_view rest = log;
    for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        std::string_view line = rest.substr(0, end);
        if (!line.starts_with(prefix)) continue;
        line.remove_prefix(prefix.size());
        int slot = -1;
        auto [after, ec] = std::from_chars(line.data(), line.data() + line.size(), slot);
        if (ec != std::errc{}) continue;
        std::string_view what = line.substr(static_cast<size_t>(after - line.data()));
        if (what == " connected") held[slot] = true;
        if (what == " gone") held[slot] = false;
    }
    return static_cast<int>(std::count_if(held.begin(), held.end(), [](const auto& h) { return h.second; }));
}

// Background, the surviving surfaces (where several overlap, any of them
// may be on top: their order is the server's slot order), the pointer.
std::vector<std::string> screen_mismatches(const std::vector<uint32_t>& px, const std::vector<Shown>& shown) {
    std::vector<std::string> out;
    for (int32_t y = 0; y < H && out.size() < 10; ++y) {
        for (int32_t x = 0; x < W && out.size() < 10; ++x) {
            std::vector<uint32_t> allowed;
            for (const Shown& s : shown)
                if (x >= s.x && y >= s.y && int64_t{x} < int64_t{s.x} + s.w && int64_t{y} < int64_t{s.y} + s.h)
                    allowed.push_back(s.colour);
            if (allowed.empty()) allowed.push_back(BACKGROUND);
            if (in_pointer(FINAL_X, FINAL_Y, x, y)) allowed = {POINTER_COLOUR};
            uint32_t got = px[static_cast<size_t>(y) * W + static_cast<size_t>(x)];
            if (std::find(allowed.begin(), allowed.end(), got) == allowed.end()) {
                char text[96];
                std::snprintf(text, sizeof text, "pixel %d,%d is %08x, %zu candidates, first %08x", x, y, got,
                              allowed.size(), allowed[0]);
                out.emplace_back(text);
            }
        }
    }
    return out;
}

// What a run leaves for the checks: its counts, the faults the clients
// found, and the clients that are still connected.
struct StressRun {
    uint64_t seed;
    int seconds;
    Figures figures;
    Figures deaf;  // apart: it writes far more than the server ever reads
    Faults faults;
    check::IdLedger ledger;
    std::vector<std::unique_ptr<Actor>> actors;
};

// Fifteen clients that read, one that never does, a prober and an input
// flood, all at once for the run's seconds.
void run_clients(Server& server, StressRun& run) {
    for (int i = 0; i < ACTORS; ++i)
        run.actors.push_back(std::make_unique<Actor>("client " + std::to_string(i), run.seed * 1000 + i, run.figures,
                                                     run.faults, run.ledger));
    std::atomic<bool> stop{false}, flood_stop{false};
    std::vector<std::thread> threads;
    for (auto& a : run.actors) threads.emplace_back([&a, &stop] { a->run(stop); });
    threads.emplace_back([&] { deaf_client(stop, run.deaf, run.faults, run.ledger); });
    threads.emplace_back([&] { prober(stop, run.figures, run.faults); });
    std::thread flood([&] { input_flood(flood_stop, server, run.seed, run.figures, run.faults); });
    std::this_thread::sleep_for(std::chrono::seconds(run.seconds));
    stop = true;
    for (auto& t : threads) t.join();
    flood_stop = true;
    flood.join();
}

// What survived is shown as its owner last drew it, the pointer where the
// last events put it.
void expect_survivors_shown(Server& server, StressRun& run) {
    std::vector<Shown> shown;
    for (auto& a : run.actors) {
        EXPECT_TRUE(a->finish());
        auto s = a->shown();
        shown.insert(shown.end(), s.begin(), s.end());
    }
    ASSERT_TRUE(server.abs(0, ABS_X, FINAL_X) && server.abs(1, ABS_Y, FINAL_Y));
    std::vector<std::string> wrong;
    eventually([&] { return (wrong = screen_mismatches(server.pixels(), shown)).empty(); }, 10s, 50ms);
    for (const std::string& w : wrong) ADD_FAILURE() << w;
    if (wrong.empty()) return;
    server.save_png(screenshot_path() + ".survivors.png");
    for (const Shown& s : shown) std::printf("survivor %ux%u at %d,%d colour %08x\n", s.w, s.h, s.x, s.y, s.colour);
}

// The sixteenth client is served, a seventeenth is closed at once, and once
// the others have gone the new one has its surface shown. Hang-ups of the
// run may still be in the server's queue: each step waits until the log
// shows exactly the clients the test holds.
void expect_sixteen_served(Server& server, StressRun& run) {
    auto held_in_log = [&](int n) {
        int seen = -1;
        eventually([&] { return (seen = clients_in_log(server.out())) == n; }, 10s, 20ms);
        return seen;
    };
    // The count is only as good as the log: the server drops lines while
    // its output takes nothing, and says so.
    auto log_note = [&] {
        return server.out().find(" log lines dropped\n") != std::string::npos ? " (the server dropped log lines)" : "";
    };
    EXPECT_EQ(held_in_log(ACTORS), ACTORS) << "clients connected after the run" << log_note();
    Client fresh = greeted_client();
    ASSERT_EQ(held_in_log(ACTORS + 1), ACTORS + 1) << "clients connected with the new one" << log_note();
    auto beyond = Client::connect();
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->wait_closed()) << "a connection beyond sixteen was kept";
    for (auto& a : run.actors) a->disconnect();
    auto made = create(fresh, 8, 8, W - 8, H - 8, 90);
    auto pixels = SharedSurface::attach(made);
    ASSERT_TRUE(pixels);
    pixels->fill(0x00ABCDEF);
    EXPECT_TRUE(commit(fresh, made.hdr.surface_id, 91));
    ASSERT_TRUE(fresh.sync());
    EXPECT_EQ(server.pixel(W - 1, H - 1), 0x00ABCDEFu);
}

// Nothing is left of any client: descriptors, segments and memory are as
// before the run.
void expect_nothing_left(Server& server, int fds_before, long data_before) {
    auto settled = [&] { return count_fds(server.pid()) == fds_before && shm_segments(server.pid()).empty(); };
    eventually(settled, 10s, 20ms);
    EXPECT_EQ(count_fds(server.pid()), fds_before) << "descriptors";
    EXPECT_TRUE(shm_segments(server.pid()).empty()) << shm_segments(server.pid()).size() << " segments";
#ifndef DRAPEN_SANITIZED  // the sanitizers' own bookkeeping grows; their leak check runs at the exit
    EXPECT_EQ(vm_data_kb(server.pid()), data_before) << "data segment in kB";
#else
    (void)data_before;
#endif
}

// No reply lost, the deaf client held back and answered, input delivered;
// the counts are recorded as figures of the run.
void expect_and_record_figures(StressRun& run) {
    const Figures& f = run.figures;
    for (const auto& [name, value] :
         {std::pair{"seed", run.seed}, {"seconds", static_cast<uint64_t>(run.seconds)},
          {"connections", f.connections.load()}, {"refused", f.refused.load()}, {"requests", f.requests.load()},
          {"bad", f.bad.load()}, {"replies", f.replies.load()}, {"errors", f.errors.load()},
          {"surfaces", f.surfaces.load()}, {"pieces", f.pieces.load()}, {"cut", f.cut.load()},
          {"hang_ups", f.hang_ups.load()}, {"probes", f.probes.load()}, {"probes_refused", f.probes_refused.load()},
          {"deaf_connections", run.deaf.connections.load()}, {"deaf_holds", run.deaf.deaf_holds.load()},
          {"deaf_replies", run.deaf.replies.load()}, {"deaf_lost_errors", run.deaf.lost.load()},
          {"events_sent", f.events_sent.load()}, {"events_read", f.events_read.load()},
          {"faults", static_cast<uint64_t>(run.faults.list().size())}})
        record_figure(std::string("stress_") + name, value);
    EXPECT_EQ(f.lost, 0u) << "a client that reads lost a reply";
    EXPECT_GT(run.deaf.deaf_holds, 0u) << "the client that sends ahead was never held back and answered";
    EXPECT_GT(f.events_read, 0u) << "no input event reached a client";
}

// Escape ends it in order: status 0, the socket path gone, nothing said on
// standard error.
void expect_orderly_end(Server& server) {
    ASSERT_TRUE(server.key(0, KEY_ESC, 1));
    EXPECT_EQ(server.wait_exit(Timeout{10000}), 0);
    EXPECT_NE(::access(SOCKET_PATH, F_OK), 0);
    EXPECT_EQ(server.err(), "");
}

TEST(Stress, SixteenClientsAndAFloodLoseNothing) {
    StressRun run{.seed = env_number("DRAPEN_STRESS_SEED", 20240607),
            .seconds = static_cast<int>(env_number("DRAPEN_STRESS_SECONDS", 3))};
    std::printf("stress seed %llu for %d s (DRAPEN_STRESS_SEED, DRAPEN_STRESS_SECONDS)\n",
                static_cast<unsigned long long>(run.seed), run.seconds);
    std::fflush(stdout);

    Server server({.screen = {.width = W, .height = H}});
    ASSERT_TRUE(server.wait_listening());
    {
        Client first = greeted_client();  // the first frame is done
    }
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    const int fds_before = count_fds(server.pid());
    const long data_before = vm_data_kb(server.pid());

    run_clients(server, run);
    ASSERT_NO_FATAL_FAILURE(expect_survivors_shown(server, run));
    ASSERT_NO_FATAL_FAILURE(expect_sixteen_served(server, run));
    for (const std::string& f : run.faults.list()) ADD_FAILURE() << f;
    expect_nothing_left(server, fds_before, data_before);
    expect_and_record_figures(run);
    expect_orderly_end(server);
}

}  // namespace
}  // namespace drapen::testkit
