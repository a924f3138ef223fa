// Input through the real server: each event's effect on the pointer and on
// the screen, what the owner of the topmost surface receives byte by byte,
// Escape, missing and failing devices, and a client flooded with events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <thread>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

constexpr int32_t W = 320, H = 240;  // the pointer starts at 160,120

struct EventCase {
    const char* name;
    uint16_t type, code;
    int32_t value;
    bool forwarded;
    int32_t x, y;  // the pointer afterwards
};

void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// A server with one client that owns a surface, and so receives the events.
// The surface is never drawn, so it shows black.
class Events : public ::testing::TestWithParam<EventCase> {
protected:
    static constexpr int32_t SURFACE_X = 0, SURFACE_Y = 0;
    static constexpr uint32_t SURFACE_SIZE = 10;

    void SetUp() override {
        ASSERT_TRUE(server.wait_listening());
        client.emplace(greeted_client());
        surface_id = create(*client, SURFACE_SIZE, SURFACE_SIZE, SURFACE_X, SURFACE_Y).hdr.surface_id;
        ASSERT_TRUE(client->sync());
    }
    // The whole screen, the surface on it and the pointer at (x, y) on top.
    ::testing::AssertionResult pointer_at(int32_t x, int32_t y) const {
        return shows(server.pixels(),
                     Picture(W, H).rect(SURFACE_X, SURFACE_Y, SURFACE_SIZE, SURFACE_SIZE, 0).pointer(x, y));
    }
    Server server;
    std::optional<Client> client;
    uint32_t surface_id = 0;
};

// An input event may be drained in the very pass that answers a sync, and
// that pass repaints after its replies: a second sync is answered only after
// that repaint.
bool settle(Client& c) { return c.sync() && c.sync(); }

// The whole screen of a server without surfaces: the background and the
// pointer at (x, y).
::testing::AssertionResult pointer_at(const Server& server, int32_t x, int32_t y) {
    return shows(server.pixels(), Picture(W, H).pointer(x, y));
}

