// The real server with its screen options and with absolute devices that
// report an axis range: the turned screen clients see and the picture
// written turned, input following the panel, touch values mapped from
// their range through the calibration, the pointer hidden, and bad values
// refused at start.
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <string>
#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

// An input event may be drained in the very pass that answers a sync, and
// that pass repaints after its replies: a second sync is answered only
// after that repaint.
bool settle(Client& c) { return c.sync() && c.sync(); }

// The device's last event as the owner of the topmost surface got it.
::testing::AssertionResult last_event(Client& c, uint16_t code, int32_t value, int32_t x, int32_t y) {
    if (!settle(c)) return ::testing::AssertionFailure() << "no sync";
    if (c.events().empty()) return ::testing::AssertionFailure() << "no event";
    const MsgInputEvent& m = c.events().back();
    if (m.code != code || m.value != value || m.x != x || m.y != y)
        return ::testing::AssertionFailure() << "code " << m.code << " value " << m.value << " at " << m.x << ","
                                             << m.y;
    return ::testing::AssertionSuccess();
}

// A tablet reporting 0..32767 on both axes: its values land across the
// whole screen, and the client gets the tablet's value with the position.
TEST(AbsoluteAxes, ScaledFromTheRangeTheDeviceReports) {
    Server server({.abs_range = {"0,32767,0,32767", ""}});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    create(c, 320, 240, 0, 0);
    ASSERT_TRUE(server.send_event(0, EV_ABS, ABS_X, 32767));
    EXPECT_TRUE(last_event(c, ABS_X, 32767, 319, 0));  // y: the device's current value, 0
    ASSERT_TRUE(server.send_event(0, EV_ABS, ABS_Y, 16384));
    EXPECT_TRUE(last_event(c, ABS_Y, 16384, 319, 120));
    // The other device reports no range: its values are pixels, as ever.
    ASSERT_TRUE(server.send_event(1, EV_ABS, ABS_X, 40));
    EXPECT_TRUE(last_event(c, ABS_X, 40, 40, 120));
}

// A 320 x 240 panel turned by 90: clients see 240 x 320, and what they draw
// at the top-left of that screen is written at the framebuffer's
// bottom-left, turned.
TEST(Rotation, ClientsSeeTheTurnedScreenAndItIsWrittenTurned) {
    Server server({.args = {"--rotate", "90"}});
    ASSERT_TRUE(server.wait_listening());
    EXPECT_NE(server.out().find("drapen: turned 90: screen 240x320\n"), std::string::npos) << server.out();
    Client c = greeted_client();
    EXPECT_TRUE(c.create_surface(4, 241, 10, 0, 0) == std::nullopt);  // wider than the turned screen
    auto created = create(c, 240, 320, 0, 0, 5);
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared.has_value());
    shared->fill(0x0000FF);
    shared->set(0, 0, 0xFF0000);    // the screen's top-left
    shared->set(239, 0, 0x00FF00);  // its top-right
    ASSERT_TRUE(commit(c, created.hdr.surface_id, 6));
    Picture want = Picture(320, 240, 0x0000FF);
    want.rect(0, 239, 1, 1, 0xFF0000).rect(0, 0, 1, 1, 0x00FF00);
    // The pointer at the turned screen's centre (120, 160): the framebuffer's
    // (160, 119), its triangle reaching right and up.
    for (int i = 0; i < 10; ++i) want.rect(160 + i, 119 - (9 - i), 1, 10 - i, 0xFFFFFF);
    EXPECT_TRUE(shows(server.pixels(), want));
    // Moving the mouse right moves the pointer right on the turned screen.
    ASSERT_TRUE(server.send_event(0, EV_REL, REL_X, 30));
    EXPECT_TRUE(last_event(c, REL_X, 30, 150, 160));
}

// A touch screen turned with its panel and calibrated: the matrix applies
// to the panel's own axes, before they are turned.
TEST(Rotation, TouchFollowsThePanelAfterCalibration) {
    Server server({.args = {"--rotate", "270", "--calibration", "-1,0,1,0,1,0"}, .abs_range = {"0,4095,0,4095", ""}});
    ASSERT_TRUE(server.wait_listening());
    EXPECT_NE(server.out().find("drapen: calibration -1,0,1,0,1,0\n"), std::string::npos) << server.out();
    Client c = greeted_client();
    create(c, 10, 10, 0, 0);
    // Mirrored, the panel's left edge is its right: framebuffer (319, 0),
    // which on a panel turned by 270 is the turned screen's top-left.
    ASSERT_TRUE(server.send_event(0, EV_ABS, ABS_X, 0));
    EXPECT_TRUE(last_event(c, ABS_X, 0, 0, 0));
    ASSERT_TRUE(server.send_event(0, EV_ABS, ABS_Y, 4095));
    EXPECT_TRUE(last_event(c, ABS_Y, 4095, 239, 0));
}

TEST(HidePointer, NoPointerDrawnWhileItMovesAndIsReported) {
    Server server({.args = {"--hide-pointer"}});
    ASSERT_TRUE(server.wait_listening());
    EXPECT_NE(server.out().find("drapen: pointer hidden\n"), std::string::npos) << server.out();
    Client c = greeted_client();
    create(c, 10, 10, 300, 0);
    ASSERT_TRUE(server.send_event(0, EV_REL, REL_Y, 7));
    EXPECT_TRUE(last_event(c, REL_Y, 7, 160, 127));
    EXPECT_TRUE(shows(server.pixels(), Picture(320, 240).rect(300, 0, 10, 10, 0)));
}

struct BadOption {
    const char* name;
    std::vector<std::string> args;
    const char* line;
};

void PrintTo(const BadOption& c, std::ostream* os) { *os << c.name; }

class BadOptions : public ::testing::TestWithParam<BadOption> {};

// One line, status 1, and nothing of the framebuffer touched.
TEST_P(BadOptions, RefusedAtStart) {
    Server server({.args = GetParam().args});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), GetParam().line);
    EXPECT_EQ(server.out(), "");
    std::vector<uint8_t> raw = server.devices().raw();
    EXPECT_EQ(std::count(raw.begin(), raw.end(), uint8_t{0xA5}), static_cast<ptrdiff_t>(raw.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(
        BadOption{"rotate_45", {"--rotate", "45"}, "drapen: --rotate takes 0, 90, 180 or 270, not \"45\"\n"},
        BadOption{"rotate_word", {"--rotate", "90x"}, "drapen: --rotate takes 0, 90, 180 or 270, not \"90x\"\n"},
        BadOption{"rotate_missing", {"--rotate"}, "drapen: --rotate needs a value\n"},
        BadOption{"calibration_five", {"--calibration", "1,0,0,0,1"},
                  "drapen: --calibration takes six numbers a,b,c,d,e,f, not \"1,0,0,0,1\"\n"},
        BadOption{"calibration_seven", {"--calibration", "1,0,0,0,1,0,0"},
                  "drapen: --calibration takes six numbers a,b,c,d,e,f, not \"1,0,0,0,1,0,0\"\n"},
        BadOption{"calibration_not_finite", {"--calibration", "1,0,0,0,1,nan"},
                  "drapen: --calibration takes six numbers a,b,c,d,e,f, not \"1,0,0,0,1,nan\"\n"},
        BadOption{"calibration_spaces", {"--calibration", "1, 0,0,0,1,0"},
                  "drapen: --calibration takes six numbers a,b,c,d,e,f, not \"1, 0,0,0,1,0\"\n"},
        BadOption{"calibration_missing", {"--rotate", "90", "--calibration"}, "drapen: --calibration needs a value\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
