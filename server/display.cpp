// The composition; see display.hpp.
//
// Composition works only inside the damage rectangles and writes each
// damaged framebuffer pixel once, straight from its source, with its final
// value: no intermediate colour ever reaches the screen, and the
// framebuffer is never read. Every write is clipped to a rectangle of the
// damage, which is clipped to the screen, so nothing outside the visible
// part of the framebuffer is touched.
//
// The work is done in the framebuffer's own rows, so that the device
// memory is written along its lines whichever way the panel is turned: the
// damage, the surfaces and the pointer are first turned into framebuffer
// rectangles, and each surface is read along the framebuffer's row, which
// for a turned panel is down or across the surface. In the clients' own
// layout and unturned, a run of pixels is one block copy, as it always was.
#include "display.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace drapen {

uint32_t fb_bpp = 32;
uint32_t fb_stride = 0;
uint64_t fb_size = 0;
unsigned char* fb = nullptr;

namespace {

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

// A channel of 0x00RRGGBB moved to where the framebuffer wants it.
struct Shift {
    uint32_t right = 0, mask = 0, left = 0;
    [[nodiscard]] uint32_t of(uint32_t px) const { return ((px >> right) & mask) << left; }
};

constexpr Shift shift_of(Channel c, uint32_t source_offset) {
    return {source_offset + 8 - c.length, (1u << c.length) - 1, c.offset};
}

// A solid colour as a block of whole device pixels, so that fills run as
// bulk copies whatever the alignment of the row.
constexpr int FILL_PIXELS = 64;
struct Fill {
    std::array<unsigned char, FILL_PIXELS * 4> bytes{};
    uint32_t size = 0;   // bytes of whole pixels in the block
    uint32_t value = 0;  // one device pixel
};

// 0x00RRGGBB to a device pixel. Handed to the loops by value: read through
// the framebuffer's own byte pointers, a global would be read again for
// every pixel, since those writes might change it.
struct Converter {
    Shift red, green, blue;
    [[nodiscard]] uint32_t operator()(uint32_t px) const { return red.of(px) | green.of(px) | blue.of(px); }
};

// The framebuffer's layout as the loops that write it are chosen.
enum class Form : uint8_t { native, rgb888, rgb565, other16, other24, other32 };

// How the framebuffer is written: set by use_framebuffer.
struct Output {
    uint32_t bytes = 4;
    bool native = true;  // 0x00RRGGBB in 32 bits: pixels copied as they are
    Form form = Form::native;
    Converter convert;
    Rotation rotation = Rotation::none;
    bool tracks_pages = false;
    int32_t width = 0, height = 0;  // the framebuffer's own
    Fill background, cursor;
};

constexpr Fill fill_of(uint32_t value, uint32_t bytes) {
    Fill f;
    f.value = value;
    f.size = FILL_PIXELS * bytes;
    for (uint32_t i = 0; i < f.size; ++i) f.bytes[i] = static_cast<unsigned char>(value >> (8 * (i % bytes)));
    return f;
}

constexpr Output native_output() {
    Output o;
    o.background = fill_of(BG_COLOUR, 4);
    o.cursor = fill_of(CURSOR_COLOUR, 4);
    return o;
}

Output out = native_output();

template <bool Plain = false>
unsigned char* fb_at(int32_t x, int32_t y) {
    size_t bytes = Plain ? BYTES_PER_PIXEL : out.bytes;
    return fb + static_cast<size_t>(y) * fb_stride + static_cast<size_t>(x) * bytes;
}

// The framebuffer's own size.
int32_t device_width() { return out.width; }
int32_t device_height() { return out.height; }

// A screen rectangle as the framebuffer rectangle it is shown in.
Box to_device(const Box& b) {
    int32_t w = device_width(), h = device_height();
    switch (out.rotation) {
        case Rotation::none: return b;
        case Rotation::right: return {b.y0, h - b.x1, b.y1, h - b.x0};
        case Rotation::upside_down: return {w - b.x1, h - b.y1, w - b.x0, h - b.y0};
        case Rotation::left: return {w - b.y1, b.x0, w - b.y0, b.x1};
    }
    return b;
}

// Columns x0 to x1 - 1 of a framebuffer row, all from one source: a layer,
// or the background where the source is null.
struct Layer;
struct Span {
    int32_t x0, x1;
    const Layer* source;
};

// Each surface adds at most two edges to a row or a column of the damage,
// so there are at most 2 * 32 + 2 edges and one span fewer.
constexpr int MAX_EDGES = 2 * MAX_SURFACES + 2;
constexpr int MAX_SPANS = MAX_EDGES - 1;
using Edges = std::array<int32_t, MAX_EDGES>;

// A drawable surface that reaches into the damage: its part inside the
// damage, in framebuffer coordinates, and where the pixel shown at
// framebuffer (x, y) lies in its memory: origin + x * step_x + y * step_y
// bytes from its first pixel.
struct Layer {
    Box box;
    const unsigned char* pixels;
    int64_t origin;
    int64_t step_x, step_y;

