// One pass of the server loop (run_pass), driven in process on an in-memory
// screen, with a real listening socket and a pipe for an input device. For
// each kind of request: what the pass answers, whether it repaints (which is
// what counts a frame), and whether the client is dropped. A refused request
// that reports no change must not cost a frame, and a client that goes takes
// its surfaces off the screen in the same pass.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <optional>
#include <vector>

#include "bytes.hpp"
#include "clients.hpp"
#include "client.hpp"
#include "display.hpp"
#include "fd.hpp"
#include "loop.hpp"
#include "screen.hpp"
#include "surfaces.hpp"

namespace drapen::testkit {
namespace {

constexpr int32_t W = 64, H = 48;
constexpr uint32_t BLACK = 0;  // a new segment is zero-filled

using Bytes = std::vector<uint8_t>;

class Pass : public ::testing::Test {
protected:
    void SetUp() override {
        reset_clients();
        next_surface_id = 1;
        listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        sockaddr_un addr = socket_address();
        ::unlink(SOCKET_PATH);
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_.get(), 8), 0);
        device_ = make_pipe();
        ASSERT_EQ(::fcntl(device_.read.get(), F_SETFL, O_NONBLOCK), 0);
        loop_ = Loop{listener_.get(), {device_.read.get(), -1}};
        damage_rect(0, 0, W, H);
        repaint();
    }
    void TearDown() override {
        for (int slot = 0; slot < MAX_CLIENTS; ++slot) drop_client(slot);
        ::unlink(SOCKET_PATH);
    }

    PassEnd pass() { return run_pass(loop_, 0); }

    // Connects and runs the pass that accepts; returns the client's slot.
    int connect(std::optional<Client>& c) {
        c = Client::connect();
        EXPECT_TRUE(c.has_value());
        EXPECT_EQ(pass(), PassEnd::served);
        int slot = -1;
        for (int s = 0; s < MAX_CLIENTS; ++s)
            if (clients[s].fd >= 0 && !taken_[s]) slot = s, taken_[s] = true;
        EXPECT_GE(slot, 0);
        return slot;
    }

    int greeted(std::optional<Client>& c) {
        int slot = connect(c);
        c->send_msg(make_hello(1));
        EXPECT_EQ(pass(), PassEnd::served);
        auto ack = c->read_msg();
        EXPECT_TRUE(ack && header_of(*ack).op == MSG_HELLO_ACK);
        return slot;
    }

    uint32_t create(Client& c, uint32_t w, uint32_t h, int32_t x, int32_t y) {
        c.send_msg(make_create(2, w, h, x, y));
        EXPECT_EQ(pass(), PassEnd::repainted);
        auto msg = c.read_msg();
        auto created = msg ? decode<MsgSurfaceCreated>(*msg) : std::nullopt;
        EXPECT_TRUE(created.has_value());
        return created ? created->hdr.surface_id : 0;
    }

