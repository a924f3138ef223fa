// Capability bits from sysfs; see caps.hpp.
#include "caps.hpp"

#include <fstream>

namespace drapen::launch {

namespace {

// Takes the first line only, without its newline; a blank line gives an empty string, an empty or
// unopenable file nullopt.
std::optional<std::string> read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

}  // namespace


namespace {

// A bitmap the kernel leaves out, or that cannot be read, stays empty.
template <std::size_t N>
void read_bitmap(const std::string& path, std::bitset<N>& into) {
    if (auto line = read_line(path)) {
        if (auto bits = parse_bitmap<N>(*line)) into = *bits;
    }
}

}  // namespace

// Name, bus and event types are required, so failing to read or parse one gives nullopt; the four
// bitmaps read last may stay empty.
std::optional<Caps> read_caps(const std::string& dir) {
    Caps caps;
    auto name = read_line(dir + "/name");
    auto bus = read_line(dir + "/id/bustype");
    auto ev = read_line(dir + "/capabilities/ev");
    if (!name || !bus || !ev) return std::nullopt;
    caps.name = *name;
    try {
        // The text is bare hexadecimal: "0003" becomes 3, BUS_USB. stoul throws when no number
        // leads the text.
        caps.bustype = static_cast<uint16_t>(std::stoul(*bus, nullptr, 16));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // For example, "120013" sets bits 0, 1, 4, 17 and 20: EV_KEY (1) is there, EV_REL (2) is not.
    auto ev_bits = parse_bitmap<EV_CNT>(*ev);
    if (!ev_bits) return std::nullopt;
    caps.ev = *ev_bits;
    read_bitmap(dir + "/capabilities/key", caps.key);
    read_bitmap(dir + "/capabilities/rel", caps.rel);
    read_bitmap(dir + "/capabilities/abs", caps.abs);
    read_bitmap(dir + "/properties", caps.prop);
    return caps;
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view bus_name(uint16_t bustype) {
    switch (bustype) {
    case BUS_USB: return "USB";
    case BUS_BLUETOOTH: return "Bluetooth";
    case BUS_I8042: return "PS/2";
    case BUS_HOST: return "built-in";
    case BUS_I2C: return "I2C";
    case BUS_VIRTUAL: return "virtual";
    case BUS_PCI: return "PCI";
    case BUS_ISA: return "ISA";
    default: return "other bus";
    }
}

}  // namespace drapen::launch