TEST_P(Events, MovesPointerAndForwards) {
    const EventCase& e = GetParam();
    ASSERT_TRUE(server.send_event(0, e.type, e.code, e.value));
    ASSERT_TRUE(settle(*client));
    auto& got = client->events();
    if (!e.forwarded) {
        EXPECT_TRUE(got.empty());
    } else {
        ASSERT_EQ(got.size(), 1u);
        const MsgInputEvent& m = got[0];
        EXPECT_EQ(m.hdr.op, MSG_INPUT_EVENT);
        EXPECT_EQ(m.hdr.len, 36u);
        EXPECT_EQ(m.hdr.seq, 0u);
        EXPECT_EQ(m.hdr.surface_id, surface_id);
        EXPECT_EQ(m.type, e.type);
        EXPECT_EQ(m.code, e.code);
        EXPECT_EQ(m.value, e.value);
        EXPECT_EQ(m.x, e.x);
        EXPECT_EQ(m.y, e.y);
    }
    EXPECT_TRUE(pointer_at(e.x, e.y));
    EXPECT_EQ(server.wait_exit(Timeout{0}), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Events,
    ::testing::Values(
        EventCase{"rel_x", EV_REL, REL_X, 25, true, 185, 120},
        EventCase{"rel_y", EV_REL, REL_Y, -7, true, 160, 113},
        EventCase{"rel_zero", EV_REL, REL_X, 0, true, 160, 120},
        EventCase{"clamp_left", EV_REL, REL_X, -500, true, 0, 120},
        EventCase{"clamp_right", EV_REL, REL_X, 500, true, W - 1, 120},
        EventCase{"clamp_top", EV_REL, REL_Y, -500, true, 160, 0},
        EventCase{"clamp_bottom", EV_REL, REL_Y, 500, true, 160, H - 1},
        // The sum leaves the 32-bit range: it clamps, it does not wrap.
        EventCase{"rel_int_max", EV_REL, REL_X, INT32_MAX, true, W - 1, 120},
        EventCase{"rel_int_min", EV_REL, REL_Y, INT32_MIN, true, 160, 0},
        EventCase{"abs_x", EV_ABS, ABS_X, 17, true, 17, 120},
        EventCase{"abs_x_beyond", EV_ABS, ABS_X, 900, true, W - 1, 120},
        EventCase{"abs_y_negative", EV_ABS, ABS_Y, -3, true, 160, 0},
        EventCase{"abs_other_axis", EV_ABS, ABS_PRESSURE, 40, true, 160, 120},
        EventCase{"wheel", EV_REL, REL_WHEEL, 1, true, 160, 120},
        EventCase{"key_press", EV_KEY, KEY_A, 1, true, 160, 120},
        EventCase{"button", EV_KEY, BTN_LEFT, 1, true, 160, 120},
        EventCase{"escape_release", EV_KEY, KEY_ESC, 0, true, 160, 120},
        EventCase{"escape_repeat", EV_KEY, KEY_ESC, 2, true, 160, 120},
        EventCase{"syn", EV_SYN, SYN_REPORT, 0, false, 160, 120},
        EventCase{"msc_scan", EV_MSC, MSC_SCAN, 30, false, 160, 120},
        EventCase{"type_above_3", 0x15, 0, 1, false, 160, 120}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Events, EachEventCarriesThePositionAfterIt) {
    ASSERT_TRUE(server.rel(1, REL_X, 10));
    ASSERT_TRUE(server.rel(1, REL_Y, 20));
    ASSERT_TRUE(server.send_event(1, EV_SYN, SYN_REPORT, 0));
    ASSERT_TRUE(settle(*client));
    ASSERT_EQ(client->events().size(), 2u);
    EXPECT_EQ(std::make_pair(client->events()[0].x, client->events()[0].y), std::make_pair(170, 120));
    EXPECT_EQ(std::make_pair(client->events()[1].x, client->events()[1].y), std::make_pair(170, 140));
    EXPECT_TRUE(pointer_at(170, 140));
    EXPECT_EQ(server.pixel(160, 120), BACKGROUND);  // the old square is repainted
}

// Only the owner of the surface in the highest slot hears anything.
TEST_F(Events, OnlyTheTopmostSurfaceOwnerReceives) {
    Client upper = greeted_client();
    auto top = create(upper, 10, 10, 20, 0);
    ASSERT_TRUE(upper.sync());
    ASSERT_TRUE(server.key(0, KEY_B, 1));
    ASSERT_TRUE(upper.sync());
    ASSERT_TRUE(client->sync());
    ASSERT_EQ(upper.events().size(), 1u);
    EXPECT_EQ(upper.events()[0].hdr.surface_id, top.hdr.surface_id);
    EXPECT_TRUE(client->events().empty());
}

TEST(Input, NoSurfaceNoMessageButThePointerMoves) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    ASSERT_TRUE(server.rel(0, REL_X, 30));
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(c.events().empty());
    EXPECT_TRUE(pointer_at(server, 190, 120));
}

// Escape ends the server at once: status 0, nothing printed, the socket
// gone, and the events behind it never read.
TEST_F(Events, EscapeEndsTheServer) {
    ASSERT_TRUE(server.wait_output(")\ndrapen: client 0 speaks v0\n"));  // SetUp is done
    std::string before = server.out();
    ASSERT_TRUE(server.rel(0, REL_X, 5));
    ASSERT_TRUE(server.key(0, KEY_ESC, 1));
    ASSERT_TRUE(server.rel(0, REL_X, 5));
    ASSERT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(access(SOCKET_PATH, F_OK), -1);
    EXPECT_EQ(server.err(), "");
    EXPECT_EQ(server.out(), before);
    std::vector<MsgInputEvent> got;
    while (auto msg = client->read_msg(Timeout{500})) {
        auto event = decode<MsgInputEvent>(*msg);
        ASSERT_TRUE(event) << "not an input event: op " << header_of(*msg).op;
        got.push_back(*event);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].x, 165);
}

