// Pixel formats; see pixel_format.hpp.
#include "pixel_format.hpp"

#include <algorithm>
#include <cstdio>

namespace drapen {
namespace {

// Turns the kernel's variable and fixed screen information into a verdict: a layout with its name,
// or a phrase saying what was found instead. check_format builds the layout, has each colour
// channel tested alone and then against the others, and only then has it named. The helpers keep
// no state between calls, so the result depends on the two structures alone.
Channel channel_of(const fb_bitfield& f) { return {f.offset, f.length}; }

// A colour channel the composition can fill from 8 bits: 1 to 8 bits wide,
// inside the pixel, most significant bit on the left.
bool usable(const fb_bitfield& f, uint32_t bits) {
    // A channel may end exactly at the top of the pixel: red at 11 with 5 bits gives 16, which
    // fits 16 bpp.
    return f.length >= 1 && f.length <= 8 && f.offset + f.length <= bits && f.msb_right == 0;
}

bool overlap(const Channel& a, const Channel& b) {
    // The ranges are half-open, so touching channels pass: blue 0+5 and green at 5 do not overlap,
    // since 5 < 5 is false.
    return a.length != 0 && b.length != 0 && a.offset < b.offset + b.length && b.offset < a.offset + a.length;
}

// Some drivers leave the channels of the clients' own layout unreported.
bool unreported(const fb_var_screeninfo& var) {
    return var.red.length == 0 && var.green.length == 0 && var.blue.length == 0;
}

const char* visual_name(uint32_t visual) {
    switch (visual) {
        case FB_VISUAL_TRUECOLOR: return "true colour";
        case FB_VISUAL_DIRECTCOLOR: return "direct colour";
        case FB_VISUAL_PSEUDOCOLOR:
        case FB_VISUAL_STATIC_PSEUDOCOLOR: return "pseudocolour";
        case FB_VISUAL_MONO01:
        case FB_VISUAL_MONO10: return "monochrome";
        default: return "an unknown visual";
    }
}

// Letters from the most significant channel down, then their widths; an
// X for spare bits at the top ("XRGB8888", "RGB565", "BGR888").
FormatName name_of(const PixelFormat& f) {
    struct Named {
        char letter;
        Channel c;
    };
    std::array<Named, 3> order{{{'R', f.red}, {'G', f.green}, {'B', f.blue}}};
    // Highest offset first, so the letters follow the pixel's value from its top bit down.
    std::sort(order.begin(), order.end(), [](const Named& a, const Named& b) { return a.c.offset > b.c.offset; });
    uint32_t used = 0;
    for (const Named& n : order) used = std::max(used, n.c.offset + n.c.length);
    FormatName name{};
    int at = 0;
    auto put = [&](char ch) {
        // The last byte stays zero, so the name is always terminated; characters beyond that are
        // dropped.
        if (at + 1 < static_cast<int>(name.size())) name[static_cast<size_t>(at++)] = ch;
    };
    // Cannot wrap below zero, because check_format names only layouts whose channels fit the
    // pixel. XRGB8888 uses 24 of 32 bits, leaving 8.
    uint32_t spare = f.bytes * 8 - used;
    if (spare > 0) put('X');
    for (const Named& n : order) put(n.letter);
    if (spare > 0) put(static_cast<char>('0' + std::min<uint32_t>(spare, 9)));
    for (const Named& n : order) put(static_cast<char>('0' + n.c.length));
    return name;
}

}  // namespace

FormatCheck check_format(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    FormatCheck check;
    uint32_t bits = var.bits_per_pixel;
    bool depth_ok = bits == 16 || bits == 24 || bits == 32;
    bool packed = fix.type == FB_TYPE_PACKED_PIXELS;
    bool truecolour = fix.visual == FB_VISUAL_TRUECOLOR;
    // Must come before the channel test, which refuses zero widths. check.format keeps its
    // default, XRGB8888.
    if (depth_ok && packed && truecolour && bits == 32 && unreported(var)) {
        check.ok = true;
        check.name = name_of(XRGB8888);
        return check;
    }
    PixelFormat f{bits / 8, channel_of(var.red), channel_of(var.green), channel_of(var.blue)};
    bool channels_ok = usable(var.red, bits) && usable(var.green, bits) && usable(var.blue, bits) &&
                       !overlap(f.red, f.green) && !overlap(f.red, f.blue) && !overlap(f.green, f.blue);
    if (depth_ok && packed && truecolour && channels_ok) {
        check.ok = true;
        check.format = f;
        check.name = name_of(f);
        return check;
    }
    // The first obstacle decides the wording; the last branch takes both an unsupported depth and
    // unusable channels.
    if (!packed) {
        std::snprintf(check.found.data(), check.found.size(), "%u bpp in planes", bits);
    } else if (!truecolour) {
        std::snprintf(check.found.data(), check.found.size(), "%u bpp %s", bits, visual_name(fix.visual));
    } else {
        std::snprintf(check.found.data(), check.found.size(),
                      "%u bpp true colour with red %u+%u, green %u+%u, blue %u+%u", bits, var.red.offset,
                      var.red.length, var.green.offset, var.green.length, var.blue.offset, var.blue.length);
    }
    return check;
}

}  // namespace drapen
