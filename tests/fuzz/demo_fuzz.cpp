// Fuzz target: drapen-demo's command line. The input, cut at its zero
// bytes, is the argument list behind the program name. Each argument must
// convert exactly as the C library's strtoull (base prefixes) and strtol
// (decimal, clamped to 32 bits) convert it, and the scan may only ever set a
// value to its default or to the conversion of one of the arguments; the
// sanitizers catch any read past the list or past an argument's end.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "demo.hpp"

namespace {

[[noreturn]] void fault(const std::string& what, const std::string& arg) {
    std::fprintf(stderr, "demo options fault: %s for \"%s\"\n", what.c_str(), arg.c_str());
    std::abort();
}

void check_conversions(const std::string& arg) {
    using drapen::demo::to_colour;
    using drapen::demo::to_int32;
    errno = 0;
    unsigned long long c = std::strtoull(arg.c_str(), nullptr, 0);
    // Past 64 bits the C library saturates; the demo keeps the low bits.
    if (errno != ERANGE && to_colour(arg.c_str()) != c) fault("colour " + std::to_string(to_colour(arg.c_str())), arg);
    long v = std::strtol(arg.c_str(), nullptr, 10);
    long lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    long want = v < lo ? lo : v > hi ? hi : v;
    if (to_int32(arg.c_str()) != want) fault("number " + std::to_string(to_int32(arg.c_str())), arg);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace drapen::demo;
    std::vector<std::string> args;
    std::string cur;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    if (size > 0) args.push_back(cur);
    // Exactly as long as the list, so a read past its end is caught.
    std::vector<const char*> argv(args.size());
    for (size_t i = 0; i < args.size(); ++i) argv[i] = args[i].c_str();
    for (const std::string& a : args) check_conversions(a);

    const Settings set = scan_options(argv);
    const Settings defaults;
    bool colour = set.colour == defaults.colour, x = set.x == defaults.x, y = set.y == defaults.y;
    bool w = set.width == defaults.width, h = set.height == defaults.height, wait = set.wait == defaults.wait;
    for (const std::string& a : args) {
        colour |= set.colour == to_colour(a.c_str());
        int32_t n = to_int32(a.c_str());
        x |= set.x == n;
        y |= set.y == n;
        w |= set.width == static_cast<uint32_t>(n);
        h |= set.height == static_cast<uint32_t>(n);
        wait |= set.wait == static_cast<uint32_t>(n);
    }
    if (!(colour && x && y && w && h && wait)) fault("a setting from nowhere", args.empty() ? "" : args[0]);
    bool any_option = false;
    for (const std::string& a : args) any_option |= a == "--colour" || a == "--at" || a == "--size" || a == "--wait";
    if (!any_option && (set.colour != defaults.colour || set.x != defaults.x || set.y != defaults.y ||
                        set.width != defaults.width || set.height != defaults.height || set.wait != defaults.wait))
        fault("a setting changed without an option", args.empty() ? "" : args[0]);
    return 0;
}