// The server, stopped while a burst of events is written, finds them all
// queued when it goes on. It handles 256 a pass with one repaint each, so a
// frame limit ends it after exactly that many passes' worth, which the
// pointer's last position shows: each event moves it one pixel on.
bool stopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && text.compare(close + 2, 1, "T") == 0;
}

struct BurstCase {
    const char* frames;
    uint32_t handled;  // of 600 queued events, when the limit ends the server
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << "frames " << c.frames; }

class Burst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(Burst, At256EventsAPass) {
    Server server({.screen = {.width = 1024, .height = 100}, .args = {"--frames", GetParam().frames}});
    ASSERT_TRUE(server.wait_listening());
    ASSERT_TRUE(server.kill(SIGSTOP));
    ASSERT_TRUE(eventually([&] { return stopped(server.pid()); }));
    ASSERT_TRUE(server.abs(0, ABS_X, 0));
    for (int i = 1; i < 600; ++i) ASSERT_TRUE(server.rel(0, REL_X, 1));
    ASSERT_TRUE(server.kill(SIGCONT));
    ASSERT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.out().ends_with(std::string("drapen: ") + GetParam().frames + " frames, exiting as asked\n"));
    uint32_t x = GetParam().handled - 1;
    EXPECT_EQ(server.pixel(x, 50), POINTER_COLOUR);
    EXPECT_EQ(server.pixel(x - 1, 50), BACKGROUND);
}

INSTANTIATE_TEST_SUITE_P(Table, Burst,
                         ::testing::Values(BurstCase{"2", 256}, BurstCase{"3", 512}, BurstCase{"4", 600}),
                         [](const auto& info) { return std::string("frames_") + info.param.frames; });

// Either input device, or both, may be missing: the server starts without
// it, moves the pointer for the one there is, and serves surfaces.
struct DevicesCase {
    const char* name;
    bool event0, event1;
};

void PrintTo(const DevicesCase& c, std::ostream* os) { *os << c.name; }

class Missing : public ::testing::TestWithParam<DevicesCase> {};

TEST_P(Missing, DevicesAreLeftOut) {
    const DevicesCase& d = GetParam();
    Server server({.event0 = d.event0, .event1 = d.event1});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    auto s = create(c, 10, 10, 300, 200);
    EXPECT_TRUE(commit(c, s.hdr.surface_id));
    int32_t y = 120;
    for (int device : {0, 1}) {
        bool there = device == 0 ? d.event0 : d.event1;
        EXPECT_EQ(server.rel(device, REL_Y, 20), there) << "event" << device;
        y += there ? 20 : 0;
    }
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(shows(server.pixels(), Picture(W, H).rect(300, 200, 10, 10, 0).pointer(160, y)));
}

