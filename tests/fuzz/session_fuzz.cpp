// Fuzz target: arbitrary byte streams from up to seventeen clients at once,
// through the server's real session handling, dispatch, surface table,
// input forwarding and composition, on an in-memory screen. Each input is a
// script of steps; every step is one control byte, one length byte and that
// many data bytes:
//
//   control & 0x1f   which client, modulo 17 (the seventeenth finds every
//                    slot taken once the others are connected)
//   control >> 5     0 send the data, then run passes until nothing is ready
//                    1 send the data, then run one pass
//                    2 hang up
//                    3 shut down writing (the server sees the end of stream)
//                    4 feed the data to an input device, 8 bytes an event
//                      (type, code: 16 bits each; value: 32 bits), then one
//                      pass that drains it and serves the clients
//                    5 without data: stop reading, or start again; a client
//                      that stops has the server's end made to send as
//                      little as a socket can, so the server's queue for it
//                      fills. With data: only make it send that little; the
//                      client goes on reading and may lose nothing
//                    6 send the data and run no pass (pieces, pile-ups)
//                    7 run passes until nothing is ready
//
// A client that is not connected connects to the server's listening socket
// first and is accepted by the next pass. Passes are the server loop's own
// (run_pass, loop.cpp), with no wait. The listener, the connections, the
// input device and the shared-memory segments are in-memory stand-ins
// (memory_sockets.hpp, memory_segments.hpp): a step makes no system call,
// and an input acts the same on every machine. Every segment the server
// attaches is drawn at once, as a client would draw it before its first
// commit.
//
// After every pass each client with something to read reads all of it, and
// passes stop once one finds nothing ready, or at once when nothing was done
// since the last such pass. After every pass the target checks the client
// and surface tables, the damage boxes and, after each composite, every pixel
// of the screen against a composition of the table done here; after every
// read it checks the bytes each client got (session_check.hpp), and after
// input that events went to the owner of the topmost surface. At the end of
// an input all clients read what is left, everything must have been
// answered, and once all clients are dropped no surface, segment, connection
// or descriptor may remain. Any fault aborts with a line saying what it was.
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "clients.hpp"
#include "display.hpp"
#include "input.hpp"
#include "log.hpp"
#include "loop.hpp"
#include "memory_segments.hpp"
#include "memory_sockets.hpp"
#include "reference_screen.hpp"
#include "session_check.hpp"
#include "session_fault.hpp"
#include "surfaces.hpp"

extern "C" int __real_poll(pollfd* fds, nfds_t n, int timeout);  // the kernel's, past the stand-ins

namespace drapen {
namespace {

constexpr int32_t SCREEN_W = 40;
constexpr int32_t SCREEN_H = 30;
constexpr uint32_t SCREEN_STRIDE = SCREEN_W * 4 + 8;  // padding that nothing may touch
constexpr unsigned char PADDING = 0xA5;
constexpr int PEERS = MAX_CLIENTS + 1;
constexpr int MAX_PASSES = 4096;  // far more than any input of the fuzzer's length needs

using fuzz::fault;

// The open descriptors among the lowest sixty-four, in one call: poll marks
// each closed one POLLNVAL. The kernel hands out the lowest free number, and
// the process holds a handful (the server's connections are in memory), so
// none lies beyond them. Listing /proc/self/fd cost a tenth of a short input.
int count_open_descriptors() {
    constexpr int WINDOW = 64;
    static std::array<pollfd, WINDOW> set;
    for (int fd = 0; fd < WINDOW; ++fd) set[static_cast<size_t>(fd)] = {fd, 0, 0};
    if (__real_poll(set.data(), WINDOW, 0) < 0) fault("poll: %s", std::strerror(errno));
    int n = 0;
    for (const pollfd& p : set) n += !(p.revents & POLLNVAL);
    if (n > WINDOW / 2) fault("%d descriptors open: too many to count this way", n);
    return n;
}

}  // namespace
}  // namespace drapen

