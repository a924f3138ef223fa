// Steps every end-to-end test takes: greeted clients, the replies every test
// looks at, a flood of input, counting lines of the server's log.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "client.hpp"
#include "server.hpp"

namespace drapen::testkit {

// Connects and greets; fails the test if either does not work. A client
// that could not connect comes back closed, so the test's next step on it
// fails at once instead of waiting.
inline Client greeted_client() {
    auto c = Client::connect();
    if (!c) {
        ADD_FAILURE() << "connect to " << SOCKET_PATH << ": " << std::strerror(errno);
        return Client::closed();
    }
    EXPECT_TRUE(c->sync()) << "greeting";
    return std::move(*c);
}

// The MSG_ERROR that must come next: its seq, surface_id 0, the error.
inline ::testing::AssertionResult next_is_error(Client& c, uint32_t seq, uint32_t error) {
    auto msg = c.read_msg();
    if (!msg) return ::testing::AssertionFailure() << "no message";
    auto e = decode<MsgError>(*msg);
    if (!e) return ::testing::AssertionFailure() << "not 24 bytes: op " << header_of(*msg).op;
    if (e->hdr.op != MSG_ERROR || e->hdr.len != 24 || e->hdr.seq != seq || e->hdr.surface_id != 0 ||
        e->error != error || e->reserved != 0)
        return ::testing::AssertionFailure() << "op " << e->hdr.op << " len " << e->hdr.len << " seq "
                                             << e->hdr.seq << " surface " << e->hdr.surface_id
                                             << " error " << e->error;
    return ::testing::AssertionSuccess();
}

// Creates a surface and returns the reply, failing the test otherwise.
inline MsgSurfaceCreated create(Client& c, uint32_t w, uint32_t h, int32_t x, int32_t y, uint32_t seq = 2) {
    auto created = c.create_surface(seq, w, h, x, y);
    EXPECT_TRUE(created.has_value()) << "no MSG_SURFACE_CREATED for seq " << seq;
    return created.value_or(MsgSurfaceCreated{});
}

// Commits and reads the MSG_COMMIT_DONE.
inline bool commit(Client& c, uint32_t id, uint32_t seq = 3) { return c.commit_surface(seq, id); }

// The value of the i-th move of a flood: 1, -2, 3, -4, ... so that each
// move that arrives tells which one it is, and the pointer stays near
// where it was.
[[nodiscard]] constexpr int32_t flood_value(int i) { return i % 2 ? -(i + 1) : i + 1; }
// The i of a move's value, or -1 for a value no move of a flood has.
[[nodiscard]] constexpr int flood_index(int32_t value) {
    int i = (value < 0 ? -value : value) - 1;
    return i >= 0 && flood_value(i) == value ? i : -1;
}

// Where a flood puts the pointer's hot spot at its end, by one absolute
// event on each axis: the sign that the server has handled every move.
inline constexpr int32_t FLOOD_END_X = 40, FLOOD_END_Y = 20;

// Sends `count` relative moves on device 0 (see flood_value) while `other`
// is answered every `sync_every` events: the server stays responsive all
// through. Then moves the pointer to (FLOOD_END_X, FLOOD_END_Y) and waits
// until the screen shows it there, so every event has been handled when
// it returns. The moves only change x: the pointer is never on that row
// before.
inline ::testing::AssertionResult flood_moves(Server& server, Client& other, int count, int sync_every) {
    for (int i = 0; i < count; ++i) {
        if (!server.rel(0, REL_X, flood_value(i))) return ::testing::AssertionFailure() << "event " << i;
        if (i % sync_every == 0 && !other.sync()) return ::testing::AssertionFailure() << "sync at " << i;
    }
    if (!server.abs(0, ABS_X, FLOOD_END_X) || !server.abs(0, ABS_Y, FLOOD_END_Y))
        return ::testing::AssertionFailure() << "the closing moves";
    auto there = [&] {
        auto px = server.pixels();
        uint32_t w = server.devices().screen().width;
        for (int32_t y = FLOOD_END_Y; y < FLOOD_END_Y + 10; ++y)
            for (int32_t x = FLOOD_END_X; x < FLOOD_END_X + 10; ++x)
                if (in_pointer(FLOOD_END_X, FLOOD_END_Y, x, y) &&
                    px[static_cast<size_t>(y) * w + static_cast<size_t>(x)] != POINTER_COLOUR)
                    return false;
        return true;
    };
    if (!eventually(there)) return ::testing::AssertionFailure() << "the pointer never reached the end of the flood";
    if (!other.sync()) return ::testing::AssertionFailure() << "final sync";
    return ::testing::AssertionSuccess();
}

// Counts the occurrences of a text in the server's output.
inline int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace drapen::testkit
