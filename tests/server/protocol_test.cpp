// The protocol as clients see it on the socket of the real server: framing,
// the greeting, the seq and surface_id rules, connection slots, and clients
// that stall, hang up or never read.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

class Protocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.wait_listening()); }
    Server server;
};

// Messages that end the connection after a MSG_ERROR with their seq.
struct Refusal {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t seq;
    uint32_t error;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class Refused : public Protocol, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ErrorWithSeqThenClose) {
    auto c = Client::connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(GetParam().bytes));
    EXPECT_TRUE(next_is_error(*c, GetParam().seq, GetParam().error));
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    EXPECT_EQ(count_of(server.out(), "speaks"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(
        // A bad len is refused from the header alone, also when the
        // payload comes in full. The pass test's table has the header
        // alone, len 15, a create and a short hello before the greeting.
        Refusal{"len_4097_with_payload", message(MSG_HELLO, 4097, 11), 11, EPROTO},
        Refusal{"len_0", message(MSG_HELLO, 0, 12), 12, EPROTO},
        Refusal{"unknown_op_first", message(9, 16, 15), 15, EPROTO},
        Refusal{"hello_version_1", message(MSG_HELLO, 24, 17, 1), 17, EPROTONOSUPPORT}),
    [](const auto& info) { return std::string(info.param.name); });

// Accepted greetings, each acknowledged with the request's seq.
TEST_F(Protocol, HelloOfAnyLengthFrom24To4096IsAcknowledged) {
    for (uint32_t len : {24u, 28u, 4096u}) {
        SCOPED_TRACE(len);
        auto c = Client::connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->send(message(MSG_HELLO, len, 100 + len)));
        auto msg = c->read_msg();
        ASSERT_TRUE(msg);
        auto ack = decode<MsgHello>(*msg);
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->hdr.op, MSG_HELLO_ACK);
        EXPECT_EQ(ack->hdr.len, 24u);
        EXPECT_EQ(ack->hdr.seq, 100 + len);
        EXPECT_EQ(ack->hdr.surface_id, 0u);
        EXPECT_EQ(ack->version, PROTOCOL_VERSION);
        EXPECT_EQ(ack->reserved, 0u);
        // Extra payload was read and ignored: the stream stays in step.
        EXPECT_TRUE(c->sync());
    }
}

TEST_F(Protocol, LogLinesOfOneSession) {
    {
        auto c = Client::connect();
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->sync());
        ASSERT_TRUE(c->sync());  // a second greeting is answered alike
    }
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    EXPECT_EQ(server.out(),
              "drapen: 320x240, 32 bpp, stride 1280\n"
              "drapen: listening on /tmp/drapen.sock\n"
              "drapen: client 0 connected\n"
              "drapen: client 0 speaks v0\n"
              "drapen: client 0 speaks v0\n"
              "drapen: client 0 gone\n");
    EXPECT_EQ(server.err(), "");
}

// Ops the server does not take get no reply, and the client stays.
TEST_F(Protocol, UnknownOpsAreIgnoredOnceGreeted) {
    Client c = greeted_client();
    for (uint32_t op : {0u, 5u, 9u, MSG_HELLO_ACK, MSG_INPUT_EVENT, 0xFFFFFFFFu}) {
        ASSERT_TRUE(c.send(message(op, 20, 77)));
    }
    ASSERT_TRUE(c.sync());  // the ack is the very next message
    EXPECT_EQ(count_of(server.out(), "gone"), 0);
}

TEST_F(Protocol, RequestsWrittenTogetherAreAnsweredInOrder) {
    Client c = greeted_client();
    std::vector<uint8_t> both = message(MSG_HELLO, 24, 1);
    auto second = message(MSG_HELLO, 24, 2);
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(c.send(both));
    for (uint32_t seq : {1u, 2u}) {
        auto msg = c.read_msg();
        ASSERT_TRUE(msg);
        EXPECT_EQ(header_of(*msg).seq, seq);
    }
}

TEST_F(Protocol, ClientThatHangsUpIsDroppedSilently) {
    auto c = Client::connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(server.wait_output("drapen: client 0 connected\n"));
    c->close();
    EXPECT_TRUE(server.wait_output("drapen: client 0 gone\n"));
}