// Standard output is /dev/null unless DRAPEN_FUZZ_LOG is set: a write
// there takes every byte, and needs no system call to do so.
static bool discard_stdout = false;
extern "C" ssize_t __real_write(int fd, const void* buf, size_t n);
extern "C" ssize_t __wrap_write(int fd, const void* buf, size_t n) {
    if (fd == 1 && discard_stdout) return static_cast<ssize_t>(n);
    return __real_write(fd, buf, n);
}

namespace drapen {
namespace {

struct Peer {
    int conn = -1;  // the connection, as its client holds it
    int slot = -1;
    bool deaf = false;
    bool ended_stream = false;
    std::optional<check::SessionCheck> check;
};

class Session {
public:
    Session() : loop_{fuzz::listener_fd(), {fuzz::device_fd(), -1}} {
        fuzz::reset();
        fuzz::reset_segments();
        reset_clients();
        surfaces = {};
        next_surface_id = 1;
        front_.fill(PADDING);
        use_framebuffer({.pixels = front_.data(), .size = front_.size(), .stride = SCREEN_STRIDE, .width = SCREEN_W,
                         .height = SCREEN_H});
        ptr_x = SCREEN_W / 2;
        ptr_y = SCREEN_H / 2;
        damage = {};
        damage_rect(0, 0, screen_w, screen_h);
        repaint();
    }

    // Returns false once an input device asked the server to stop.
    bool step(uint8_t control, std::span<const uint8_t> data) {
        Peer& p = peers_[(control & 0x1f) % PEERS];
        switch (control >> 5) {
            case 0: send(p, data); break;
            case 1: send(p, data), pass(); return !quit_;
            case 2: hang_up(p); break;
            case 3: shut_down(p); break;
            case 4: return input(data);
            case 5: data.empty() ? toggle_reading(p) : shrink_buffers(p); return true;
            case 6: send(p, data); return true;
            default: break;
        }
        settle();
        return !quit_;
    }

    void finish() {
        for (Peer& p : peers_) p.deaf = false;
        if (quit_) {
            // The server ended on Escape and runs no further pass: what its
            // queues still held is lost, as when the process exits.
            read_all();
        } else {
            reading_again_ = true;
            settle();
            for (Peer& p : peers_)
                if (p.check && !p.check->settled()) fault("client in slot %d: %s", p.slot, p.check->why().c_str());
        }
        repaint();
        if (fuzz::segments_alive() != surfaces_in_use())
            fault("%d segments for %d surfaces", fuzz::segments_alive(), surfaces_in_use());
        for (int slot = 0; slot < MAX_CLIENTS; ++slot) drop_client(slot);
        for (Peer& p : peers_)
            if (p.conn >= 0) fuzz::client_close(p.conn);
        check_tables();
        if (fuzz::open_connections() != 0) fault("%d connections open after every client was dropped", fuzz::open_connections());
        if (surfaces_in_use() != 0) fault("surfaces left after every client was dropped");
        if (fuzz::segments_alive() != 0) fault("segments left after every client was dropped");
        repaint();
        fb = nullptr;
    }

private:
    // Connects, then runs the pass that accepts the connection (and does
    // whatever else is ready).
    void connect(Peer& p) {
        p = Peer{};
        p.conn = fuzz::connect();
        run();
        int fd = fuzz::server_fd(p.conn);
        for (int slot = 0; slot < MAX_CLIENTS && p.slot < 0; ++slot)
            if (fd >= 0 && clients[slot].fd == fd) p.slot = slot;
        if (p.slot < 0) {
            // Every slot taken: closed at once, without a byte.
            fuzz::Received r = fuzz::client_receive(p.conn);
            if (!r.bytes.empty() || !r.ended) fault("a connection beyond the last slot was not closed at once");
            fuzz::client_close(p.conn);
            p.conn = -1;
            return;
        }
        p.check.emplace(SCREEN_W, SCREEN_H, &ledger_);
    }

    // Connects a client that is not connected; false when every slot was taken.
    bool connected(Peer& p) {
        if (p.conn < 0) connect(p);
        return p.conn >= 0;
    }

    void send(Peer& p, std::span<const uint8_t> data) {
        if (!connected(p) || p.ended_stream || data.empty()) return;
        long w = fuzz::client_send(p.conn, data);
        if (w > 0) p.check->sent(data.data(), static_cast<size_t>(w)), stirred_ = true;
    }

