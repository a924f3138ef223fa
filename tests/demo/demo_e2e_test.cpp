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
constexpr uint32_t BACKGROUND = 0x203040;
constexpr uint32_t WHITE = 0xFFFFFF;

struct Rect {
    uint32_t x, y, width, height, colour;
};

// The screen as it should look: the background, an optional bordered
// rectangle, and the pointer triangle with its hot spot at the centre.
std::vector<uint32_t> expected_screen(std::optional<Rect> rect) {
    std::vector<uint32_t> px(size_t{W} * H, BACKGROUND);
    if (rect) {
        for (uint32_t r = 0; r < rect->height; ++r) {
            for (uint32_t c = 0; c < rect->width; ++c) {
                bool border = r == 0 || r == rect->height - 1 || c == 0 || c == rect->width - 1;
                px[size_t{rect->y + r} * W + rect->x + c] = border ? WHITE : rect->colour;
            }
        }
    }
    for (uint32_t i = 0; i < 10; ++i) {
        for (uint32_t c = W / 2; c < W / 2 + 10 - i; ++c) px[size_t{H / 2 + i} * W + c] = WHITE;
    }
    return px;
}

// Empty when the screens agree, else the first difference and their count.
std::string first_wrong_pixel(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want) {
    if (got.size() != want.size()) return "screen of " + std::to_string(got.size()) + " pixels";
    size_t wrong = 0, first = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (got[i] != want[i] && wrong++ == 0) first = i;
    }
    if (wrong == 0) return "";
    char text[128];
    std::snprintf(text, sizeof text, "%zu pixels wrong, first (%zu,%zu) is 0x%06X, want 0x%06X",
                  wrong, first % W, first / W, got[first], want[first]);
    return text;
}

Server start_server() { return Server(ServerOptions{.screen = Screen{W, H}}); }

// Once the ack of a second greeting arrives, the pass that handled whatever
// was sent before the first has also repainted.
bool settled(Client& client) { return client.sync() && client.sync(); }

TEST(DemoOnServer, DefaultRectangleShowsWhileConnectedAndGoesWithTheDemo) {
    Server server = start_server();
    ASSERT_TRUE(server.wait_listening());
    Process demo(DRAPEN_DEMO_PATH, {}, {});
    ASSERT_TRUE(demo.wait_output("drapen-demo: committed 0xC04020 at 100,80\n"));
    auto observer = Client::connect();
    ASSERT_TRUE(observer && settled(*observer));

    EXPECT_EQ(demo.out(),
              "drapen-demo: connected, protocol v0\n"
              "drapen-demo: surface 1, 240x160 stride 960\n"
              "drapen-demo: committed 0xC04020 at 100,80\n");
    EXPECT_EQ(first_wrong_pixel(server.pixels(), expected_screen(Rect{100, 80, 240, 160, 0xC04020})),
              "");

    EXPECT_EQ(demo.wait_exit(Timeout{10000}), 0);
    EXPECT_EQ(demo.err(), "");
    ASSERT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    // Dropping the client repaints nothing by itself; a pointer report does.
    ASSERT_TRUE(server.rel(0, REL_X, 0));
    ASSERT_TRUE(settled(*observer));
    EXPECT_EQ(first_wrong_pixel(server.pixels(), expected_screen(std::nullopt)), "");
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
