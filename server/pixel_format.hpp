// Pixel formats: what a framebuffer's screen information says about how a
// pixel is laid out, and whether the server can drive it. Pure functions of
// that information, shared by the server and the launcher, which checks a
// framebuffer as the server will before starting it.
#pragma once

#include <array>
#include <cstdint>

#include <linux/fb.h>

namespace drapen {

// Where a channel sits in a pixel's value: its lowest bit and its width.
struct Channel {
    uint32_t offset = 0;
    uint32_t length = 0;
    bool operator==(const Channel&) const = default;
};

// A packed true-colour pixel of `bytes` bytes, stored least significant
// byte first, as the kernel's framebuffers are on this target.
struct PixelFormat {
    uint32_t bytes = 4;
    // Any other bits (a transparency channel among them) are written as
    // zero, as they always have been in the clients' own layout.
    Channel red{16, 8}, green{8, 8}, blue{0, 8};
    bool operator==(const PixelFormat&) const = default;
};

// The clients' own layout, 0x00RRGGBB in 32 bits: copied without conversion.
inline constexpr PixelFormat XRGB8888{};
inline constexpr PixelFormat RGB565{2, {11, 5}, {5, 6}, {0, 5}};
inline constexpr PixelFormat RGB888{3, {16, 8}, {8, 8}, {0, 8}};

// The layout's usual name, e.g. "RGB565" or "XBGR8888".
using FormatName = std::array<char, 24>;

struct FormatCheck {
    bool ok = false;
    PixelFormat format;
    FormatName name{};
    // When refused: what was found, e.g. "8 bpp pseudocolour".
    std::array<char, 128> found{};
};

// Whether a framebuffer of this description can be driven, and how.
[[nodiscard]] FormatCheck check_format(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix);

// What to tell a user whose framebuffer is refused, after what was found.
inline constexpr const char* FORMAT_ADVICE =
    "drapen drives 16, 24 and 32 bpp true colour; a kernel argument such as video=1024x768-32 gives such a mode";

}  // namespace drapen