    void hang_up(Peer& p) {
        if (!connected(p)) return;
        fuzz::client_close(p.conn);
        p = Peer{};  // nobody reads this connection any more
        stirred_ = true;
    }

    void shut_down(Peer& p) {
        if (!connected(p)) return;
        fuzz::client_shutdown(p.conn);
        p.ended_stream = true;
        stirred_ = true;
        // The end of the stream drops a client as a hang-up does, and with
        // it whatever its queue still held for it.
        p.check->allow_drop();
    }

    void toggle_reading(Peer& p) {
        if (!connected(p)) return;
        p.deaf = !p.deaf;
        reading_again_ |= !p.deaf;
        if (!p.deaf) return;
        // No allowance to drop it: a client that stops reading is held back,
        // loses no reply, and only input events may be lost for it.
        shrink_buffers(p);
    }

    void shrink_buffers(Peer& p) {
        if (!connected(p)) return;
        stirred_ = true;
        fuzz::make_small(p.conn);
    }

    bool input(std::span<const uint8_t> data) {
        std::array<input_event, 255 / 8> events{};
        size_t n = 0;
        for (size_t at = 0; at + 8 <= data.size(); at += 8) {
            input_event& ev = events[n++];
            std::memcpy(&ev.type, &data[at], 2);
            std::memcpy(&ev.code, &data[at + 2], 2);
            std::memcpy(&ev.value, &data[at + 4], 4);
        }
        fuzz::feed_device({reinterpret_cast<const uint8_t*>(events.data()), n * sizeof(input_event)});
        stirred_ |= n > 0;
        read_all();
        std::array<uint64_t, PEERS> events_before{};
        for (int i = 0; i < PEERS; ++i) events_before[i] = peers_[i].check ? peers_[i].check->counts().events : 0;
        std::array<bool, PEERS> direct = sends_directly();
        // The pass drains the device before it serves anyone, so the events
        // go to the focus as it is now.
        Focus focus = current_focus();
        bool quit = run() == PassEnd::quit;
        // The server ends on Escape; what it did not read is never read.
        fuzz::drain_device();
        // Only those the events went to straight away read now; the others
        // find theirs later.
        std::array<bool, PEERS> direct_after = sends_directly();
        for (int i = 0; i < PEERS; ++i)
            if (direct_after[i]) read_peer(peers_[i]);
        check_focus(focus, events_before, direct, direct_after);
        read_all();
        return !quit;
    }

    // Peers that read and whose server queue is empty: what the server
    // sends them is in their hands as soon as they read.
    std::array<bool, PEERS> sends_directly() const {
        std::array<bool, PEERS> direct{};
        for (int i = 0; i < PEERS; ++i) {
            const Peer& p = peers_[i];
            direct[i] = p.check && !p.deaf && clients[p.slot].fd >= 0 && clients[p.slot].queue_len == 0;
        }
        return direct;
    }

    // The surface in the highest slot in use, and its owner; -1 for none.
    struct Focus {
        int owner = -1;
        uint32_t id = 0;
    };

    static Focus current_focus() {
        Focus focus;
        for (const Surface& s : surfaces)
            if (s.in_use) focus = {s.owner, s.id};
        return focus;
    }

    // Events go to the owner of the focus, name its surface, and the last
    // one carries where the pointer ended.
    void check_focus(const Focus& focus, const std::array<uint64_t, PEERS>& before,
                     const std::array<bool, PEERS>& direct_before, const std::array<bool, PEERS>& direct_after) const {
        for (int i = 0; i < PEERS; ++i) {
            const Peer& p = peers_[i];
            if (!p.check || !direct_before[i] || !direct_after[i] || p.check->counts().events == before[i]) continue;
            if (focus.owner != p.slot) fault("client in slot %d got an event without the focus", p.slot);
            const MsgInputEvent& ev = p.check->last_event();
            if (ev.hdr.surface_id != focus.id || ev.x != ptr_x || ev.y != ptr_y)
                fault("event for surface %u at %d,%d; the focus is %u, the pointer at %d,%d", ev.hdr.surface_id, ev.x,
                      ev.y, focus.id, ptr_x, ptr_y);
        }
    }

