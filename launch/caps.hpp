// What an input device says it can do: its name, its bus and its capability
// bits, as the kernel publishes them. Reading them is kept apart from judging
// them (classify.hpp), so that the judgement can be tested on any table of
// devices and the reading on a stand-in tree.
#pragma once

#include <bitset>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sstream>
#include <vector>

#include <linux/input.h>

namespace drapen::launch {

struct Caps {
    std::string name;
    uint16_t bustype = 0;
    std::bitset<EV_CNT> ev;
    std::bitset<KEY_CNT> key;
    std::bitset<REL_CNT> rel;
    std::bitset<ABS_CNT> abs;
    std::bitset<INPUT_PROP_CNT> prop;
};

// Parses one sysfs capability bitmap: hexadecimal words of the kernel's
// `unsigned long`, separated by spaces, most significant word first. Bits
// beyond N are ignored; nullopt for text that is not such a bitmap.
template <std::size_t N>
inline std::optional<std::bitset<N>> parse_bitmap(std::string_view text) {
    constexpr std::size_t word_bits = sizeof(unsigned long) * CHAR_BIT;
    std::vector<unsigned long> words;  // least significant first
    std::istringstream in{std::string(text)};
    std::string word;
    while (in >> word) {
        if (word.size() > word_bits / 4) return std::nullopt;
        unsigned long v = 0;
        for (char c : word) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return std::nullopt;
            v = v << 4 | static_cast<unsigned long>(d);
        }
        words.insert(words.begin(), v);
    }
    if (words.empty()) return std::nullopt;
    std::bitset<N> bits;
    for (std::size_t w = 0; w < words.size(); ++w) {
        for (std::size_t b = 0; b < word_bits && w * word_bits + b < N; ++b) {
            if (words[w] >> b & 1) bits.set(w * word_bits + b);
        }
    }
    return bits;
}

// Reads the capabilities of the input device whose sysfs directory is dir
// (for instance /sys/class/input/event3/device). Readable by every user,
// also for devices the user may not open, and present with or without udev.
[[nodiscard]] std::optional<Caps> read_caps(const std::string& dir);

// External buses are where a keyboard or mouse is plugged in; the built-in
// ports (i8042, the platform's buttons) are there whether or not anything
// is on them.
[[nodiscard]] constexpr bool external_bus(uint16_t bustype) {
    return bustype == BUS_USB || bustype == BUS_BLUETOOTH;
}

// A short word for the bus, as --list prints it.
[[nodiscard]] std::string_view bus_name(uint16_t bustype);

}  // namespace drapen::launch
