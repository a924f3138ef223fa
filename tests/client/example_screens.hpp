// What the example clients (examples/) show, read off a screen: the status
// board's digits, whether the animation shows one whole frame, the panel's
// text field. Each reads `screen.pixel(x, y)`, so that the same check reads
// the virtual framebuffer (Server, VirtualDevices) and a window's picture
// (Image).
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace drapen::testkit {

// The status board's geometry (examples/status-board.c), on the screen.
constexpr int32_t BOARD_X = 10, BOARD_Y = 10, DIGIT_X = 20, DIGIT_Y = 20, DIGIT_GAP = 30;
constexpr uint32_t TITLE = 0x3070C0, LIT = 0x40E070, UNLIT = 0x303840;

// The middle of each segment a to g of a digit at (x, y).
inline std::array<std::pair<int32_t, int32_t>, 7> segment_middles(int32_t x, int32_t y) {
    return {{{x + 10, y + 2}, {x + 18, y + 9}, {x + 18, y + 27}, {x + 10, y + 34},
             {x + 2, y + 27}, {x + 2, y + 9}, {x + 10, y + 18}}};
}

// Which digits the board's 3 show, from the segments lit; a '?' for a
// digit of no number, or what else is in a segment.
template <class Source>
std::string digits_shown(const Source& screen) {
    static const std::array<uint8_t, 10> segments{0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    std::string shown;
    for (int i = 0; i < 3; ++i) {
        uint8_t bits = 0;
        int seg = 0;
        for (auto [x, y] : segment_middles(BOARD_X + DIGIT_X + i * DIGIT_GAP, BOARD_Y + DIGIT_Y)) {
            uint32_t px = screen.pixel(x, y);
            if (px == LIT) bits |= 1 << seg;
            else if (px != UNLIT) return "pixel " + std::to_string(px) + " in a segment";
            ++seg;
        }
        char digit = '?';
        for (int d = 0; d < 10; ++d)
            if (segments[d] == bits) digit = static_cast<char>('0' + d);
        shown += digit;
    }
    return shown;
}

// The animation's surface (examples/animation.cpp), on the screen.
constexpr uint32_t ANIM_X = 20, ANIM_Y = 20, ANIM_W = 200, ANIM_H = 100, BOX = 20, BOX_Y = 40;
inline const std::set<uint32_t> BACKGROUNDS{0xC03030, 0x30C030, 0x3030C0, 0xC0C030, 0x30C0C0, 0xC030C0};

// What one read of the surface shows: a whole frame (one background, the
// box whole in its row), nothing of the animation yet, or a frame mixed
// with another.
enum class Shown { frame, nothing, mixed };

template <class Source>
Shown read_frame(const Source& screen, uint32_t& background) {
    background = screen.pixel(ANIM_X, ANIM_Y);
    if (!BACKGROUNDS.count(background)) return Shown::nothing;
    int64_t box_x = -1;
    for (uint32_t y = 0; y < ANIM_H; ++y) {
        bool box_row = y >= BOX_Y && y < BOX_Y + BOX;
        uint32_t run = 0;
        for (uint32_t x = 0; x < ANIM_W; ++x) {
            uint32_t px = screen.pixel(ANIM_X + x, ANIM_Y + y);
            if (px == 0xFFFFFF && box_row) {
                if (run++ == 0 && box_x < 0) box_x = x;
                if (run == 1 && x != box_x) return Shown::mixed;
            } else if (px != background) {
                return Shown::mixed;
            }
        }
        if (box_row && run != BOX) return Shown::mixed;
    }
    return Shown::frame;
}

// The panel's geometry (examples/panel.py), on the screen.
constexpr int32_t PANEL_X = 40, PANEL_Y = 40;
constexpr uint32_t BUTTON_OFF = 0x606060, BUTTON_ON = 0x30A050, FIELD = 0xF0F0F0;
constexpr int32_t FIELD_X = PANEL_X + 10, FIELD_Y = PANEL_Y + 50, FIELD_W = 220, FIELD_H = 30;

// The text field's pixels, and how many of them are ink.
template <class Source>
std::vector<uint32_t> field(const Source& screen, int& ink) {
    std::vector<uint32_t> px;
    ink = 0;
    for (int32_t y = FIELD_Y; y < FIELD_Y + FIELD_H; ++y)
        for (int32_t x = FIELD_X; x < FIELD_X + FIELD_W; ++x) {
            px.push_back(screen.pixel(x, y));
            ink += px.back() != FIELD;
        }
    return px;
}

}  // namespace drapen::testkit
