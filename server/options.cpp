// The screen options; see options.hpp.
//
//   --rotate 0|90|180|270      the panel turned clockwise by that much
//   --calibration a,b,c,d,e,f  the absolute devices' calibration matrix
//   --hide-pointer             no pointer drawn
#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace drapen {
namespace {

bool refuse(const char* fmt, const char* value) {
    std::fprintf(stderr, fmt, value);
    return false;
}

bool parse_rotation(const char* text, Rotation& out) {
    constexpr const char* names[] = {"0", "90", "180", "270"};
    for (int i = 0; i < 4; ++i) {
        if (std::strcmp(text, names[i]) != 0) continue;
        out = static_cast<Rotation>(i);
        return true;
    }
    return refuse("drapen: --rotate takes 0, 90, 180 or 270, not \"%s\"\n", text);
}

// Six finite decimal numbers separated by commas, nothing else.
bool parse_calibration(const char* text, Calibration& out) {
    const char* p = text;
    for (size_t i = 0; i < out.size(); ++i) {
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(p, &end);
        bool last = i + 1 == out.size();
        bool spaced = *p == ' ' || *p == '\t';  // which strtod would pass over
        if (spaced || end == p || errno != 0 || !std::isfinite(v) || *end != (last ? '\0' : ',')) {
            return refuse("drapen: --calibration takes six numbers a,b,c,d,e,f, not \"%s\"\n", text);
        }
        out[i] = v;
        p = end + 1;
    }
    return true;
}

}  // namespace

ParsedOptions parse_screen_options(int argc, char** argv) {
    ParsedOptions parsed;
    ScreenOptions& o = parsed.options;
    for (int i = 1; i < argc && parsed.ok; ++i) {
        const char* arg = argv[i];
        bool rotate = std::strcmp(arg, "--rotate") == 0;
        bool calibrate = std::strcmp(arg, "--calibration") == 0;
        if (std::strcmp(arg, "--hide-pointer") == 0) o.hide_pointer = true;
        if (!rotate && !calibrate) continue;
        if (i + 1 >= argc) {
            parsed.ok = refuse("drapen: %s needs a value\n", arg);
            break;
        }
        const char* value = argv[++i];
        parsed.ok = rotate ? parse_rotation(value, o.rotation) : parse_calibration(value, o.calibration);
    }
    return parsed;
}

}  // namespace drapen
