// The pure parts of drapen-demo: reading the command line into settings and
// drawing the bordered rectangle into a surface's pixel buffer. Nothing here
// touches the socket or the segment's lifetime; drapen-demo.cpp owns those.
//
// Number conversion never fails and reports nothing: leading white space and
// one sign are accepted, conversion stops at the first character that does
// not belong to the number, and a text without digits gives 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>

namespace drapen::demo {

inline constexpr uint32_t WHITE = 0xFFFFFF;

struct Settings {
    uint64_t colour = 0xC04020;  // only the low 32 bits reach the pixels
    int32_t x = 100;             // requested position of the top-left corner
    int32_t y = 80;
    uint32_t width = 240;  // converted as signed, sent as unsigned words
    uint32_t height = 160;
    uint32_t wait = 3;  // seconds to stay connected after the commit
};

namespace detail {

// The C locale's white space.
constexpr bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Value of c as a digit in base; base itself when c is no such digit.
constexpr unsigned digit_in(char c, unsigned base) {
    unsigned d = base;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A') + 10;
    return d < base ? d : base;
}

// Skips leading white space and one sign; tells whether the sign was minus.
constexpr const char* skip_space_and_sign(const char* s, bool& negative) {
    while (is_space(*s)) ++s;
    negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    return s;
}

}  // namespace detail

// Unsigned conversion for --colour: "0x"/"0X" before a hex digit selects
// hexadecimal, a leading 0 octal, anything else decimal. Arithmetic is modulo
// 2^64 throughout, so a minus sign negates modulo 2^64 and the low bits of an
// overlong number are still its own low bits.
[[nodiscard]] constexpr uint64_t to_colour(const char* s) {
    bool negative = false;
    s = detail::skip_space_and_sign(s, negative);
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && detail::digit_in(s[2], 16) < 16) {
        base = 16;
        s += 2;
    } else if (s[0] == '0') {
        base = 8;
    }
    uint64_t value = 0;
    for (unsigned d; (d = detail::digit_in(*s, base)) < base; ++s) value = value * base + d;
    return negative ? uint64_t{0} - value : value;
}

// Signed decimal conversion for --at, --size and --wait. A value beyond the
// 32-bit signed range is clamped to its nearest end.
[[nodiscard]] constexpr int32_t to_int32(const char* s) {
    bool negative = false;
    s = detail::skip_space_and_sign(s, negative);
    constexpr int64_t limit = int64_t{1} << 32;  // past either end; keeps value from overflowing
    int64_t value = 0;
    for (unsigned d; (d = detail::digit_in(*s, 10)) < 10; ++s) {
        if (value < limit) value = value * 10 + d;
    }
    if (negative) value = -value;
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(value < lo ? lo : value > hi ? hi : value);
}

// Scans the arguments behind the program name. An option takes its values
// only when enough arguments follow, and then takes them whatever they look
// like; anything else, a short option included, is passed over by itself.
// A later occurrence replaces the values of an earlier one.
[[nodiscard]] inline Settings scan_options(std::span<const char* const> args) {
    Settings set;
    size_t i = 0;
    while (i < args.size()) {
        const std::string_view arg = args[i];
        const size_t behind = args.size() - i - 1;
        if (arg == "--colour" && behind >= 1) {
            set.colour = to_colour(args[i + 1]);
            i += 2;
        } else if (arg == "--at" && behind >= 2) {
            set.x = to_int32(args[i + 1]);
            set.y = to_int32(args[i + 2]);
            i += 3;
        } else if (arg == "--size" && behind >= 2) {
            set.width = static_cast<uint32_t>(to_int32(args[i + 1]));
            set.height = static_cast<uint32_t>(to_int32(args[i + 2]));
            i += 3;
        } else if (arg == "--wait" && behind >= 1) {
            set.wait = static_cast<uint32_t>(to_int32(args[i + 1]));
            i += 2;
        } else {
            ++i;
        }
    }
    return set;
}

// Draws colour inside a one-pixel white border over the width x height area
// of a buffer whose rows are stride bytes apart. Each pixel is stored once,
// as one 32-bit word (memcpy: the server's stride need not keep words
// aligned), so the server compositing at the same time never sees half a
// pixel; bytes behind a row's last pixel are left as they are.
inline void fill_surface(unsigned char* base, uint32_t width, uint32_t height, uint32_t stride,
                         uint32_t colour) {
    for (uint32_t r = 0; r < height; ++r) {
        unsigned char* row = base + size_t{r} * stride;
        for (uint32_t c = 0; c < width; ++c) {
            const bool border = r == 0 || r == height - 1 || c == 0 || c == width - 1;
            const uint32_t pixel = border ? WHITE : colour;
            std::memcpy(row + size_t{c} * 4, &pixel, sizeof pixel);
        }
    }
}

}  // namespace drapen::demo