    // Passes until one finds nothing ready. A client that starts reading
    // again reads first: it makes room the server may be waiting for.
    void settle() {
        if (std::exchange(reading_again_, false)) read_all();
        // Only a timer of the server's own or a line its log still holds
        // could make a pass find work after an idle one with nothing done since.
        if (!stirred_ && loop_.listener_back_ms == 0 && log_waiting_fd() < 0) return;
        for (int n = 0; n < MAX_PASSES; ++n)
            if (!pass()) return;
        fault("the clients were still being served after %d passes", MAX_PASSES);
    }

    // One pass of the server's loop, and the checks of what it left.
    PassEnd run() {
        PassEnd end = PassEnd::interrupted;
        // The fuzzer's timer may interrupt the poll; the server's loop then starts over too.
        while (end == PassEnd::interrupted) end = run_pass(loop_, 0);
        stirred_ = end != PassEnd::idle;
        if (end == PassEnd::quit) quit_ = true;
        if (end == PassEnd::repainted) checked_screen();
        if (end != PassEnd::idle) check_tables();  // a pass that found nothing ready changed nothing
        return end;
    }

    // One pass, then every client reads. True when anything was ready.
    bool pass() {
        PassEnd end = run();
        // A pass that found nothing ready sent nothing: there is nothing new
        // to read, and so no room made for more.
        if (end == PassEnd::idle) return false;
        read_all();
        return !quit_;
    }

    // Every client with something to read reads it.
    void read_all() {
        for (Peer& p : peers_) read_peer(p);
    }

    void read_peer(Peer& p) {
        if (p.conn < 0 || p.deaf || !fuzz::client_readable(p.conn)) return;
        fuzz::Received r = fuzz::client_receive(p.conn);
        if (!r.bytes.empty()) {
            stirred_ = true;  // room for what the server holds back
            if (!p.check->received(r.bytes.data(), r.bytes.size()))
                fault("client in slot %d: %s", p.slot, p.check->why().c_str());
        }
        if (!r.ended) return;
        if (!p.check->closed(p.ended_stream)) fault("client in slot %d: %s", p.slot, p.check->why().c_str());
        fuzz::client_close(p.conn);
        p = Peer{};
        stirred_ = true;
    }

    void repaint() {
        drapen::repaint();
        checked_screen();
    }

    void checked_screen() {
        if (damage.count != 0) fault("composite left damage behind");
        check_screen();
    }

    int surfaces_in_use() const {
        int n = 0;
        for (const Surface& s : surfaces) n += s.in_use != 0;
        return n;
    }

    void check_damage() const {
        if (ptr_x < 0 || ptr_x >= screen_w || ptr_y < 0 || ptr_y >= screen_h) fault("pointer off the screen at %d,%d", ptr_x, ptr_y);
        if (damage.count < 0 || damage.count > MAX_DAMAGE) fault("%d damage boxes", damage.count);
        for (int i = 0; i < damage.count; ++i) {
            const DamageBox& b = damage.box[i];
            if (b.x0 < 0 || b.x0 >= b.x1 || b.x1 > screen_w || b.y0 < 0 || b.y0 >= b.y1 || b.y1 > screen_h)
                fault("damage %d,%d to %d,%d on a %dx%d screen", b.x0, b.y0, b.x1, b.y1, screen_w, screen_h);
            for (int j = 0; j < i; ++j) {
                const DamageBox& o = damage.box[j];
                if (b.x0 < o.x1 && o.x0 < b.x1 && b.y0 < o.y1 && o.y0 < b.y1) fault("damage boxes %d and %d overlap", j, i);
            }
        }
    }