    [[nodiscard]] const unsigned char* at(int32_t x, int32_t y) const {
        return pixels + (origin + x * step_x + y * step_y);
    }
};

// The layers, lowest slot first.
struct Layers {
    std::array<Layer, MAX_SURFACES> layer;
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

// Where each framebuffer pixel of the surface lies in its memory. The
// screen pixel (u, v) of the surface is at v * stride + u * 4; turned, u
// and v run along the framebuffer's columns or rows, or backwards.
Layer layer_of(const Surface& s, const Box& screen_part) {
    int64_t px = BYTES_PER_PIXEL, row = s.stride, x = s.x, y = s.y;
    int64_t w = device_width(), h = device_height();
    Layer l{to_device(screen_part), s.pixels, 0, px, row};
    switch (out.rotation) {
        case Rotation::none: l.origin = -y * row - x * px; break;
        case Rotation::right: l = {l.box, s.pixels, -y * row + (h - 1 - x) * px, row, -px}; break;
        case Rotation::upside_down: l = {l.box, s.pixels, (h - 1 - y) * row + (w - 1 - x) * px, -px, -row}; break;
        case Rotation::left: l = {l.box, s.pixels, (w - 1 - y) * row - x * px, -row, px}; break;
    }
    return l;
}

void collect_layers(const Scene& scene, const Box& damage, Layers& layers) {
    for (const Surface& s : scene.surfaces) {
        if (!s.in_use) continue;
        assert(s.pixels != nullptr && s.width > 0 && s.height > 0);  // a slot in use has its segment
        Box b = clipped(s, damage);
        if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
        layers.layer[layers.count++] = layer_of(s, b);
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
        edge[n++] = layers.layer[k].box.y0;
        edge[n++] = layers.layer[k].box.y1;
    }
    return sort_unique(edge, n);
}

bool covers_row(const Box& b, int32_t y) { return b.y0 <= y && y < b.y1; }

// The source shown from column x on, in a band starting at row y: the
// highest layer covering that column. Within a band and between two column
// edges a layer covers all of the piece or none of it.
const Layer* top_source(const Layers& layers, int32_t x, int32_t y) {
    for (int k = layers.count - 1; k >= 0; --k) {
        const Box& b = layers.layer[k].box;
        if (covers_row(b, y) && b.x0 <= x && x < b.x1) return &layers.layer[k];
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
        const Box& b = layers.layer[k].box;
        if (!covers_row(b, y)) continue;
        edge[n++] = b.x0;
        edge[n++] = b.x1;
    }
    n = sort_unique(edge, n);
    list.count = 0;
    for (int e = 0; e + 1 < n; ++e) {
        const Layer* source = top_source(layers, edge[e], y);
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

// n device pixels from clients' pixels `step` bytes apart, each converted
// and stored least significant byte first.
// How a pixel's value is made: none needed (the clients' layout, or
// 24 bits with the channels where they are), the usual 16-bit layout with
// shifts the compiler knows, or any other layout through the converter.
enum class Conv : uint8_t { none, rgb565, shifts };

template <uint32_t Bytes, Conv Convert>
void store(unsigned char* dst, uint32_t px, Converter convert) {
    if constexpr (Convert == Conv::rgb565) px = ((px >> 8) & 0xF800) | ((px >> 5) & 0x07E0) | ((px >> 3) & 0x001F);
    if constexpr (Convert == Conv::shifts) px = convert(px);
    if constexpr (Bytes == 3) {
        dst[0] = static_cast<unsigned char>(px);
        dst[1] = static_cast<unsigned char>(px >> 8);
        dst[2] = static_cast<unsigned char>(px >> 16);
    } else if constexpr (Bytes == 2) {
        auto v = static_cast<uint16_t>(px);
        std::memcpy(dst, &v, 2);
    } else {
        std::memcpy(dst, &px, 4);
    }
}

template <uint32_t Bytes, Conv Convert>
void put_pixels(unsigned char* dst, const unsigned char* src, int64_t step, int32_t n, Converter convert) {
    auto count = static_cast<size_t>(n);
    if (step == BYTES_PER_PIXEL) {
        // Unturned: written by index, so that the compiler works on several
        // pixels at once.
        for (size_t i = 0; i < count; ++i) {
            uint32_t px;
            std::memcpy(&px, src + 4 * i, 4);
            store<Bytes, Convert>(dst + Bytes * i, px, convert);
        }
        return;
    }
    // By index, not by stepping a pointer: stepping backwards would take it
    // before the surface's first pixel after the last one.
    for (size_t i = 0; i < count; ++i) {
        uint32_t px;
        std::memcpy(&px, src + static_cast<int64_t>(i) * step, 4);
        store<Bytes, Convert>(dst + Bytes * i, px, convert);
    }
}

// Rows of a turned panel, four at a time: the four pixels that rows y to
// y + 3 show in one framebuffer column lie side by side in one row of the
// surface (`first` is the lowest of them, `order` says which row each goes
// to), so they are read in one load rather than from four rows of the
// surface.
struct FourRows {
    std::array<unsigned char*, 4> dst;
    std::array<int, 4> order;
};

template <uint32_t Bytes, Conv Convert>
void put_four(const FourRows& rows, const unsigned char* first, int64_t step, int32_t n, Converter convert) {
    for (int32_t i = 0; i < n; ++i) {
        std::array<uint32_t, 4> px;
        std::memcpy(px.data(), first + int64_t{i} * step, sizeof px);
        for (int r = 0; r < 4; ++r) store<Bytes, Convert>(rows.dst[r] + size_t(i) * Bytes, px[rows.order[r]], convert);
    }
}

// Calls f.template operator()<Bytes, Convert>() for the framebuffer's form.
template <class F>
void in_device_form(F&& f) {
    switch (out.form) {
        case Form::native: f.template operator()<4, Conv::none>(); break;
        case Form::rgb888: f.template operator()<3, Conv::none>(); break;
        case Form::rgb565: f.template operator()<2, Conv::rgb565>(); break;
        case Form::other16: f.template operator()<2, Conv::shifts>(); break;
        case Form::other24: f.template operator()<3, Conv::shifts>(); break;
        case Form::other32: f.template operator()<4, Conv::shifts>(); break;
    }
}

void put_run(unsigned char* dst, const unsigned char* src, int64_t step, int32_t n) {
    Converter c = out.convert;
    in_device_form([&]<uint32_t B, Conv C>() { put_pixels<B, C>(dst, src, step, n, c); });
}

void fill_span(unsigned char* dst, const Fill& fill, int32_t count, bool stream = false) {
    auto n = static_cast<size_t>(count) * out.bytes;
#if defined(__SSE2__)
    // Streamed only where the pixels are 4 bytes and aligned, so that the
    // 16-byte stores start on a pixel and the colour stays in phase.
    if (stream && out.bytes == 4 && n >= STREAM_MIN && reinterpret_cast<uintptr_t>(dst) % 4 == 0) {
        size_t head = (16 - reinterpret_cast<uintptr_t>(dst) % 16) % 16;
        std::memcpy(dst, fill.bytes.data(), head);
        dst += head, n -= head;
        __m128i v = _mm_set1_epi32(static_cast<int>(fill.value));
        for (; n >= 64; n -= 64, dst += 64) {
            auto* o = reinterpret_cast<__m128i*>(dst);
            _mm_stream_si128(o, v), _mm_stream_si128(o + 1, v);
            _mm_stream_si128(o + 2, v), _mm_stream_si128(o + 3, v);
        }
    }
#endif
    // Always from the block, never from what is already filled: the
    // framebuffer is not read.
    for (size_t k; n > 0; n -= k, dst += k) {
        k = std::min<size_t>(n, fill.size);
        std::memcpy(dst, fill.bytes.data(), k);
    }
}

// The steps below come in two kinds: Plain for the clients' own layout,
// unturned, which is every pixel a block copy and the pointer as it is on
// the screen, and the general one. The plain path so costs what it cost
// before there was any other.

// Columns [x0, x1) of framebuffer row y from one source.
template <bool Plain>
void paint_piece(int32_t y, int32_t x0, int32_t x1, const Layer* source, bool stream = false) {
    if (x0 >= x1) return;
    if (source == nullptr) {
        fill_span(fb_at<Plain>(x0, y), out.background, x1 - x0, stream);
        return;
    }
    const unsigned char* src = source->at(x0, y);
    if (Plain || (out.native && source->step_x == BYTES_PER_PIXEL))
        copy_run(fb_at<Plain>(x0, y), src, static_cast<size_t>(x1 - x0) * 4, stream);
    else
        put_run(fb_at<Plain>(x0, y), src, source->step_x, x1 - x0);
}

struct Columns {
    int32_t x0, x1;  // empty when x0 >= x1
};

// The pointer in framebuffer terms. On the screen it is a right triangle
// whose right angle, the hot spot, is its top-left pixel: the pixels i rows
// below and j columns right of it with i + j < CURSOR_SIZE. That shape is
// the same with rows and columns swapped, so turned it is the same triangle
// with its right angle at the hot spot's framebuffer pixel, reaching right
// or left (dir_x) and down or up (dir_y).
struct Pointer {
    bool shown;
    int32_t x, y;
    int dir_x, dir_y;
};

Pointer device_pointer(const Scene& scene) {
    Box at = to_device({scene.pointer_x, scene.pointer_y, scene.pointer_x + 1, scene.pointer_y + 1});
    constexpr int dirs[4][2] = {{1, 1}, {1, -1}, {-1, -1}, {-1, 1}};
    auto r = static_cast<int>(out.rotation);
    return {scene.pointer_shown, at.x0, at.y0, dirs[r][0], dirs[r][1]};
}

// The pointer's columns in framebuffer row y, inside the damage.
template <bool Plain>
Columns pointer_columns(const Pointer& p, int32_t y, const Box& damage) {
    int32_t i = Plain ? y - p.y : (y - p.y) * p.dir_y;
    if (!p.shown || i < 0 || i >= CURSOR_SIZE) return {0, 0};
    int32_t reach = CURSOR_SIZE - i;
    int32_t x0 = Plain || p.dir_x > 0 ? p.x : p.x - reach + 1;
    return {std::max(x0, damage.x0), std::min(x0 + reach, damage.x1)};
}

// Paints one row of the damage from left to right, the pointer's pixels
// cut out of the spans below it and filled in their place, so that the
// device memory sees one pass of writes along the row.
template <bool Plain>
void paint_row(const Pointer& pointer, int32_t y, const SpanList& list, const Box& area, bool large) {
    Columns cursor = pointer_columns<Plain>(pointer, y, area);
    if (cursor.x0 >= cursor.x1) {
        bool whole = large && list.count == 1;
        for (int k = 0; k < list.count; ++k)
            paint_piece<Plain>(y, list.span[k].x0, list.span[k].x1, list.span[k].source, whole);
        return;
    }
    int k = 0;
    for (; k < list.count && list.span[k].x0 < cursor.x0; ++k)
        paint_piece<Plain>(y, list.span[k].x0, std::min(list.span[k].x1, cursor.x0), list.span[k].source);
    fill_span(fb_at<Plain>(cursor.x0, y), out.cursor, cursor.x1 - cursor.x0);
    if (k > 0) --k;  // the span the pointer starts in may go on beyond it
    for (; k < list.count; ++k)
        paint_piece<Plain>(y, std::max(list.span[k].x0, cursor.x1), list.span[k].x1, list.span[k].source);
}

bool clear_of_pointer(const Pointer& p, int32_t y, const Box& area) {
    for (int32_t r = 0; r < 4; ++r) {
        Columns c = pointer_columns<false>(p, y + r, area);
        if (c.x0 < c.x1) return false;
    }
    return true;
}

// Rows y to y + 3 of a band on a turned panel, with no pointer in them.
void paint_four_rows(int32_t y, const SpanList& list) {
    Converter c = out.convert;
    for (int k = 0; k < list.count; ++k) {
        const Span& sp = list.span[k];
        int32_t n = sp.x1 - sp.x0;
        if (sp.source == nullptr) {
            for (int32_t r = 0; r < 4; ++r) fill_span(fb_at(sp.x0, y + r), out.background, n);
            continue;
        }
        const Layer& l = *sp.source;  // turned: step_y is one pixel, forwards or back
        int64_t lowest = std::min<int64_t>(0, 3 * l.step_y);
        FourRows rows{};
        for (int32_t r = 0; r < 4; ++r) {
            rows.dst[r] = fb_at(sp.x0, y + r);
            rows.order[r] = static_cast<int>((r * l.step_y - lowest) / BYTES_PER_PIXEL);
        }
        const unsigned char* first = l.at(sp.x0, y) + lowest;
        in_device_form([&]<uint32_t B, Conv C>() { put_four<B, C>(rows, first, l.step_x, n, c); });
    }
}

// One rectangle of the damage, given on the screen.
template <bool Plain>
void compose_box(const Scene& scene, const Pointer& pointer, const Box& screen_area, bool large) {
    Layers layers;
    collect_layers(scene, screen_area, layers);
    Box area = to_device(screen_area);
    Edges band;
    int bands = band_edges(layers, area, band);
    SpanList list;
    for (int b = 0; b + 1 < bands; ++b) {
        band_spans(layers, area, band[b], list);
        if (!sideways(out.rotation)) {
            for (int32_t y = band[b]; y < band[b + 1]; ++y) paint_row<Plain>(pointer, y, list, area, large);
            continue;
        }
        for (int32_t y = band[b]; y < band[b + 1];) {
            if (band[b + 1] - y < 4 || !clear_of_pointer(pointer, y, area)) {
                paint_row<false>(pointer, y++, list, area, large);
                continue;
            }
            paint_four_rows(y, list);
            y += 4;
        }
    }
}

// On a framebuffer that copies only the pages it saw written, a repaint
// within one framebuffer row may be lost (see framebuffer.cpp): the pixel
// below its first one (above, on the last row) is written as well, with
// the value it already shows. Empty when the repaint is safe as it is.
Box second_row(const DamageSet& damage) {
    if (!out.tracks_pages || damage.count == 0) return {0, 0, 0, 0};
    Box first = to_device(damage.box[0]);
    for (int i = 0; i < damage.count; ++i) {
        Box b = to_device(damage.box[i]);
        if (b.y1 - b.y0 != 1 || b.y0 != first.y0) return {0, 0, 0, 0};
    }
    int32_t y = first.y0 + 1 < device_height() ? first.y0 + 1 : first.y0 - 1;
    if (y < 0) return {0, 0, 0, 0};
    return {first.x0, y, first.x0 + 1, y + 1};
}

// A framebuffer rectangle as the screen rectangle shown in it.
Box to_screen(const Box& b) {
    int32_t w = device_width(), h = device_height();
    switch (out.rotation) {
        case Rotation::none: return b;
        case Rotation::right: return {h - b.y1, b.x0, h - b.y0, b.x1};
        case Rotation::upside_down: return {w - b.x1, h - b.y1, w - b.x0, h - b.y0};
        case Rotation::left: return {b.y0, w - b.x1, b.y1, w - b.x0};
    }
    return b;
}

Form form_of(const PixelFormat& f) {
    if (f == XRGB8888) return Form::native;
    if (f == RGB888) return Form::rgb888;
    if (f == RGB565) return Form::rgb565;
    return f.bytes == 2 ? Form::other16 : f.bytes == 3 ? Form::other24 : Form::other32;
}

}  // namespace

void use_framebuffer(const Framebuffer& f, Rotation rotation) {
    fb = f.pixels;
    fb_stride = f.stride;
    fb_size = f.size;
    fb_bpp = f.format.bytes * 8;
    bool turned = sideways(rotation);
    screen_w = turned ? f.height : f.width;
    screen_h = turned ? f.width : f.height;
    out = native_output();
    out.bytes = f.format.bytes;
    out.native = f.format == XRGB8888;
    out.convert = {shift_of(f.format.red, 16), shift_of(f.format.green, 8), shift_of(f.format.blue, 0)};
    out.form = form_of(f.format);
    out.rotation = rotation;
    out.tracks_pages = f.tracks_pages;
    out.width = f.width;
    out.height = f.height;
    out.background = fill_of(out.native ? BG_COLOUR : out.convert(BG_COLOUR), out.bytes);
    out.cursor = fill_of(out.native ? CURSOR_COLOUR : out.convert(CURSOR_COLOUR), out.bytes);
}

void composite(const DamageSet& damage, const Scene& scene) {
    bool large = 2 * damaged_pixels(damage) >= int64_t{screen_w} * screen_h;
    Pointer pointer = device_pointer(scene);
    if (out.native && out.rotation == Rotation::none) {
        for (int i = 0; i < damage.count; ++i) compose_box<true>(scene, pointer, damage.box[i], large);
    } else {
        for (int i = 0; i < damage.count; ++i) compose_box<false>(scene, pointer, damage.box[i], large);
    }
    if (Box extra = second_row(damage); extra.x0 < extra.x1)
        compose_box<false>(scene, pointer, to_screen(extra), false);
    if (large) finish_runs();
}

}  // namespace drapen
