// Composition in process on a 1920 x 1080 screen held in memory, each case
// beside plain memory copies that move the bytes it must touch: every
// damaged framebuffer pixel written once from its source.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "display.hpp"
#include "input.hpp"
#include "loop.hpp"
#include "report.hpp"
#include "surfaces.hpp"

namespace drapen::bench {
namespace {

constexpr int32_t W = 1920, H = 1080;
constexpr uint32_t STRIDE = W * 4;
constexpr size_t SCREEN_BYTES = size_t{STRIDE} * H;
constexpr uint32_t SMALL_W = 240, SMALL_H = 160;

using Pixels = std::vector<uint32_t>;

// All buffers are made and faulted in once; only composition is timed.
struct Memory {
    std::vector<unsigned char> front = std::vector<unsigned char>(SCREEN_BYTES, 0x11);
    std::array<Pixels, MAX_SURFACES> full, small;
    std::array<std::array<int32_t, 2>, MAX_SURFACES> scattered_at{};

    Memory() {
        for (size_t i = 0; i < MAX_SURFACES; ++i) {
            full[i].assign(size_t{W} * H, 0x010101u * static_cast<uint32_t>(i + 1));
            small[i].assign(size_t{SMALL_W} * SMALL_H, 0x030201u * static_cast<uint32_t>(i + 1));
        }
        std::mt19937 rng(42);  // the same scene in every run
        for (auto& at : scattered_at) {
            at[0] = std::uniform_int_distribution<int32_t>(0, W - static_cast<int32_t>(SMALL_W))(rng);
            at[1] = std::uniform_int_distribution<int32_t>(0, H - static_cast<int32_t>(SMALL_H))(rng);
        }
        use_framebuffer({.pixels = front.data(), .size = SCREEN_BYTES, .stride = STRIDE, .width = W, .height = H,
                         .format = XRGB8888});
    }
};

Memory& memory() {
    static Memory m;
    return m;
}

Surface surface_of(Pixels& px, uint32_t w, uint32_t h, int32_t x, int32_t y) {
    return make_surface(1, 0, 0, reinterpret_cast<unsigned char*>(px.data()), {x, y, w, h});
}

void clear_scene() {
    surfaces = {};
    ptr_x = W / 2, ptr_y = H / 2;
    damage = {};
}

void stacked_scene(int count) {
    Memory& m = memory();
    clear_scene();
    for (int i = 0; i < count; ++i) surfaces[i] = surface_of(m.full[i], W, H, 0, 0);
}

void scattered_scene() {
    Memory& m = memory();
    clear_scene();
    for (size_t i = 0; i < MAX_SURFACES; ++i)
        surfaces[i] = surface_of(m.small[i], SMALL_W, SMALL_H, m.scattered_at[i][0], m.scattered_at[i][1]);
}

// How many pixels of the screen the scattered surfaces cover.
size_t scattered_coverage() {
    Memory& m = memory();
    std::vector<bool> covered(size_t{W} * H);
    for (const auto& at : m.scattered_at)
        for (int32_t y = at[1]; y < at[1] + static_cast<int32_t>(SMALL_H); ++y)
            for (int32_t x = at[0]; x < at[0] + static_cast<int32_t>(SMALL_W); ++x) covered[size_t(y) * W + x] = true;
    size_t n = 0;
    for (bool c : covered) n += c;
    return n;
}

void repaint_whole_screen(benchmark::State& state) {
    for (auto _ : state) {
        damage_rect(0, 0, W, H);
        repaint();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SCREEN_BYTES));
}

void BM_composite_one_surface(benchmark::State& state) {
    stacked_scene(1);
    repaint_whole_screen(state);
}

void BM_composite_32_stacked(benchmark::State& state) {
    stacked_scene(MAX_SURFACES);
    repaint_whole_screen(state);
}

void BM_composite_32_scattered(benchmark::State& state) {
    scattered_scene();
    repaint_whole_screen(state);
}

// A commit of one surface among the scattered ones: only its area repaints.
void BM_composite_one_commit(benchmark::State& state) {
    scattered_scene();
    const Surface& s = surfaces[MAX_SURFACES / 2];
    for (auto _ : state) {
        damage_rect(s.x, s.y, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height));
        repaint();
        benchmark::ClobberMemory();
    }
}

