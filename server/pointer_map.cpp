// Absolute pointer mapping; see pointer_map.hpp.
#include "pointer_map.hpp"

#include <algorithm>
#include <cmath>

namespace drapen {
namespace {

double normalised(AxisRange r, int32_t v) {
    if (r.max <= r.min) return 0;
    return (static_cast<double>(v) - r.min) / (static_cast<double>(r.max) - r.min);
}

// 0..1 to a pixel of a side of `size` pixels, the ends of the range at the
// first and last pixel.
int32_t to_pixel(double at, int32_t size) {
    if (size <= 1) return 0;
    double px = std::nearbyint(std::clamp(at, 0.0, 1.0) * (size - 1));
    return static_cast<int32_t>(px);
}

}  // namespace

ScreenPoint map_absolute(const PointerMap& map, AxisRange rx, AxisRange ry, int32_t vx, int32_t vy) {
    double x = normalised(rx, vx), y = normalised(ry, vy);
    const Calibration& m = map.calibration;
    double cx = m[0] * x + m[1] * y + m[2];
    double cy = m[3] * x + m[4] * y + m[5];
    // In the framebuffer's own orientation, as the panel's axes are.
    bool turned = sideways(map.rotation);
    int32_t dev_w = turned ? map.screen_h : map.screen_w, dev_h = turned ? map.screen_w : map.screen_h;
    int32_t fx = to_pixel(cx, dev_w), fy = to_pixel(cy, dev_h);
    switch (map.rotation) {
        case Rotation::right: return {dev_h - 1 - fy, fx};
        case Rotation::upside_down: return {dev_w - 1 - fx, dev_h - 1 - fy};
        case Rotation::left: return {fy, dev_w - 1 - fx};
        default: return {fx, fy};
    }
}

}  // namespace drapen
