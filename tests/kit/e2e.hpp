// Steps every end-to-end test takes: greeted clients, the replies every test
// looks at, a flood of input, counting lines of the server's log.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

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

// Sends `count` relative moves on device 0, alternately -1 and +1 (so the
// order of what arrives can be checked), while `other` is answered every
// `sync_every` events: the server stays responsive all through.
inline ::testing::AssertionResult flood_moves(Server& server, Client& other, int count, int sync_every) {
    for (int i = 0; i < count; ++i) {
        if (!server.rel(0, REL_X, i % 2 ? 1 : -1)) return ::testing::AssertionFailure() << "event " << i;
        if (i % sync_every == 0 && !other.sync()) return ::testing::AssertionFailure() << "sync at " << i;
    }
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
