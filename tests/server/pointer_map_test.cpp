// The absolute pointer mapping as a table: axis range x calibration x
// rotation -> screen position. A turned screen is the framebuffer's with
// its sides swapped: a 320 x 240 panel turned by 90 or 270 is 240 x 320.
#include <gtest/gtest.h>

#include "pointer_map.hpp"

namespace drapen {
namespace {

constexpr AxisRange TABLET{0, 32767, true};
constexpr AxisRange TOUCH{0, 4095, true};
constexpr AxisRange OFFSET{100, 1100, true};

constexpr Calibration SWAP_AXES{0, 1, 0, 1, 0, 0};
constexpr Calibration MIRROR_X{-1, 0, 1, 0, 1, 0};
constexpr Calibration HALF_CENTRED{0.5, 0, 0.25, 0, 0.5, 0.25};

struct MapCase {
    const char* name;
    Rotation rotation;
    Calibration calibration;
    AxisRange range;
    int32_t screen_w, screen_h;  // as clients see it
    int32_t vx, vy;
    ScreenPoint want;
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

class Mapping : public ::testing::TestWithParam<MapCase> {};

TEST_P(Mapping, PutsTheValuesWhereThePanelShowsThem) {
    const MapCase& c = GetParam();
    ScreenPoint got = map_absolute({c.calibration, c.rotation, c.screen_w, c.screen_h}, c.range, c.range, c.vx, c.vy);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
}

using enum Rotation;

INSTANTIATE_TEST_SUITE_P(
    Table, Mapping,
    ::testing::Values(
        // Unturned and uncalibrated: the ends of each range at the screen's edges.
        MapCase{"tablet_origin", none, IDENTITY, TABLET, 320, 240, 0, 0, {0, 0}},
        MapCase{"tablet_far_corner", none, IDENTITY, TABLET, 320, 240, 32767, 32767, {319, 239}},
        MapCase{"tablet_centre", none, IDENTITY, TABLET, 320, 240, 16384, 16384, {160, 120}},
        MapCase{"touch_far_corner", none, IDENTITY, TOUCH, 800, 600, 4095, 4095, {799, 599}},
        MapCase{"touch_quarter", none, IDENTITY, TOUCH, 800, 600, 1024, 3071, {200, 449}},
        MapCase{"range_not_from_zero", none, IDENTITY, OFFSET, 320, 240, 600, 1100, {160, 239}},
        MapCase{"below_and_beyond_clamped", none, IDENTITY, OFFSET, 320, 240, -50, 40000, {0, 239}},
        // Turned: the panel's own top-left corner, and its bottom-left.
        MapCase{"right_top_left", right, IDENTITY, TOUCH, 240, 320, 0, 0, {239, 0}},
        MapCase{"right_bottom_left", right, IDENTITY, TOUCH, 240, 320, 0, 4095, {0, 0}},
        MapCase{"right_top_right", right, IDENTITY, TOUCH, 240, 320, 4095, 0, {239, 319}},
        MapCase{"upside_down_top_left", upside_down, IDENTITY, TOUCH, 320, 240, 0, 0, {319, 239}},
        MapCase{"upside_down_far_corner", upside_down, IDENTITY, TOUCH, 320, 240, 4095, 4095, {0, 0}},
        MapCase{"left_top_left", left, IDENTITY, TOUCH, 240, 320, 0, 0, {0, 319}},
        MapCase{"left_top_right", left, IDENTITY, TOUCH, 240, 320, 4095, 0, {0, 0}},
        // Calibrated, in the panel's own orientation before it is turned.
        MapCase{"swapped_axes", none, SWAP_AXES, TOUCH, 320, 240, 4095, 0, {0, 239}},
        MapCase{"mirrored", none, MIRROR_X, TOUCH, 320, 240, 0, 0, {319, 0}},
        MapCase{"half_centred_centre", none, HALF_CENTRED, TABLET, 320, 240, 32767, 0, {239, 60}},
        MapCase{"mirrored_then_right", right, MIRROR_X, TOUCH, 240, 320, 0, 0, {239, 319}},
        MapCase{"swapped_then_left", left, SWAP_AXES, TOUCH, 240, 320, 4095, 0, {239, 319}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen
