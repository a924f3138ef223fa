// The server loop end to end, on the real binary: what a pass repaints and
// counts as a frame, seen through the frame limit and the screen.
#include <gtest/gtest.h>

#include <linux/input.h>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t RED = 0xC00000;

// Frames are counted only for passes that repaint: the first frame, A's
// create and commit, A's hang-up and the pointer move at the end make the
// five of --frames 5. A refused create reports no change. A's hang-up drops
// it and takes its surface off the screen in that pass, with nothing else
// happening.
TEST(Loop, OnlyChangesRepaintAndAHangUpRepaintsAtOnce) {
    Server server({.args = {"--frames", "5"}});
    ASSERT_TRUE(server.wait_listening());
    Client a = greeted_client();
    auto created = create(a, 20, 20, 10, 10);
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared);
    shared->fill(RED);
    ASSERT_TRUE(commit(a, created.hdr.surface_id));
    ASSERT_TRUE(a.sync());
    ASSERT_EQ(server.pixel(15, 15), RED);

    Client b = greeted_client();
    MsgHeader short_create{MSG_CREATE_SURFACE, 24, 5, 0};
    uint8_t bytes[24] = {};
    std::memcpy(bytes, &short_create, sizeof short_create);
    ASSERT_TRUE(b.send(bytes));
    EXPECT_TRUE(next_is_error(b, 5, EINVAL));

    a.close();
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    ASSERT_TRUE(b.sync());
    EXPECT_EQ(server.pixel(15, 15), BACKGROUND) << "the departed client's surface stayed on the screen";

    ASSERT_TRUE(server.rel(0, REL_X, 50));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(count_of(server.out(), "drapen: 5 frames, exiting as asked\n"), 1) << server.out();
}

}  // namespace
}  // namespace drapen::testkit
