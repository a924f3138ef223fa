// Nothing is allocated once the server serves. A heap counter preloaded
// beside the virtual display layer (tests/server/alloc_counter.cpp) counts
// the allocator calls from the server's listen() to its exit, across a
// session that takes every path a request, a reply, an error, a connection
// or an input event can take. A probe that does allocate shows first that
// the counter sees each kind of call.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

constexpr int SURFACE_SLOTS = 32;
constexpr int CLIENT_SLOTS = 16;

// The program on virtual devices with the counter preloaded after the layer,
// reporting to `report_path`.
std::vector<std::string> counted_environment(const VirtualDevices& devices, const std::string& report_path) {
    std::vector<std::string> env = devices.environment();
    for (std::string& e : env)
        if (e.starts_with("LD_PRELOAD=")) e += std::string(" ") + DRAPEN_ALLOC_COUNTER_PATH;
    env.push_back("DRAPEN_ALLOC_REPORT=" + report_path);
    return env;
}

std::string report_of(const std::string& report_path) {
    std::ifstream in(report_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Allocation : public ::testing::Test {
protected:
    void SetUp() override {
        if (DRAPEN_ALLOC_SANITIZED)
            GTEST_SKIP() << "the sanitizers bring their own allocator, which the heap counter cannot stand beside";
        std::remove(report_path.c_str());
    }
    // Where /tmp is shared with the machine, nothing may be left there.
    void TearDown() override { std::remove(report_path.c_str()); }
    std::vector<std::string> counted_environment() const { return testkit::counted_environment(devices, report_path); }
    std::string report() const { return report_of(report_path); }

    const std::string report_path = "/tmp/drapen-alloc-report-" + std::to_string(::getpid());
    VirtualDevices devices{Screen{}, true, true, true};
};

TEST_F(Allocation, CounterSeesEveryKindOfCall) {
    Process probe(DRAPEN_ALLOC_PROBE_PATH, {}, counted_environment());
    ASSERT_EQ(probe.wait_exit(), 0) << probe.err();
    EXPECT_EQ(report(), "listening yes\nmalloc 2\ncalloc 1\nrealloc 1\naligned 2\nfree 5\n");
}

// Every request of a greeted client, with each of its refusals.
void requests(Client& c) {
    uint32_t id = create(c, 240, 160, -20, -20).hdr.surface_id;
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(commit(c, id));
    ASSERT_TRUE(c.send_msg(make_create(40, 0, 10, 0, 0)));
    EXPECT_TRUE(next_is_error(c, 40, EINVAL));
    ASSERT_TRUE(c.send_msg(make_create(41, 100000, 10, 0, 0)));
    EXPECT_TRUE(next_is_error(c, 41, EINVAL));
    ASSERT_TRUE(c.send(message(MSG_CREATE_SURFACE, 16, 42)));  // too short
    EXPECT_TRUE(next_is_error(c, 42, EINVAL));
    ASSERT_TRUE(c.send_msg(make_commit(43, 999)));
    EXPECT_TRUE(next_is_error(c, 43, ENOENT));
    ASSERT_TRUE(c.send_msg(make_destroy(44, 999)));          // unknown: no reply
    ASSERT_TRUE(c.send(message(9, 20, 45)));       // unknown op: ignored
    // A greeting in two pieces: the server keeps the first until the rest comes.
    std::vector<uint8_t> hello = bytes_of(make_hello(46));
    ASSERT_TRUE(c.send({hello.data(), 7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(c.send({hello.data() + 7, hello.size() - 7}));
    auto ack = c.read_msg();
    ASSERT_TRUE(ack && header_of(*ack).op == MSG_HELLO_ACK && header_of(*ack).seq == 46);
    ASSERT_TRUE(c.send_msg(make_destroy(47, id)));
    ASSERT_TRUE(c.sync());
}

// All 32 surface slots, then one more; the surfaces stay for the drop.
uint32_t fill_surfaces(Client& c) {
    uint32_t last = 0;
    for (int i = 0; i < SURFACE_SLOTS; ++i) {
        last = create(c, 40, 30, i % 8 * 40, i / 8 * 60, static_cast<uint32_t>(100 + i)).hdr.surface_id;
        EXPECT_NE(last, 0u);
    }
    EXPECT_TRUE(c.send_msg(make_create(200, 16, 16, 0, 0)));
    EXPECT_TRUE(next_is_error(c, 200, ENOSPC));
    return last;
}

// Replies to a client that does not read: the kernel holds only a few
// hundred small messages, the rest wait in the server's own queue until the
// client reads.
void unread_replies(Client& c, uint32_t id) {
    constexpr int COMMITS = 400;
    std::vector<uint8_t> all;
    for (int i = 0; i < COMMITS; ++i) {
        std::vector<uint8_t> one = bytes_of(make_commit(static_cast<uint32_t>(i), id));
        all.insert(all.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(c.send(all));
    for (int i = 0; i < COMMITS; ++i) ASSERT_TRUE(c.read_msg()) << i;
}

// Motion of both kinds, keys and buttons for the topmost surface's owner,
// events that are not forwarded, and more than one pass drains.
void input(VirtualDevices& devices, Client& owner) {
    ASSERT_TRUE(devices.rel(0, REL_X, 15));
    ASSERT_TRUE(devices.rel(0, REL_Y, -400));
    ASSERT_TRUE(devices.abs(1, ABS_X, 5000));
    ASSERT_TRUE(devices.abs(1, ABS_Y, 7));
    ASSERT_TRUE(devices.key(0, KEY_A, 1));
    ASSERT_TRUE(devices.key(0, BTN_LEFT, 1));
    ASSERT_TRUE(devices.key(0, KEY_ESC, 0));  // a release of Escape is forwarded
    ASSERT_TRUE(devices.send_event(0, EV_SYN, SYN_REPORT, 0));
    for (int i = 0; i < 600; ++i) ASSERT_TRUE(devices.rel(i % 2, REL_X, i % 3 - 1));  // unread: the queue fills
    ASSERT_TRUE(owner.sync());
    ASSERT_TRUE(owner.sync());
    ASSERT_TRUE(devices.hang_up(1));
}

// Clients that break the framing or the greeting, that leave in every way,
// and more clients than there are slots (the owner holds one of them).
void connections(Process& server) {
    struct Refused {
        std::vector<uint8_t> bytes;
        uint32_t seq, error;
    };
    MsgHello wrong_version = make_hello(52, 5);
    const std::vector<Refused> refused{
        {message(MSG_CREATE_SURFACE, 32, 50), 50, EPROTO},  // before the greeting
        {header_only(MSG_HELLO, 4097, 51), 51, EPROTO},         // too long
        {bytes_of(wrong_version), 52, EPROTONOSUPPORT},
    };
    for (const Refused& r : refused) {
        auto c = Client::connect();
        ASSERT_TRUE(c && c->send(r.bytes));
        EXPECT_TRUE(next_is_error(*c, r.seq, r.error));
        EXPECT_TRUE(c->wait_closed());
    }
    auto silent = Client::connect();  // leaves without a word
    ASSERT_TRUE(silent);
    silent->close();
    auto rude = Client::connect();  // leaves before its answer can be sent
    ASSERT_TRUE(rude && rude->send_msg(make_hello(53)));
    rude->close();
    std::vector<Client> all;
    for (int i = 1; i < CLIENT_SLOTS; ++i) all.push_back(greeted_client());
    auto extra = Client::connect();  // no slot left: closed at once
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->wait_closed());
    EXPECT_TRUE(server.wait_output("drapen: client 15 speaks"));
}

// The session runs between the server's listening line and Escape; the
// report is written when the server exits.
TEST_F(Allocation, NoneAfterStartUp) {
    Process server(drapen_binary(), {}, counted_environment());
    // What the server said, should any step fail.
    struct Said {
        const Process& server;
        ~Said() {
            if (HasFailure())
                std::printf("drapen stdout:\n%s\ndrapen stderr:\n%s\n", last_lines(server.out(), 100).c_str(),
                            last_lines(server.err(), 100).c_str());
        }
    } said{server};
    ASSERT_TRUE(server.wait_output("drapen: listening on /tmp/drapen.sock\n"));
    {
        Client owner = greeted_client();
        requests(owner);
        uint32_t id = fill_surfaces(owner);
        unread_replies(owner, id);
        input(devices, owner);
        connections(server);
        // The owner leaves last, with all 32 surfaces: the drop releases them.
    }
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    ASSERT_TRUE(devices.key(0, KEY_ESC, 1));
    ASSERT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_EQ(report(), "listening yes\nmalloc 0\ncalloc 0\nrealloc 0\naligned 0\nfree 0\n");
}

}  // namespace
}  // namespace drapen::testkit
