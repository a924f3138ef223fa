// The framebuffers the real server drives besides the clients' own 32-bit
// layout: 16- and 24-bit ones and 32-bit ones with the channels elsewhere,
// each pixel converted as it is written; layouts it refuses; and a
// framebuffer panned away from its origin, set back while the server runs
// and given back at its end.
#include <gtest/gtest.h>

#include <linux/input.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "picture.hpp"

namespace drapen::testkit {
namespace {

struct Layout {
    uint32_t red_offset, red_length, green_offset, green_length, blue_offset, blue_length;
};

// 0x00RRGGBB as a device pixel of this layout.
uint32_t device_value(uint32_t rgb, const Layout& l) {
    auto put = [](uint32_t c8, uint32_t offset, uint32_t length) { return (c8 >> (8 - length)) << offset; };
    return put((rgb >> 16) & 0xFF, l.red_offset, l.red_length) | put((rgb >> 8) & 0xFF, l.green_offset, l.green_length) |
           put(rgb & 0xFF, l.blue_offset, l.blue_length);
}

// Where the device bytes of rows [first_row, first_row + picture height)
// first differ from the picture, converted.
::testing::AssertionResult holds(const std::vector<uint8_t>& raw, const Screen& screen, uint32_t first_row,
                                 const Picture& want, const Layout& layout) {
    uint32_t bytes = screen.bpp / 8;
    for (uint32_t y = 0; y < want.height(); ++y)
        for (uint32_t x = 0; x < want.width(); ++x) {
            uint32_t v = device_value(want.at(x, y), layout);
            for (uint32_t b = 0; b < bytes; ++b) {
                size_t at = size_t{first_row + y} * screen.stride() + size_t{x} * bytes + b;
                if (at >= raw.size() || raw[at] != static_cast<uint8_t>(v >> (8 * b)))
                    return ::testing::AssertionFailure() << "pixel " << x << "," << y << " byte " << b;
            }
        }
    return ::testing::AssertionSuccess();
}

struct FormatCase {
    const char* name;
    Screen screen;
    Layout layout;
    const char* start_line;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class PixelFormat : public ::testing::TestWithParam<FormatCase> {};

// The first frame, and a surface shown after it, converted pixel by pixel.
TEST_P(PixelFormat, FirstFrameAndSurfaceConverted) {
    const FormatCase& fc = GetParam();
    Server server({.screen = fc.screen});
    ASSERT_TRUE(server.wait_listening());
    EXPECT_TRUE(server.out().starts_with(fc.start_line)) << server.out();
    Client c = greeted_client();
    auto created = create(c, 40, 30, 10, 20);
    uint32_t colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0x80C0E0};
    auto shared = SharedSurface::attach(created);
    ASSERT_TRUE(shared.has_value());
    for (uint32_t y = 0; y < 30; ++y)
        for (uint32_t x = 0; x < 40; ++x) shared->set(x, y, colours[x / 10]);
    ASSERT_TRUE(commit(c, created.hdr.surface_id));
    Picture want(fc.screen.width, fc.screen.height);
    for (uint32_t k = 0; k < 4; ++k) want.rect(10 + 10 * k, 20, 10, 30, colours[k]);
    want.pointer(fc.screen.width / 2, fc.screen.height / 2);
    EXPECT_TRUE(holds(server.devices().raw(), fc.screen, 0, want, fc.layout));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PixelFormat,
    ::testing::Values(
        FormatCase{"rgb565", {.width = 320, .height = 240, .bpp = 16, .line_length = 640}, {11, 5, 5, 6, 0, 5},
                   "drapen: 320x240, 16 bpp RGB565, stride 640\n"},
        FormatCase{"rgb555_padded",
                   {.width = 320, .height = 240, .bpp = 16, .line_length = 700, .channels = "10/5,5/5,0/5"},
                   {10, 5, 5, 5, 0, 5}, "drapen: 320x240, 16 bpp XRGB1555, stride 700\n"},
        FormatCase{"rgb888", {.width = 321, .height = 200, .bpp = 24, .line_length = 963}, {16, 8, 8, 8, 0, 8},
                   "drapen: 321x200, 24 bpp RGB888, stride 963\n"},
        FormatCase{"bgr888", {.width = 320, .height = 240, .bpp = 24, .line_length = 960, .channels = "0/8,8/8,16/8"},
                   {0, 8, 8, 8, 16, 8}, "drapen: 320x240, 24 bpp BGR888, stride 960\n"},
        FormatCase{"xbgr8888", {.width = 320, .height = 240, .bpp = 32, .channels = "0/8,8/8,16/8"},
                   {0, 8, 8, 8, 16, 8}, "drapen: 320x240, 32 bpp XBGR8888, stride 1280\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Layouts that cannot be driven: one line that says what was found and
// what would do, status 1, and the framebuffer left as it was.
struct RefusedCase {
    const char* name;
    Screen screen;
    const char* found;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedLayout : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLayout, SaysWhatWasFoundAndWhatWouldDo) {
    Screen screen = GetParam().screen;
    screen.yoffset = 240;
    screen.yres_virtual = 480;
    Server server({.screen = screen});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "drapen: cannot drive a framebuffer of " + std::string(GetParam().found) +
                                ": drapen drives 16, 24 and 32 bpp true colour; a kernel argument such as "
                                "video=1024x768-32 gives such a mode\n");
    EXPECT_EQ(server.devices().pans(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedLayout,
    ::testing::Values(RefusedCase{"palette", {.bpp = 8, .line_length = 320}, "8 bpp pseudocolour"},
                      RefusedCase{"ten_bit_channels", {.bpp = 32, .channels = "20/10,10/10,0/10"},
                                  "32 bpp true colour with red 20+10, green 10+10, blue 0+10"},
                      RefusedCase{"overlapping_channels", {.bpp = 16, .line_length = 640, .channels = "8/8,4/8,0/5"},
                                  "16 bpp true colour with red 8+8, green 4+8, blue 0+5"}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program left the framebuffer panned half-way down its virtual
// height: the server pans back to the origin, draws there, and on its end
// pans to where it found the framebuffer.
TEST(PanOffset, SetBackWhileRunningAndGivenBackAtTheEnd) {
    Screen screen{.width = 320, .height = 240, .yoffset = 240, .yres_virtual = 480};
    Server server({.screen = screen});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    EXPECT_NE(server.out().find("drapen: framebuffer panned to 0,240; set back to 0,0\n"), std::string::npos)
        << server.out();
    EXPECT_EQ(server.devices().pans(), "0,0\n");
    Picture want = Picture(320, 240).pointer(160, 120);
    EXPECT_TRUE(holds(server.devices().raw(), screen, 0, want, {16, 8, 8, 8, 0, 8}));
    ASSERT_TRUE(server.key(0, KEY_ESC, 1));
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_EQ(server.devices().pans(), "0,0\n0,240\n");
}

// A device that cannot pan is drawn at its offset: the rows it shows.
TEST(PanOffset, DrawnAtTheOffsetWhereTheDeviceCannotPan) {
    Screen screen{.width = 320, .height = 240, .yoffset = 240, .yres_virtual = 480, .fixed_pan = true};
    Server server({.screen = screen});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    EXPECT_NE(server.out().find("drapen: framebuffer panned to 0,240; drawing there\n"), std::string::npos)
        << server.out();
    std::vector<uint8_t> raw = server.devices().raw();
    EXPECT_TRUE(holds(raw, screen, 240, Picture(320, 240).pointer(160, 120), {16, 8, 8, 8, 0, 8}));
    size_t above = size_t{screen.stride()} * 240;
    ASSERT_GE(raw.size(), above);
    EXPECT_EQ(std::count(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(above), uint8_t{0xA5}),
              static_cast<ptrdiff_t>(above))
        << "rows above the offset written";
    EXPECT_EQ(server.devices().pans(), "");
}

}  // namespace
}  // namespace drapen::testkit
