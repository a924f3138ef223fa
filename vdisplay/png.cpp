// PNG encoding with stored deflate blocks; see png.hpp.
#include "png.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace drapen::vdisplay {
namespace {

// Entry n is n after eight steps of the bitwise CRC, low bit first, which lets crc32() take a
// whole byte per lookup. Entry 128, for instance, shifts down to 1 in seven steps, and the eighth
// gives 0xEDB88320.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto CRC_TABLE = make_crc_table();

// A stored block holds at most this many bytes (its length is 16 bits).
constexpr size_t MAX_STORED = 65535;

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Low byte first, as deflate wants it, unlike put_be32(). Bits above 16 are dropped, so callers
// keep v within 65535.
void put_le16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// A chunk's CRC covers its type and data, not its length.
void put_chunk(std::vector<uint8_t>& out, const char (&type)[5], std::span<const uint8_t> data) {
    put_be32(out, static_cast<uint32_t>(data.size()));
    // Taken after the length is written, so the CRC below starts at the type.
    size_t start = out.size();
    // The array's fifth byte is the literal's terminating NUL, which must stay out of the chunk.
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC is computed before put_be32() appends, since growing the vector could invalidate the
    // span over it.
    put_be32(out, crc32(std::span(out).subspan(start)));
}

// Scanlines: a filter byte of 0 (none), then R, G, B for each pixel.
std::vector<uint8_t> scanlines(uint32_t width, uint32_t height, std::span<const uint32_t> pixels) {
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(height) * (1 + size_t{width} * 3));
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < width; ++x) {
            uint32_t p = pixels[size_t{y} * width + x];
            raw.push_back(static_cast<uint8_t>(p >> 16));
            raw.push_back(static_cast<uint8_t>(p >> 8));
            raw.push_back(static_cast<uint8_t>(p));
        }
    }
    return raw;
}

// A zlib stream of stored blocks: header, blocks, Adler-32 of the raw data.
std::vector<uint8_t> zlib_stored(std::span<const uint8_t> raw) {
    // The two header bytes read as one big-endian number, 30721, must divide by 31, and do (31 *
    // 991), so neither can change alone.
    std::vector<uint8_t> z{0x78, 0x01};
    size_t pos = 0;
    // The body runs at least once, so empty input still gets its final block. 70000 bytes become a
    // block of 65535 and a last one of 4465.
    do {
        size_t n = std::min(MAX_STORED, raw.size() - pos);
        bool last = pos + n == raw.size();
        z.push_back(last ? 1 : 0);  // BFINAL, BTYPE 00
        put_le16(z, static_cast<uint32_t>(n));
        // The length again with its bits inverted, which a decoder checks: 3 is followed by
        // 0xFFFC.
        put_le16(z, static_cast<uint32_t>(~n & 0xFFFF));
        z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(pos),
                 raw.begin() + static_cast<ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    put_be32(z, adler32(raw));
    return z;
}

}  // namespace

uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc) {
    // Undoes the inversion of an earlier result, so passing that result as crc carries on where it
    // stopped.
    crc = ~crc;
    for (uint8_t b : bytes) crc = CRC_TABLE[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(std::span<const uint8_t> bytes) {
    // The largest prime below 65536, so both sums fit the 16-bit halves of the result.
    constexpr uint32_t MOD = 65521;
    uint32_t a = 1, b = 0;
    for (uint8_t byte : bytes) {
        a = (a + byte) % MOD;
        b = (b + a) % MOD;
    }
    return (b << 16) | a;
}

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, std::span<const uint32_t> pixels) {
    if (width == 0 || height == 0 || pixels.size() != size_t{width} * height) return {};
    std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter choice, no interlace
    put_chunk(out, "IHDR", ihdr);
    put_chunk(out, "IDAT", zlib_stored(scanlines(width, height, pixels)));
    put_chunk(out, "IEND", {});
    return out;
}

bool write_png(const std::string& path, uint32_t width, uint32_t height,
               std::span<const uint32_t> pixels) {
    std::vector<uint8_t> png = encode_png(width, height, pixels);
    if (png.empty()) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // The file is closed even after a short write, and fclose() counts too, since it flushes what
    // is still buffered. A failure can leave a partial file behind.
    bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace drapen::vdisplay
