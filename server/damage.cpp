// The damage set; see damage.hpp. Two boxes meet when they overlap or share
// a stretch of an edge; boxes that touch only at a corner stay apart.
#include "damage.hpp"

#include <algorithm>
#include <cstdint>

namespace drapen {

int32_t screen_w = 0;
int32_t screen_h = 0;
DamageSet damage;

namespace {

using Box = DamageBox;

bool meet(const Box& a, const Box& b) {
    bool x_touch = a.x0 <= b.x1 && b.x0 <= a.x1;
    bool y_touch = a.y0 <= b.y1 && b.y0 <= a.y1;
    bool x_apart = a.x1 == b.x0 || b.x1 == a.x0;
    bool y_apart = a.y1 == b.y0 || b.y1 == a.y0;
    return x_touch && y_touch && !(x_apart && y_apart);
}

Box bounding(const Box& a, const Box& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

int64_t area_of(const Box& b) { return int64_t{b.x1 - b.x0} * (b.y1 - b.y0); }

// The pixels that merging a and b paints beyond their own.
int64_t waste(const Box& a, const Box& b) { return area_of(bounding(a, b)) - area_of(a) - area_of(b); }

void remove_box(int i) { damage.box[i] = damage.box[--damage.count]; }

// Grows b over every held box it meets, taking those out, until it meets
// none: what is left is disjoint from b.
void absorb(Box& b) {
    for (int i = 0; i < damage.count;) {
        if (!meet(damage.box[i], b)) {
            ++i;
            continue;
        }
        b = bounding(b, damage.box[i]);
        remove_box(i);
        i = 0;  // the grown box may meet one already passed
    }
}

void insert_box(Box b);

// A full set makes room by merging the two boxes, b among them, whose merge
// adds the least area.
void make_room(Box& b) {
    int best_i = 0, best_j = -1;  // j = -1 stands for b
    int64_t best = INT64_MAX;
    for (int i = 0; i < damage.count; ++i) {
        if (int64_t w = waste(damage.box[i], b); w < best) best = w, best_i = i, best_j = -1;
        for (int j = i + 1; j < damage.count; ++j)
            if (int64_t w = waste(damage.box[i], damage.box[j]); w < best) best = w, best_i = i, best_j = j;
    }
    if (best_j < 0) {
        b = bounding(b, damage.box[best_i]);
        remove_box(best_i);
        return;
    }
    Box merged = bounding(damage.box[best_i], damage.box[best_j]);
    remove_box(best_j);  // the higher index first, so best_i stays in place
    remove_box(best_i);
    insert_box(merged);  // two fewer held: it fits without making room
}

void insert_box(Box b) {
    for (;;) {
        absorb(b);
        if (damage.count < MAX_DAMAGE) {
            damage.box[damage.count++] = b;
            return;
        }
        make_room(b);
    }
}

}  // namespace

void damage_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Sums in 64 bits: a surface far off screen must not wrap onto it.
    int32_t left = std::max(x, 0);
    int32_t top = std::max(y, 0);
    auto right = static_cast<int32_t>(std::min<int64_t>(int64_t{x} + w, screen_w));
    auto bottom = static_cast<int32_t>(std::min<int64_t>(int64_t{y} + h, screen_h));
    if (left >= right || top >= bottom) return;
    insert_box({left, top, right, bottom});
}

void damage_whole_screen() { damage_rect(0, 0, screen_w, screen_h); }

int64_t damaged_pixels(const DamageSet& set) {
    int64_t pixels = 0;
    for (int i = 0; i < set.count; ++i) pixels += area_of(set.box[i]);
    return pixels;
}

}  // namespace drapen