    void check_tables() const {
        check_damage();
        std::array<int, MAX_CLIENTS> fds{};
        int open = 0;
        for (int slot = 0; slot < MAX_CLIENTS; ++slot) {
            const Client& c = clients[slot];
            if (c.fd < 0) {
                if (c.fd != -1 || c.greeted != 0 || c.gathered_len != 0 || c.queue_len != 0 || c.closing)
                    fault("free slot %d is not clean", slot);
                continue;
            }
            if (std::find(fds.begin(), fds.begin() + open, c.fd) != fds.begin() + open) fault("descriptor %d in two slots", c.fd);
            fds[open++] = c.fd;
            if (c.greeted > 1 || c.gathered_len > MAX_MSG_LEN || c.queue_len > OUT_QUEUE_LEN) fault("slot %d out of bounds", slot);
            if (c.closing && (c.greeted || c.queue_len == 0)) fault("closing slot %d is greeted or has nothing to send", slot);
        }
        std::array<uint32_t, MAX_SURFACES> ids{};
        int used = 0;
        for (int i = 0; i < MAX_SURFACES; ++i) {
            const Surface& s = surfaces[i];
            if (!s.in_use) {
                if (s.id || s.owner || s.shmid || s.pixels || s.width || s.height || s.stride || s.size || s.x || s.y)
                    fault("free surface slot %d is not all zero", i);
                continue;
            }
            if (s.in_use != 1 || s.owner < 0 || s.owner >= MAX_CLIENTS || clients[s.owner].fd < 0 ||
                clients[s.owner].closing)
                fault("surface slot %d belongs to no client", i);
            if (s.pixels == nullptr || s.width < 1 || s.width > static_cast<uint32_t>(screen_w) || s.height < 1 ||
                s.height > static_cast<uint32_t>(screen_h) || s.stride != s.width * 4 || s.size != s.stride * s.height)
                fault("surface slot %d has a bad geometry", i);
            if (s.id == 0 || s.id >= next_surface_id || std::find(ids.begin(), ids.begin() + used, s.id) != ids.begin() + used)
                fault("surface slot %d has a bad id", i);
            ids[used++] = s.id;
        }
    }

    // Background, surfaces in slot order, pointer on top; padding untouched.
    void check_screen() {
        auto at = [](int64_t x, int64_t y) { return static_cast<size_t>(y * SCREEN_W + x); };
        testkit::paint_reference(reference_, SCREEN_W, SCREEN_H, surfaces, ptr_x, ptr_y);
        for (int32_t y = 0; y < screen_h; ++y) {
            const size_t row = size_t{SCREEN_STRIDE} * static_cast<size_t>(y);
            if (std::memcmp(fb + row, &reference_[at(0, y)], size_t{SCREEN_W} * 4) != 0) {
                for (int32_t x = 0; x < screen_w; ++x) {
                    uint32_t got;
                    std::memcpy(&got, fb + row + static_cast<size_t>(x) * 4, 4);
                    if (got != reference_[at(x, y)])
                        fault("pixel %d,%d is %08x, the table makes it %08x", x, y, got, reference_[at(x, y)]);
                }
            }
            for (size_t b = size_t{SCREEN_W} * 4; b < SCREEN_STRIDE; ++b)
                if (front_[row + b] != PADDING) fault("padding behind row %d was written", y);
        }
    }

    Loop loop_;
    bool quit_ = false;
    bool reading_again_ = false;  // a client stopped being deaf since the last settle
    // Something was done since the last pass that found nothing ready that
    // the server may answer: until then, another pass would find nothing.
    bool stirred_ = true;
    std::array<unsigned char, size_t{SCREEN_STRIDE} * SCREEN_H> front_;
    std::array<uint32_t, size_t{SCREEN_W} * SCREEN_H> reference_{};
    std::array<Peer, PEERS> peers_{};
    check::IdLedger ledger_;
};

}  // namespace
}  // namespace drapen

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The server's progress lines would only slow the runs down; they are
    // kept when DRAPEN_FUZZ_LOG is set, to see what an input does.
    if (std::getenv("DRAPEN_FUZZ_LOG")) return 0;
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::close(null);
    discard_stdout = true;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace drapen;
    int descriptors = count_open_descriptors();
    {
        Session session;
        size_t at = 0;
        while (at + 2 <= size) {
            uint8_t control = data[at];
            size_t n = std::min<size_t>(data[at + 1], size - at - 2);
            if (!session.step(control, {data + at + 2, n})) break;
            at += 2 + n;
        }
        session.finish();
    }
    if (count_open_descriptors() != descriptors)
        fault("%d descriptors open after the input, %d before", count_open_descriptors(), descriptors);
    return 0;
}