// Sixteen surfaces in a 4 x 4 grid with room between, all committed in one
// pass, as sixteen clients committing at once do: sixteen separate areas.
constexpr int SPREAD = 16;
int32_t spread_x(int i) { return (i % 4) * 480 + 120; }
int32_t spread_y(int i) { return (i / 4) * 270 + 55; }

void BM_composite_16_spread_commits(benchmark::State& state) {
    Memory& m = memory();
    clear_scene();
    for (int i = 0; i < SPREAD; ++i) surfaces[i] = surface_of(m.small[i], SMALL_W, SMALL_H, spread_x(i), spread_y(i));
    for (auto _ : state) {
        for (int i = 0; i < SPREAD; ++i) damage_rect(spread_x(i), spread_y(i), SMALL_W, SMALL_H);
        repaint();
        benchmark::ClobberMemory();
    }
}

// The pointer going to and fro by (3, 2) across the corner of a surface:
// its old and new squares, as the input handling damages them.
constexpr int32_t MOVE_X = 3, MOVE_Y = 2;

void BM_composite_pointer_move(benchmark::State& state) {
    scattered_scene();
    const Surface& s = surfaces[MAX_SURFACES / 2];
    int32_t x0 = s.x - 5, y0 = s.y - 5;
    bool out = true;
    for (auto _ : state) {
        damage_rect(ptr_x, ptr_y, CURSOR_SIZE, CURSOR_SIZE);
        ptr_x = out ? x0 + MOVE_X : x0;
        ptr_y = out ? y0 + MOVE_Y : y0;
        out = !out;
        damage_rect(ptr_x, ptr_y, CURSOR_SIZE, CURSOR_SIZE);
        repaint();
        benchmark::ClobberMemory();
    }
}

// The whole screen of one full-screen surface on a framebuffer in another
// form: a panel turned by 90 (a 1080 x 1920 screen on the 1920 x 1080
// framebuffer), or 16-bit RGB565 (half the bytes, each pixel converted).
void whole_screen_on(const Framebuffer& f, Rotation rotation, benchmark::State& state) {
    Memory& m = memory();
    use_framebuffer(f, rotation);
    clear_scene();
    surfaces[0] = surface_of(m.full[0], static_cast<uint32_t>(screen_w), static_cast<uint32_t>(screen_h), 0, 0);
    repaint_whole_screen(state);
    use_framebuffer({.pixels = m.front.data(), .size = SCREEN_BYTES, .stride = STRIDE, .width = W, .height = H,
                     .format = XRGB8888});
}

void BM_composite_one_surface_turned(benchmark::State& state) {
    Memory& m = memory();
    whole_screen_on({.pixels = m.front.data(), .size = SCREEN_BYTES, .stride = STRIDE, .width = W, .height = H,
                     .format = XRGB8888},
                    Rotation::right, state);
}

void BM_composite_one_surface_rgb565(benchmark::State& state) {
    Memory& m = memory();
    whole_screen_on({.pixels = m.front.data(), .size = SCREEN_BYTES / 2, .stride = STRIDE / 2, .width = W,
                     .height = H, .format = RGB565},
                    Rotation::none, state);
}

// Baselines: the same bytes moved by memcpy and memset alone.

