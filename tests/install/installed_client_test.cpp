// The installed server with the client of docs/writing-a-client.md, built
// against nothing but the installed package (install_test.sh builds it once
// through pkg-config and once through find_package): the client greets,
// draws and commits, its rectangle is on the screen, a pointer event reaches
// it, and both end cleanly when the server reaches its frame limit.
#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <unistd.h>

#include "testkit.hpp"

namespace drapen {
namespace {

using testkit::Process;
using testkit::BACKGROUND;
using testkit::POINTER_COLOUR;
using testkit::Screen;
using testkit::VirtualDevices;

constexpr uint32_t CLIENT_COLOUR = 0x3060C0;  // what the documented client draws

class InstalledClient : public ::testing::TestWithParam<const char*> {};

TEST_P(InstalledClient, DrawsCommitsAndReceivesInput) {
    const std::string work = DRAPEN_INSTALL_WORK;
    VirtualDevices devices(Screen{}, /*fb=*/true, /*event0=*/true, /*event1=*/false);
    ASSERT_EQ(devices.screen().width, 320u);
    ASSERT_EQ(devices.screen().height, 240u);

    // Frames: the first at start-up, then the create, the commit and the
    // pointer's move, after which the server ends by itself.
    Process server(work + "/prefix/bin/drapen", {"--frames", "4"}, devices.environment());
    ASSERT_TRUE(server.wait_output("drapen: listening on /tmp/drapen.sock\n")) << server.err();

    Process client(work + "/" + GetParam(), {}, {});
    ASSERT_TRUE(client.wait_output("surface 1 is on the screen\n")) << client.err() << server.out();
    EXPECT_TRUE(server.wait_output("drapen: surface 1 64x48 at 20,10 for client 0 (shm "));

    ASSERT_TRUE(devices.rel(0, REL_X, 5));
    EXPECT_TRUE(client.wait_output("input 2 0 5, pointer at 165,120\n")) << client.out();

    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    EXPECT_NE(server.out().find("drapen: 4 frames, exiting as asked\n"), std::string::npos) << server.out();
    // The server's end closes the connection, which ends the client's loop.
    EXPECT_EQ(client.wait_exit(), 0) << client.err();

    // The 64 x 48 rectangle at (20, 10), and the background around it.
    for (uint32_t y = 10; y < 58; ++y) {
        for (uint32_t x = 20; x < 84; ++x) ASSERT_EQ(devices.pixel(x, y), CLIENT_COLOUR) << x << "," << y;
    }
    EXPECT_EQ(devices.pixel(19, 10), BACKGROUND);
    EXPECT_EQ(devices.pixel(84, 57), BACKGROUND);
    EXPECT_EQ(devices.pixel(20, 9), BACKGROUND);
    EXPECT_EQ(devices.pixel(83, 58), BACKGROUND);
    // The pointer was repainted where the event put it.
    EXPECT_EQ(devices.pixel(165, 120), POINTER_COLOUR);
    EXPECT_EQ(devices.pixel(164, 120), BACKGROUND);
}

// Another user may listen on the path while no server runs: the client
// sends that process nothing and fails.
TEST_P(InstalledClient, RefusesAServerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can listen as another user here";
    testkit::Fd squatter = testkit::listen_on_socket_path(65534);
    ASSERT_TRUE(squatter);
    Process client(std::string(DRAPEN_INSTALL_WORK) + "/" + GetParam(), {}, {});
    ASSERT_TRUE(testkit::wait_readable(squatter.get(), testkit::DEFAULT_TIMEOUT));
    testkit::Client peer = testkit::Client::adopt(testkit::Fd(::accept4(squatter.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_EQ(client.err(), "/tmp/drapen.sock is served by another user\n");
    EXPECT_TRUE(peer.wait_closed()) << "the client sent the other user's process something";
}

INSTANTIATE_TEST_SUITE_P(Builds, InstalledClient, ::testing::Values("client-pkgconfig", "client-cmake"),
                         [](const auto& info) {
                             return std::string(info.param) == "client-cmake" ? "FindPackage" : "PkgConfig";
                         });

}  // namespace
}  // namespace drapen
