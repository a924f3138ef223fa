// drapen-demo against the real drapen on the virtual display: what a person
// at the screen sees while it runs and after it has gone.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testkit.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t W = 640, H = 480;  // room for the whole default rectangle

// The screen as it should look: the background, an optional bordered
// rectangle, and the pointer with its hot spot at the centre.
Picture expected_screen(bool with_rectangle) {
    Picture want(W, H);
    if (with_rectangle) want.framed(100, 80, 240, 160, 0xC04020, POINTER_COLOUR);
    return want.pointer(W / 2, H / 2);
}

Server start_server() { return Server(ServerOptions{.screen = Screen{W, H}}); }

// Once the ack of a second greeting arrives, the pass that handled whatever
// was sent before the first has also repainted.
bool settled(Client& client) { return client.sync() && client.sync(); }

// The rectangle's defaults; its wait is a second here, the default wait
// is the scripted peer's to check.
TEST(DemoOnServer, DefaultRectangleShowsWhileConnectedAndGoesWithTheDemo) {
    Server server = start_server();
    ASSERT_TRUE(server.wait_listening());
    Process demo(DRAPEN_DEMO_PATH, {"--wait", "1"}, {});
    ASSERT_TRUE(demo.wait_output("drapen-demo: committed 0xC04020 at 100,80\n"));
    auto observer = Client::connect();
    ASSERT_TRUE(observer && settled(*observer));

    EXPECT_EQ(demo.out(),
              "drapen-demo: connected, protocol v0\n"
              "drapen-demo: surface 1, 240x160 stride 960\n"
              "drapen-demo: committed 0xC04020 at 100,80\n");
    EXPECT_TRUE(shows(server.pixels(), expected_screen(true)));

    EXPECT_EQ(demo.wait_exit(Timeout{10000}), 0);
    EXPECT_EQ(demo.err(), "");
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    // Dropping the client repaints nothing by itself; a pointer report does.
    ASSERT_TRUE(server.rel(0, REL_X, 0));
    ASSERT_TRUE(settled(*observer));
    EXPECT_TRUE(shows(server.pixels(), expected_screen(false)));
}

TEST(DemoOnServer, RefusedSizeEndsAtOnceWithTheRefusedLine) {
    Server server = start_server();
    ASSERT_TRUE(server.wait_listening());
    const std::vector<std::vector<std::string>> sizes{
        {"--size", "0", "10"}, {"--size", "641", "10"}, {"--size", "10", "481"}};
    for (const auto& args : sizes) {
        SCOPED_TRACE(args[1] + " x " + args[2]);
        // The server keeps the connection after the refusal: a demo that
        // waited for more would run into the time-out.
        Process demo(DRAPEN_DEMO_PATH, args, {});
        EXPECT_EQ(demo.wait_exit(), 1);
        EXPECT_EQ(demo.out(), "drapen-demo: connected, protocol v0\n");
        EXPECT_EQ(demo.err(), "drapen-demo: create refused (op 132)\n");
    }
}

TEST(DemoOnServer, WaitZeroExitsRightAfterTheCommit) {
    Server server = start_server();
    ASSERT_TRUE(server.wait_listening());
    Process demo(DRAPEN_DEMO_PATH, {"--wait", "0", "--at", "0", "0", "--size", "4", "3"}, {});
    // Well short of the default wait of three seconds.
    EXPECT_EQ(demo.wait_exit(Timeout{2000}), 0);
    EXPECT_EQ(demo.out(),
              "drapen-demo: connected, protocol v0\n"
              "drapen-demo: surface 1, 4x3 stride 16\n"
              "drapen-demo: committed 0xC04020 at 0,0\n");
    EXPECT_TRUE(server.wait_output("drapen: client 0 gone\n"));
}

}  // namespace
}  // namespace drapen::testkit
