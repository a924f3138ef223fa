// What a hostile environment or client does to the real server: screens
// beyond the coordinates' range, a descriptor limit that makes accept fail,
// clients that send far ahead of reading, standard streams that are closed,
// broken or stalled, and a second server on the same path.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

// The environment of `devices` with the geometry the framebuffer reports
// replaced: the layer answers with it whatever the file holds, so a screen
// too large to make as a file can still be reported.
std::vector<std::string> reporting(const VirtualDevices& devices, const std::string& geometry) {
    auto env = devices.environment();
    for (std::string& e : env)
        if (e.starts_with("DRAPEN_VD_GEOMETRY=")) e = "DRAPEN_VD_GEOMETRY=" + geometry;
    return env;
}

struct Geometry {
    const char* name;
    const char* reported;  // width,height,bpp,line length
    const char* line;
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

class TooLarge : public ::testing::TestWithParam<Geometry> {};

// Positions on the screen are signed 32-bit numbers: a side of 2^31 pixels
// or more is refused at start-up, before the socket is made.
TEST_P(TooLarge, RefusedAtStartUp) {
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {}, reporting(devices, GetParam().reported));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), GetParam().line);
    EXPECT_EQ(server.out().find("listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, TooLarge,
    ::testing::Values(Geometry{"height_2_31", "1,2147483648,32,4", "drapen: screen 1x2147483648 too large\n"},
                      Geometry{"height_max", "1,4294967295,32,4", "drapen: screen 1x4294967295 too large\n"},
                      Geometry{"width_2_31", "2147483648,1,32,0", "drapen: screen 2147483648x1 too large\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