TEST_F(Protocol, ClientClosingInsideAMessageIsDropped) {
    auto c = Client::connect();
    ASSERT_TRUE(c);
    auto hello = message(MSG_HELLO, 24, 1);
    hello.resize(20);
    ASSERT_TRUE(c->send(hello));
    c->close();
    EXPECT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    EXPECT_EQ(count_of(server.out(), "speaks"), 0);
}

// The reply to a client that has already closed fails with EPIPE: the
// server drops that client and goes on.
TEST_F(Protocol, ReplyToAClosedPeerDropsOnlyThatClient) {
    auto c = Client::connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_msg(make_hello(1)));
    c->close();
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    Client next = greeted_client();
    EXPECT_TRUE(next.sync());
    EXPECT_FALSE(server.wait_exit(Timeout{0}));
}

TEST_F(Protocol, SeventeenthConnectionIsClosedAtOnce) {
    std::vector<Client> sixteen;
    for (int i = 0; i < 16; ++i) sixteen.push_back(greeted_client());
    auto extra = Client::connect();
    ASSERT_TRUE(extra);
    EXPECT_TRUE(extra->wait_closed());
    for (Client& c : sixteen) EXPECT_TRUE(c.sync());
    ASSERT_TRUE(server.wait_output("drapen: client 15 speaks v0\n"));
    EXPECT_EQ(count_of(server.out(), "connected"), 16);
    EXPECT_EQ(count_of(server.out(), "gone"), 0);
}

TEST_F(Protocol, NewConnectionTakesTheLowestFreeSlot) {
    Client a = greeted_client(), b = greeted_client(), c = greeted_client();
    a.close();
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    c.close();
    ASSERT_TRUE(server.wait_output("drapen: client 2 gone\n"));
    Client d = greeted_client();
    EXPECT_TRUE(server.wait_output("drapen: client 2 gone\ndrapen: client 0 connected\n"
                                   "drapen: client 0 speaks v0\n"));
}

// A client that sends half a message and stalls holds up nobody; its message
// is handled once the rest arrives.
TEST_F(Protocol, StalledClientDoesNotHoldUpOthers) {
    auto stalled = Client::connect();
    ASSERT_TRUE(stalled);
    auto hello = message(MSG_HELLO, 24, 41);
    ASSERT_TRUE(stalled->send(std::span(hello).first(10)));
    Client other = greeted_client();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(other.sync());
    ASSERT_TRUE(stalled->send(std::span(hello).subspan(10, 6)));
    ASSERT_TRUE(other.sync());
    ASSERT_TRUE(stalled->send(std::span(hello).subspan(16)));
    auto msg = stalled->read_msg();
    ASSERT_TRUE(msg);
    EXPECT_EQ(header_of(*msg).op, MSG_HELLO_ACK);
    EXPECT_EQ(header_of(*msg).seq, 41u);
}

// A client that sends requests and never reads fills its queue, then its
// socket, and is held back there: it is never dropped, every other client is
// answered all along, and once it reads it gets every reply, whole and in
// order.
TEST_F(Protocol, ClientThatNeverReadsIsHeldBackAndLosesNothing) {
    auto deaf = Client::connect();
    ASSERT_TRUE(deaf);
    Client other = greeted_client();
    constexpr uint32_t count = 20000;
    std::vector<uint8_t> flood;
    for (uint32_t seq = 1; seq <= count; ++seq) {
        auto m = message(MSG_HELLO, 24, seq);
        flood.insert(flood.end(), m.begin(), m.end());
    }
    size_t sent = 0;
    for (int full = 0; sent < flood.size() && full < 20;) {
        ssize_t w = ::send(deaf->fd(), flood.data() + sent, flood.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) sent += static_cast<size_t>(w), full = 0;
        else ++full;
        ASSERT_TRUE(other.sync());  // answered in every round
    }
    ASSERT_LT(sent, flood.size()) << "the server never held the client back";
    EXPECT_EQ(count_of(server.out(), "client 0 gone"), 0);
    for (uint32_t expected = 1; expected <= sent / 24; ++expected) {
        auto msg = deaf->read_msg();
        ASSERT_TRUE(msg) << "reply " << expected << " of " << sent / 24;
        auto ack = decode<MsgHello>(*msg);
        ASSERT_TRUE(ack);
        ASSERT_EQ(ack->hdr.seq, expected);
    }
    EXPECT_TRUE(other.sync());
    EXPECT_EQ(count_of(server.out(), "client 0 gone"), 0);
}

}  // namespace
}  // namespace drapen::testkit