    void move_pointer(int dx) {
        input_event ev{};
        ev.type = EV_REL;
        ev.code = REL_X;
        ev.value = dx;
        ASSERT_EQ(::write(device_.write.get(), &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }

    MemoryScreen screen_{W, H};  // the screen the pass paints
    Fd listener_;
    Pipe device_;
    Loop loop_;
    bool taken_[MAX_CLIENTS] = {};
};

// What the client has before the request, and what the request names.
enum class Before { connected, greeted, owns_surface, others_surface, table_full };

struct Row {
    const char* name;
    Before before;
    Bytes (*request)(uint32_t surface_id);  // the surface the row is about, or 0
    uint32_t reply_op;                      // 0: no reply
    uint32_t error;                         // for MSG_ERROR
    bool changed;
    bool dropped;
};

// clang-format off
const Row ROWS[] = {
    {"hello", Before::connected, [](uint32_t) { return bytes_of(make_hello(7)); }, MSG_HELLO_ACK, 0, false, false},
    {"hello_again", Before::greeted, [](uint32_t) { return bytes_of(make_hello(7)); }, MSG_HELLO_ACK, 0, false, false},
    // Dropped with a surface: its area is repainted in the same pass.
    {"hello_v5", Before::owns_surface, [](uint32_t) { return bytes_of(make_hello(7, 5)); }, MSG_ERROR, EPROTONOSUPPORT, true, true},
    {"hello_short", Before::connected, [](uint32_t) { return message(MSG_HELLO, 16, 7); }, MSG_ERROR, EPROTONOSUPPORT, false, true},
    {"create_before_hello", Before::connected, [](uint32_t) { return bytes_of(make_create(7, 4, 4, 0, 0)); }, MSG_ERROR, EPROTO, false, true},
    {"len_15", Before::greeted, [](uint32_t) { return header_only(MSG_COMMIT, 15, 7); }, MSG_ERROR, EPROTO, false, true},
    {"len_4097", Before::owns_surface, [](uint32_t) { return header_only(MSG_COMMIT, 4097, 7); }, MSG_ERROR, EPROTO, true, true},
    {"create", Before::greeted, [](uint32_t) { return bytes_of(make_create(7, 8, 8, 4, 4)); }, MSG_SURFACE_CREATED, 0, true, false},
    // A create too short to hold its size changes nothing: no frame.
    {"create_short", Before::greeted, [](uint32_t) { return message(MSG_CREATE_SURFACE, 24, 7); }, MSG_ERROR, EINVAL, false, false},
    // Refused for its size or for want of a slot, a create still repaints.
    {"create_empty", Before::greeted, [](uint32_t) { return bytes_of(make_create(7, 0, 8, 0, 0)); }, MSG_ERROR, EINVAL, true, false},
    {"create_wider_than_screen", Before::greeted, [](uint32_t) { return bytes_of(make_create(7, W + 1, 8, 0, 0)); }, MSG_ERROR, EINVAL, true, false},
    {"create_no_slot", Before::table_full, [](uint32_t) { return bytes_of(make_create(7, 8, 8, 0, 0)); }, MSG_ERROR, ENOSPC, true, false},
    {"commit", Before::owns_surface, [](uint32_t id) { return bytes_of(make_commit(7, id)); }, MSG_COMMIT_DONE, 0, true, false},
    {"commit_unknown", Before::owns_surface, [](uint32_t id) { return bytes_of(make_commit(7, id + 1)); }, MSG_ERROR, ENOENT, false, false},
    {"commit_others", Before::others_surface, [](uint32_t id) { return bytes_of(make_commit(7, id)); }, MSG_ERROR, ENOENT, false, false},
    {"destroy", Before::owns_surface, [](uint32_t id) { return bytes_of(make_destroy(7, id)); }, 0, 0, true, false},
    {"destroy_unknown", Before::owns_surface, [](uint32_t id) { return bytes_of(make_destroy(7, id + 1)); }, 0, 0, false, false},
    {"destroy_others", Before::others_surface, [](uint32_t id) { return bytes_of(make_destroy(7, id)); }, 0, 0, false, false},
    {"op_9", Before::greeted, [](uint32_t) { return message(9, 16, 7); }, 0, 0, false, false},
    {"op_input_event", Before::greeted, [](uint32_t) { return message(MSG_INPUT_EVENT, 36, 7); }, 0, 0, false, false},
};
// clang-format on

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class PassRequests : public Pass, public ::testing::WithParamInterface<Row> {};

TEST_P(PassRequests, AnswerRepaintAndDrop) {
    const Row& row = GetParam();
    std::optional<Client> c, other;
    int slot = row.before == Before::connected ? connect(c) : greeted(c);
    uint32_t id = 0;
    if (row.before == Before::owns_surface) id = create(*c, 8, 8, 4, 4);
    if (row.before == Before::others_surface) {
        greeted(other);
        id = create(*other, 8, 8, 4, 4);
    }
    static uint32_t tiny[4];
    if (row.before == Before::table_full)
        for (Surface& s : surfaces) s = make_surface(100, MAX_CLIENTS - 1, 0, reinterpret_cast<unsigned char*>(tiny), {0, 0, 2, 2});

    Bytes request = row.request(id);
    ASSERT_TRUE(c->send(request));
    PassEnd end = pass();

    EXPECT_EQ(end, row.changed ? PassEnd::repainted : PassEnd::served);
    if (row.reply_op == 0) {
        EXPECT_FALSE(wait_readable(c->fd(), Timeout{0})) << "a reply where none is due";
    } else {
        auto reply = c->read_msg(Timeout{0});
        ASSERT_TRUE(reply.has_value()) << "no reply";
        EXPECT_EQ(header_of(*reply).op, row.reply_op);
        if (row.reply_op == MSG_ERROR) {
            EXPECT_EQ(header_of(*reply).seq, 7u);
            EXPECT_EQ(decode<MsgError>(*reply).value_or(MsgError{}).error, row.error);
        }
    }
    EXPECT_EQ(clients[slot].fd < 0, row.dropped);
    if (!row.dropped) return;
    EXPECT_TRUE(c->wait_closed(Timeout{0}));
    for (const Surface& s : surfaces) EXPECT_FALSE(s.in_use && s.owner == slot) << "a dropped client keeps a surface";
}

INSTANTIATE_TEST_SUITE_P(Requests, PassRequests, ::testing::ValuesIn(ROWS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pass, NothingReadyIsIdle) {
    std::optional<Client> c;
    greeted(c);
    EXPECT_EQ(pass(), PassEnd::idle);
}

// However a client goes, its surfaces leave the screen in that pass, with
// nothing else happening: its area shows what lies beneath (here another
// client's surface and the background).
struct Departure {
    const char* name;
    Bytes last;  // what the client sends last; empty: it closes its end
};

const Departure DEPARTURES[] = {
    {"closes", {}},
    {"breaks_framing", header_only(MSG_COMMIT, 15, 7)},
    {"bad_greeting", bytes_of(make_hello(7, 5))},
};

void PrintTo(const Departure& d, std::ostream* os) { *os << d.name; }

class PassDepartures : public Pass, public ::testing::WithParamInterface<Departure> {};

TEST_P(PassDepartures, SurfacesLeaveTheScreenInThatPass) {
    std::optional<Client> below, c;
    greeted(below);
    create(*below, 8, 8, 0, 0);
    int slot = greeted(c);
    create(*c, 8, 8, 4, 4);
    ASSERT_EQ(screen_.pixel(5, 5), BLACK);
    if (GetParam().last.empty()) c->close();
    else ASSERT_TRUE(c->send(GetParam().last));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_LT(clients[slot].fd, 0);
    EXPECT_EQ(screen_.pixel(5, 5), BLACK) << "the surface beneath";
    EXPECT_EQ(screen_.pixel(10, 10), BACKGROUND) << "the departed client's surface stayed on the screen";
    EXPECT_EQ(pass(), PassEnd::idle);
}

INSTANTIATE_TEST_SUITE_P(Ways, PassDepartures, ::testing::ValuesIn(DEPARTURES),
                         [](const auto& info) { return std::string(info.param.name); });

// MSG_COMMIT_DONE leaves after the pass's repaint, yet keeps its place: the
// events of the pass, read before the clients are served, come ahead of it,
// and the replies to the requests behind the commit come after it.
TEST_F(Pass, CommitDoneKeepsItsPlaceAmongRepliesAndEvents) {
    std::optional<Client> c;
    greeted(c);
    uint32_t id = create(*c, 8, 8, 4, 4);
    auto op_of = [&](const std::optional<std::vector<uint8_t>>& msg) { return msg ? header_of(*msg).op : 0u; };

    move_pointer(1);
    ASSERT_TRUE(c->send_msg(make_commit(3, id)));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_INPUT_EVENT);
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_COMMIT_DONE);

    Bytes pipelined = bytes_of(make_commit(4, id));
    for (const Bytes& more : {bytes_of(make_create(5, 8, 8, 20, 20)), bytes_of(make_commit(6, id))})
        pipelined.insert(pipelined.end(), more.begin(), more.end());
    ASSERT_TRUE(c->send(pipelined));
    for (uint32_t op : {MSG_COMMIT_DONE, MSG_SURFACE_CREATED, MSG_COMMIT_DONE}) {
        EXPECT_EQ(pass(), PassEnd::repainted);
        EXPECT_EQ(op_of(c->read_msg(Timeout{0})), op);
    }
    EXPECT_FALSE(wait_readable(c->fd(), Timeout{0})) << "a message beyond the replies";
}

// One read takes what the socket holds: the bytes behind the first message
// wait in the slot and are served in the next passes, with nothing more to
// read (a message's start is kept until its end comes, and a bad header
// behind a good message still closes the session).
TEST_F(Pass, BytesBehindAMessageAreServedInTheNextPasses) {
    std::optional<Client> c;
    int slot = greeted(c);
    uint32_t id = create(*c, 8, 8, 4, 4);
    auto op_of = [&](const std::optional<std::vector<uint8_t>>& msg) { return msg ? header_of(*msg).op : 0u; };

    Bytes create_next = bytes_of(make_create(5, 8, 8, 20, 20));
    Bytes first = bytes_of(make_commit(4, id));
    first.insert(first.end(), create_next.begin(), create_next.begin() + 10);
    ASSERT_TRUE(c->send(first));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_COMMIT_DONE);
    EXPECT_EQ(pass(), PassEnd::idle) << "a partial message was served";
    ASSERT_TRUE(c->send(std::span(create_next).subspan(10)));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_SURFACE_CREATED);

    Bytes good_then_bad = bytes_of(make_commit(6, id));
    Bytes bad = header_only(MSG_COMMIT, 4097, 7);
    good_then_bad.insert(good_then_bad.end(), bad.begin(), bad.end());
    ASSERT_TRUE(c->send(good_then_bad));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_COMMIT_DONE);
    EXPECT_EQ(pass(), PassEnd::repainted) << "the bad header behind it waited for the socket";
    EXPECT_EQ(op_of(c->read_msg(Timeout{0})), MSG_ERROR);
    EXPECT_LT(clients[slot].fd, 0);
}