void BM_screen_copy(benchmark::State& state) {
    Memory& m = memory();
    for (auto _ : state) {
        std::memcpy(fb, m.full[0].data(), SCREEN_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(SCREEN_BYTES));
}

// The covered pixels copied, the rest filled.
void BM_scattered_copies(benchmark::State& state) {
    Memory& m = memory();
    size_t covered = scattered_coverage() * 4;
    for (auto _ : state) {
        std::memcpy(fb, m.full[0].data(), covered);
        std::memset(fb + covered, 0x20, SCREEN_BYTES - covered);
        benchmark::ClobberMemory();
    }
}

// A rectangle of rows copied from a source into the framebuffer, one
// memcpy per row.
// The size is hidden from the optimiser, which could otherwise turn a copy
// of a known few bytes into plain moves: composition never knows its sizes.
void copy_rect(const unsigned char* src, uint32_t src_stride, int32_t x, int32_t y, int32_t w, int32_t h) {
    benchmark::DoNotOptimize(w);
    auto bytes = static_cast<size_t>(w) * 4;
    for (int32_t r = 0; r < h; ++r) {
        size_t at = size_t(y + r) * STRIDE + size_t(x) * 4;
        std::memcpy(fb + at, src + size_t(r) * src_stride, bytes);
    }
}

void BM_commit_copies(benchmark::State& state) {
    Memory& m = memory();
    const auto& at = m.scattered_at[MAX_SURFACES / 2];
    const auto* src = reinterpret_cast<const unsigned char*>(m.small[0].data());
    for (auto _ : state) {
        copy_rect(src, SMALL_W * 4, at[0], at[1], SMALL_W, SMALL_H);
        benchmark::ClobberMemory();
    }
}

void BM_spread_commit_copies(benchmark::State& state) {
    Memory& m = memory();
    for (auto _ : state) {
        for (int i = 0; i < SPREAD; ++i) {
            const auto* src = reinterpret_cast<const unsigned char*>(m.small[size_t(i)].data());
            copy_rect(src, SMALL_W * 4, spread_x(i), spread_y(i), SMALL_W, SMALL_H);
        }
        benchmark::ClobberMemory();
    }
}

void BM_pointer_move_copies(benchmark::State& state) {
    Memory& m = memory();
    const auto& at = m.scattered_at[MAX_SURFACES / 2];
    const auto* src = reinterpret_cast<const unsigned char*>(m.small[0].data());
    for (auto _ : state) {
        copy_rect(src, SMALL_W * 4, at[0] - 5, at[1] - 5, CURSOR_SIZE + MOVE_X, CURSOR_SIZE + MOVE_Y);
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(BM_composite_one_surface)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_screen_copy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_32_stacked)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_32_scattered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_scattered_copies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_one_commit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_commit_copies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_16_spread_commits)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_spread_commit_copies)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_one_surface_turned)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_one_surface_rgb565)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_composite_pointer_move);
BENCHMARK(BM_pointer_move_copies);

void composite_rows(const Results& r) {
    add_comparison(r, "composite, whole screen, 1 full-screen surface", "BM_composite_one_surface",
                   "1 memcpy of the screen", "BM_screen_copy", 1.1);
    add_comparison(r, "composite, whole screen, 32 stacked full-screen surfaces", "BM_composite_32_stacked",
                   "composite, 1 full-screen surface", "BM_composite_one_surface", 1.3);
    add_comparison(r, "composite, whole screen, 32 scattered 240x160 surfaces", "BM_composite_32_scattered",
                   "memcpy of covered pixels + memset of the rest", "BM_scattered_copies");
    add_comparison(r, "composite, commit of one 240x160 surface among the 32", "BM_composite_one_commit",
                   "memcpy of its 160 rows", "BM_commit_copies");
    add_comparison(r, "composite, 16 commits of 240x160 spread over the screen, one pass",
                   "BM_composite_16_spread_commits", "memcpy of their 16 x 160 rows", "BM_spread_commit_copies");
    add_comparison(r, "composite, whole screen, 1 surface, panel turned by 90", "BM_composite_one_surface_turned",
                   "the same unturned", "BM_composite_one_surface", 2.0);
    add_comparison(r, "composite, whole screen, 1 surface, 16-bit RGB565", "BM_composite_one_surface_rgb565",
                   "the same at 32 bits", "BM_composite_one_surface");
    add_comparison(r, "composite, pointer move by (3, 2): two 10x10 squares", "BM_composite_pointer_move",
                   "memcpy of the 12 rows of 13 pixels", "BM_pointer_move_copies");
}

}  // namespace drapen::bench