INSTANTIATE_TEST_SUITE_P(Table, Missing,
                         ::testing::Values(DevicesCase{"only_event0", true, false},
                                           DevicesCase{"only_event1", false, true},
                                           DevicesCase{"none_at_all", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A device that hangs up with more than a pass's worth of events unread is
// read to its end before it is closed: the pointer ends where the last of
// them puts it.
TEST(Devices, HungUpDeviceIsReadToItsEnd) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    ASSERT_TRUE(server.kill(SIGSTOP));  // every event waits until the hang-up
    ASSERT_TRUE(eventually([&] { return process_state(server.pid()) == 'T'; }));
    struct Run {
        uint16_t code;
        int32_t step;
        int count;
    };
    const Run runs[] = {{REL_X, 1, 150}, {REL_Y, 1, 110}, {REL_X, -1, 40}};  // 300 events, none at an edge
    static_assert(150 + 110 + 40 > 256, "more than the server reads from a device in one pass");
    for (const Run& r : runs)
        for (int i = 0; i < r.count; ++i) ASSERT_TRUE(server.rel(0, r.code, r.step));
    ASSERT_TRUE(server.hang_up(0));
    ASSERT_TRUE(server.kill(SIGCONT));
    for (int i = 0; i < 50 && count_fds(server.pid(), "event0") != 0; ++i) ASSERT_TRUE(c.sync());
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(pointer_at(server, 160 + 150 - 40, 120 + 110)) << "events behind the first pass were lost";
}

// A device that hangs up is closed and left out of the poll set for good;
// the other device and the clients go on.
TEST(Devices, HungUpDeviceIsLeftOut) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    ASSERT_EQ(count_fds(server.pid(), "event0"), 1);
    ASSERT_TRUE(server.rel(0, REL_X, 10));
    ASSERT_TRUE(server.hang_up(0));
    for (int i = 0; i < 50 && count_fds(server.pid(), "event0") != 0; ++i) ASSERT_TRUE(c.sync());
    EXPECT_EQ(count_fds(server.pid(), "event0"), 0);
    EXPECT_EQ(count_fds(server.pid(), "event1"), 1);
    ASSERT_TRUE(server.rel(1, REL_X, 10));
    ASSERT_TRUE(settle(c));
    EXPECT_TRUE(pointer_at(server, 180, 120));  // the event before the hang-up was read
}

// A client that never reads loses events once its queue is at the event
// level, but stays connected; another client is answered in order all the
// while, and what the flooded one reads at last is whole messages only,
// each move in the order it was sent, the closing absolute ones last.
TEST(Flood, NonReadingClientLosesEventsNotItsConnection) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client deaf = greeted_client();
    auto s = create(deaf, 10, 10, 0, 0);
    Client other = greeted_client();
    constexpr int events = 20000;
    ASSERT_TRUE(flood_moves(server, other, events, 1000));  // every event handled
    EXPECT_EQ(count_of(server.out(), "gone"), 0);
    // Its greeting is answered after everything queued for it: the barrier.
    ASSERT_TRUE(deaf.sync()) << "dropped, or a torn or foreign message";
    int moves = 0, last = -1;
    bool closing = false;
    for (const MsgInputEvent& m : deaf.events()) {
        SCOPED_TRACE("event " + std::to_string(moves) + " read, type " + std::to_string(m.type) + " value " +
                     std::to_string(m.value));
        ASSERT_EQ(m.hdr.surface_id, s.hdr.surface_id);
        if (m.type == EV_ABS) {
            closing = true;
            continue;
        }
        ASSERT_FALSE(closing) << "a move after the closing absolute events";
        ASSERT_EQ(m.type, EV_REL);
        int i = flood_index(m.value);
        ASSERT_GT(i, last) << "the move sent as number " << i << " came after number " << last;
        last = i;
        ++moves;
    }
    EXPECT_GT(moves, 0);
    EXPECT_LT(moves, events);  // some were dropped for this client alone
    EXPECT_TRUE(deaf.sync());  // and it is still served
}

// Input flooding in fills a client's queue only up to the event level, the
// rest being kept for replies: a client busy elsewhere, whose socket the
// flood has filled, still has its requests read and acted on while the
// flood goes on. Its commit shows on the screen before it reads a thing.
TEST(Flood, BusyClientsCommitShowsWhileInputFloodsIn) {
    constexpr uint32_t COLOUR = 0xC0FFEE;
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client busy = greeted_client();
    MsgSurfaceCreated created = create(busy, 10, 10, 0, 0);  // the topmost surface: every event is its
    std::optional<SharedSurface> surface = SharedSurface::attach(created);
    ASSERT_TRUE(surface);
    for (uint32_t y = 0; y < 10; ++y)
        for (uint32_t x = 0; x < 10; ++x) surface->set(x, y, COLOUR);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int i = 0; !stop && server.rel(0, REL_X, i % 2 ? -1 : 1); ++i) {}
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its socket and queue fill up
    ASSERT_TRUE(busy.send_msg(make_commit(3, created.hdr.surface_id)));
    bool shown = eventually([&] { return server.pixel(5, 5) == COLOUR; }, DEFAULT_TIMEOUT, Timeout{10});
    stop = true;
    flood.join();
    EXPECT_TRUE(shown) << "the commit was not acted on while input flooded in";
}

}  // namespace
}  // namespace drapen::testkit