// A MSG_COMMIT_DONE that cannot be sent (the client reads no more) costs the
// client its connection after the repaint: the next pass shows its area
// without anything being ready.
TEST_F(Pass, ClientDroppedAsItsCommitDoneFailsLeavesTheScreenNext) {
    std::optional<Client> c;
    int slot = greeted(c);
    uint32_t id = create(*c, 8, 8, 4, 4);
    ASSERT_TRUE(c->send_msg(make_commit(3, id)));
    c->stop_reading();
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_LT(clients[slot].fd, 0);
    EXPECT_EQ(screen_.pixel(5, 5), BLACK);
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_EQ(screen_.pixel(5, 5), BACKGROUND);
    EXPECT_EQ(pass(), PassEnd::idle);
}

// A client whose closing error has to wait behind queued events loses its
// surfaces at once: they leave the screen in that pass and input goes to
// the next owner, while its connection lingers until the error is out.
TEST_F(Pass, ClosingClientLosesItsSurfacesAtOnce) {
    std::optional<Client> below, top;
    int below_slot = greeted(below);
    create(*below, 8, 8, 0, 0);
    int top_slot = greeted(top);
    uint32_t top_id = create(*top, 8, 8, 20, 20);
    int tiny = 1;  // the kernel rounds it up to its minimum
    ASSERT_EQ(::setsockopt(clients[top_slot].fd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny), 0);
    MsgInputEvent ev{{MSG_INPUT_EVENT, sizeof ev, 0, top_id}, EV_REL, REL_X, 0, 0, 0};
    for (int i = 0; i < 100000 && clients[top_slot].queue_len == 0; ++i) ASSERT_TRUE(send_event(top_slot, &ev, sizeof ev));
    ASSERT_GT(clients[top_slot].queue_len, 0u) << "the queue never filled";

    ASSERT_TRUE(top->send(header_only(MSG_COMMIT, 4097, 7)));
    EXPECT_EQ(pass(), PassEnd::repainted);
    EXPECT_GE(clients[top_slot].fd, 0) << "the connection must linger until its error is out";
    for (const Surface& s : surfaces) EXPECT_FALSE(s.in_use && s.owner == top_slot) << "the closing client keeps a surface";
    EXPECT_EQ(screen_.pixel(21, 21), BACKGROUND);

    below->events().clear();
    move_pointer(1);
    EXPECT_EQ(pass(), PassEnd::repainted);
    auto msg = below->read_msg(Timeout{0});
    ASSERT_TRUE(msg.has_value()) << "input did not pass to the next owner";
    EXPECT_EQ(header_of(*msg).op, MSG_INPUT_EVENT);
    (void)below_slot;
}

