// The screen's pixels: framebuffer set-up and composition.
//
// Composition works only inside the damage rectangles and writes each
// damaged framebuffer pixel once, straight from its source, with its final
// value: no intermediate colour ever reaches the screen, and the
// framebuffer is never read. Every write is clipped to a rectangle of the
// damage, which is clipped to the screen, so nothing outside the visible
// part of the framebuffer is touched.
#include "display.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "end.hpp"
#include "log.hpp"

namespace drapen {

uint32_t fb_bpp = 0;
uint32_t fb_stride = 0;
uint64_t fb_size = 0;
unsigned char* fb = nullptr;

namespace {

// The device must hold a whole row of 32-bit pixels in each line, or the
// last damaged row would run past the end of the mapping.
void check_geometry(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix) {
    if (var.bits_per_pixel != 32) fail("need 32bpp, got %u\n", var.bits_per_pixel);
    // Screen positions are signed 32-bit numbers: a side they cannot reach
    // would leave the server drawing nothing and telling clients nonsense.
    if (var.xres > INT32_MAX || var.yres > INT32_MAX) fail("screen %ux%u too large\n", var.xres, var.yres);
    // A zero line length maps nothing and is refused by the mapping itself.
    if (fix.line_length != 0 && uint64_t{var.xres} * BYTES_PER_PIXEL > fix.line_length)
        fail("line length %u too short for %u pixels\n", fix.line_length, var.xres);
}

unsigned char* fb_at(int32_t x, int32_t y) {
    return fb + static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * BYTES_PER_PIXEL;
}

// Composition by visible spans. Surfaces are opaque, so each damaged pixel
// shows exactly one source: the pointer, else the surface in the highest slot
// that covers it, else the background. Rather than painting every layer over
// the last, each row of the damage is cut into spans of one source and every
// framebuffer pixel is written once; 32 stacked full-screen surfaces cost no
// more than one. Which surfaces cover a row changes only at a surface's top
// or bottom edge, so the rows come in bands that share one span list, and
// the spans are worked out once per band rather than once per row. Each
// rectangle of the damage is composed on its own; they are disjoint, so no
// pixel is written twice.
//
// Everything lives in fixed arrays on the stack, filled in place by the
// steps below and never cleared beforehand: nothing is allocated, and a
// small repaint such as a pointer move pays for no more than it uses.

using Box = DamageBox;

// Columns x0 to x1 - 1 of a row, all from one source: a surface, or the
// background where the source is null.
struct Span {
    int32_t x0, x1;
    const Surface* source;
};

// Each surface adds at most two edges to a row or a column of the damage,
// so there are at most 2 * 32 + 2 edges and one span fewer.
constexpr int MAX_EDGES = 2 * MAX_SURFACES + 2;
constexpr int MAX_SPANS = MAX_EDGES - 1;
using Edges = std::array<int32_t, MAX_EDGES>;

// The drawable surfaces that reach into the damage, lowest slot first, each
// with its part inside the damage.
struct Layers {
    std::array<const Surface*, MAX_SURFACES> surface;
    std::array<Box, MAX_SURFACES> box;
    int count = 0;
};

struct SpanList {
    std::array<Span, MAX_SPANS> span;
    int count = 0;
};

// The surface's screen area clipped to `clip`; empty when x0 >= x1 or y0 >= y1.
Box clipped(const Surface& s, const Box& clip) {
    // In 64 bits: a position near the limits of 32 bits must not wrap.
    auto end = [](int32_t pos, uint32_t size, int32_t limit) {
        return static_cast<int32_t>(std::min<int64_t>(int64_t{pos} + size, limit));
    };
    return {std::max(s.x, clip.x0), std::max(s.y, clip.y0), end(s.x, s.width, clip.x1), end(s.y, s.height, clip.y1)};
}

void collect_layers(const Scene& scene, const Box& damage, Layers& layers) {
    for (const Surface& s : scene.surfaces) {
        if (!s.in_use) continue;
        assert(s.pixels != nullptr && s.width > 0 && s.height > 0);  // a slot in use has its segment
        Box b = clipped(s, damage);
        if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
        layers.surface[layers.count] = &s;
        layers.box[layers.count] = b;
        ++layers.count;
    }
}

// Sorts the first n edges and drops repeats; returns how many remain. An
// insertion sort: there are never more than 66, mostly a handful.
int sort_unique(Edges& edge, int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) {
        int32_t e = edge[i];
        int j = kept;
        while (j > 0 && edge[j - 1] > e) --j;
        if (j > 0 && edge[j - 1] == e) continue;
        // kept <= i: the slots moved into have all been read already.
        for (int k = kept; k > j; --k) edge[k] = edge[k - 1];
        edge[j] = e;
        ++kept;
    }
    return kept;
}

// The rows where the set of covering surfaces may change: the damage's own
// top and bottom and every layer's top and bottom, in order.
int band_edges(const Layers& layers, const Box& damage, Edges& edge) {
    int n = 0;
    edge[n++] = damage.y0;
    edge[n++] = damage.y1;
    for (int k = 0; k < layers.count; ++k) {
        edge[n++] = layers.box[k].y0;
        edge[n++] = layers.box[k].y1;
    }
    return sort_unique(edge, n);
}

bool covers_row(const Box& b, int32_t y) { return b.y0 <= y && y < b.y1; }

// The source shown from column x on, in a band starting at row y: the
// highest layer covering that column. Within a band and between two column
// edges a layer covers all of the piece or none of it.
const Surface* top_source(const Layers& layers, int32_t x, int32_t y) {
    for (int k = layers.count - 1; k >= 0; --k) {
        const Box& b = layers.box[k];
        if (covers_row(b, y) && b.x0 <= x && x < b.x1) return layers.surface[k];
    }
    return nullptr;
}

// The spans of every row from y to the next band edge.
void band_spans(const Layers& layers, const Box& damage, int32_t y, SpanList& list) {
    Edges edge;
    int n = 0;
    edge[n++] = damage.x0;
    edge[n++] = damage.x1;
    for (int k = 0; k < layers.count; ++k) {
        if (!covers_row(layers.box[k], y)) continue;
        edge[n++] = layers.box[k].x0;
        edge[n++] = layers.box[k].x1;
    }
    n = sort_unique(edge, n);
    list.count = 0;
    for (int e = 0; e + 1 < n; ++e) {
        const Surface* source = top_source(layers, edge[e], y);
        if (list.count > 0 && list.span[list.count - 1].source == source) {
            list.span[list.count - 1].x1 = edge[e + 1];  // same source: one span
            continue;
        }
        list.span[list.count++] = Span{edge[e], edge[e + 1], source};
    }
}

// In a repaint of half the screen or more, a row of the damage that is one
// long run from one source goes to the framebuffer with streaming stores:
// nothing reads the framebuffer back, and a repaint that large would not
// stay in the cache anyway, so there is no point in first fetching each of
// its lines (which plain stores do). Everything else keeps plain stores.
// Measured: streaming rows cut into several spans made a screen of 32
// scattered surfaces three times slower, and streaming the rows of a
// repeated 240 x 160 commit, whose lines would have stayed in the cache,
// made it several times slower.
constexpr size_t STREAM_MIN = 1024;  // bytes

void copy_run(unsigned char* dst, const unsigned char* src, size_t n, bool stream) {
#if defined(__SSE2__)
    if (stream && n >= STREAM_MIN) {
        // The head brings dst to 16 bytes; the bytes are copied as they
        // are, so a row that is not 4-byte aligned does no harm.
        size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
        std::memcpy(dst, src, head);
        dst += head, src += head, n -= head;
        for (; n >= 64; n -= 64, dst += 64, src += 64) {
            auto* out = reinterpret_cast<__m128i*>(dst);
            const auto* in = reinterpret_cast<const __m128i*>(src);
            __m128i a = _mm_loadu_si128(in), b = _mm_loadu_si128(in + 1);
            __m128i c = _mm_loadu_si128(in + 2), d = _mm_loadu_si128(in + 3);
            _mm_stream_si128(out, a), _mm_stream_si128(out + 1, b);
            _mm_stream_si128(out + 2, c), _mm_stream_si128(out + 3, d);
        }
    }
#endif
    std::memcpy(dst, src, n);
}

// Makes the streaming stores visible before anything that follows, such as
// the replies that tell clients their pixels are shown.
void finish_runs() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// A solid colour as a block of pixels, so that fills run as bulk copies
// whatever the alignment of the row.
constexpr int FILL_BLOCK = 64;
using FillBlock = std::array<uint32_t, FILL_BLOCK>;

constexpr FillBlock solid(uint32_t colour) {
    FillBlock block{};
    for (uint32_t& px : block) px = colour;
    return block;
}

constexpr FillBlock BG_BLOCK = solid(BG_COLOUR);
constexpr FillBlock CURSOR_BLOCK = solid(CURSOR_COLOUR);

void fill_span(unsigned char* dst, const FillBlock& block, int32_t count, bool stream = false) {
    auto n = static_cast<size_t>(count) * 4;
#if defined(__SSE2__)
    // Streamed only where the pixels are aligned, so that the 16-byte
    // stores start on a pixel and the colour stays in phase.
    if (stream && n >= STREAM_MIN && reinterpret_cast<uintptr_t>(dst) % 4 == 0) {
        size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
        std::memcpy(dst, block.data(), head);
        dst += head, n -= head;
        __m128i v = _mm_set1_epi32(static_cast<int>(block[0]));
        for (; n >= 64; n -= 64, dst += 64) {
            auto* out = reinterpret_cast<__m128i*>(dst);
            _mm_stream_si128(out, v), _mm_stream_si128(out + 1, v);
            _mm_stream_si128(out + 2, v), _mm_stream_si128(out + 3, v);
        }
    }
#endif
    // Always from the block, never from what is already filled: the
    // framebuffer is not read.
    for (size_t k; n > 0; n -= k, dst += k) {
        k = std::min(n, sizeof block);
        std::memcpy(dst, block.data(), k);
    }
}

// Columns [x0, x1) of row y from one source into the framebuffer.
void paint_piece(int32_t y, int32_t x0, int32_t x1, const Surface* source, bool stream = false) {
    if (x0 >= x1) return;
    if (source == nullptr) {
        fill_span(fb_at(x0, y), BG_BLOCK, x1 - x0, stream);
        return;
    }
    const Surface& s = *source;
    const unsigned char* src = s.pixels + static_cast<size_t>(int64_t{y} - s.y) * s.stride +
                               static_cast<size_t>(int64_t{x0} - s.x) * 4;
    copy_run(fb_at(x0, y), src, static_cast<size_t>(x1 - x0) * 4, stream);
}

struct Columns {
    int32_t x0, x1;  // empty when x0 >= x1
};

// The pointer's columns in row y, inside the damage. It is a right triangle
// whose right angle, the hot spot, is its top-left pixel: CURSOR_SIZE pixels
// on its first row, one on its last.
Columns pointer_columns(const Scene& scene, int32_t y, const Box& damage) {
    int32_t i = y - scene.pointer_y;
    if (i < 0 || i >= CURSOR_SIZE) return {0, 0};
    return {std::max(scene.pointer_x, damage.x0), std::min(scene.pointer_x + CURSOR_SIZE - i, damage.x1)};
}

// Paints one row of the damage from left to right, the pointer's pixels
// cut out of the spans below it and filled in their place, so that the
// device memory sees one pass of writes along the row.
void paint_row(const Scene& scene, int32_t y, const SpanList& list, const Box& area, bool large) {
    Columns cursor = pointer_columns(scene, y, area);
    if (cursor.x0 >= cursor.x1) {
        bool whole = large && list.count == 1;
        for (int k = 0; k < list.count; ++k)
            paint_piece(y, list.span[k].x0, list.span[k].x1, list.span[k].source, whole);
        return;
    }
    int k = 0;
    for (; k < list.count && list.span[k].x0 < cursor.x0; ++k)
        paint_piece(y, list.span[k].x0, std::min(list.span[k].x1, cursor.x0), list.span[k].source);
    fill_span(fb_at(cursor.x0, y), CURSOR_BLOCK, cursor.x1 - cursor.x0);
    if (k > 0) --k;  // the span the pointer starts in may go on beyond it
    for (; k < list.count; ++k)
        paint_piece(y, std::max(list.span[k].x0, cursor.x1), list.span[k].x1, list.span[k].source);
}

void compose_box(const Scene& scene, const Box& area, bool large) {
    Layers layers;
    collect_layers(scene, area, layers);
    Edges band;
    int bands = band_edges(layers, area, band);
    SpanList list;
    for (int b = 0; b + 1 < bands; ++b) {
        band_spans(layers, area, band[b], list);
        for (int32_t y = band[b]; y < band[b + 1]; ++y) paint_row(scene, y, list, area, large);
    }
}

}  // namespace

namespace {
int fb_fd = -1;
}  // namespace

void open_display() {
    int fd = ::open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) die("open /dev/fb0");
    fb_var_screeninfo var{};
    if (::ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) die("FBIOGET_VSCREENINFO");
    fb_fix_screeninfo fix{};
    if (::ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) die("FBIOGET_FSCREENINFO");
    check_geometry(var, fix);
    screen_w = static_cast<int32_t>(var.xres);
    screen_h = static_cast<int32_t>(var.yres);
    fb_bpp = var.bits_per_pixel;
    fb_stride = fix.line_length;
    fb_size = uint64_t{fix.line_length} * var.yres;
    // The descriptor stays open, like the mapping, for the life of the process.
    void* map = ::mmap(nullptr, fb_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) die("mmap /dev/fb0");
    fb = static_cast<unsigned char*>(map);
    fb_fd = fd;
    log_line("%ux%u, %u bpp, stride %u\n", var.xres, var.yres, fb_bpp, fb_stride);
}

void unblank_display() { (void)::ioctl(fb_fd, FBIOBLANK, FB_BLANK_UNBLANK); }

void composite(const DamageSet& damage, const Scene& scene) {
    bool large = 2 * damaged_pixels(damage) >= int64_t{screen_w} * screen_h;
    for (int i = 0; i < damage.count; ++i) compose_box(scene, damage.box[i], large);
    if (large) finish_runs();
}

}  // namespace drapen