// A listener that poll reports ready but whose accept fails (out of memory
// or buffers; here, not a socket at all) is left out of the poll set for a
// while, so the loop sleeps instead of spinning on it, and is then tried
// again.
TEST_F(Pass, FailingAcceptPausesTheListener) {
    Pipe ready = make_pipe();
    ASSERT_EQ(::write(ready.write.get(), "x", 1), 1);  // readable for good
    loop_.listen_fd = ready.read.get();
    EXPECT_EQ(pass(), PassEnd::served);
    EXPECT_EQ(pass(), PassEnd::idle) << "the failing listener was polled again at once";
    std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_PAUSE_MS + 50));
    EXPECT_EQ(pass(), PassEnd::served) << "the listener never came back";
}

// Counting frames: the limit and its count as they were, and no count
// without a limit, so a server that runs for ever never overflows it.
TEST(FrameLimit, CountsToTheLimitAndNeverOverflows) {
    FrameLimit three{3};
    EXPECT_FALSE(three.count());
    EXPECT_TRUE(three.count());
    EXPECT_EQ(three.frames, 3);
    FrameLimit negative{-5};
    EXPECT_TRUE(negative.count());
    EXPECT_EQ(negative.frames, 2);
    FrameLimit highest{INT32_MAX, INT32_MAX - 1};
    EXPECT_TRUE(highest.count());
    EXPECT_EQ(highest.frames, INT32_MAX);
    // One past where a plain counter of every repaint would overflow.
    FrameLimit none{0, INT32_MAX};
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(none.count());
    EXPECT_EQ(none.frames, INT32_MAX);
}

}  // namespace
}  // namespace drapen::testkit
