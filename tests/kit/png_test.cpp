// The screenshot writer, checked by reading its files back with an
// independent reader of stored deflate blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "png.hpp"

namespace drapen::vdisplay {
namespace {

// Widens each byte before shifting, so a top byte of 0x80 or more cannot land in an int's sign
// bit. The caller makes sure four bytes are there.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// An empty error means the picture was read whole; otherwise the other fields may be only partly
// filled.
struct Decoded {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    std::string error;
};

// Concatenates the zlib stream of all IDAT chunks, checking every chunk CRC.
std::vector<uint8_t> idat_stream(const std::vector<uint8_t>& png, Decoded& d) {
    std::vector<uint8_t> z;
    // Chunks start after the 8-byte signature. Each takes 12 bytes besides its data: length, type
    // and CRC, four each.
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t len = be32(png, at);
        std::string type(png.begin() + static_cast<ptrdiff_t>(at + 4), png.begin() + static_cast<ptrdiff_t>(at + 8));
        if (at + 12 + len > png.size()) return d.error = "chunk past the end", z;
        // The CRC covers the type and the data but not the length, hence 4 + len bytes from at +
        // 4.
        if (crc32(std::span(png).subspan(at + 4, 4 + len)) != be32(png, at + 8 + len))
            return d.error = "bad CRC in " + type, z;
        if (type == "IHDR") {
            d.width = be32(png, at + 8);
            d.height = be32(png, at + 12);
            if (png[at + 16] != 8 || png[at + 17] != 2) return d.error = "not 8-bit RGB", z;
        }
        if (type == "IDAT") z.insert(z.end(), png.begin() + static_cast<ptrdiff_t>(at + 8),
                                     png.begin() + static_cast<ptrdiff_t>(at + 8 + len));
        if (type == "IEND") return z;
        at += 12 + len;
    }
    d.error = "no IEND";
    return z;
}

// Undoes stored blocks only, which is all the writer makes.
std::vector<uint8_t> inflate_stored(const std::vector<uint8_t>& z, Decoded& d) {
    std::vector<uint8_t> raw;
    // Two header bytes and a four-byte trailer make 6 the least. The header, read as one
    // big-endian number, must divide by 31: 0x7801 is 30721, or 31 * 991.
    if (z.size() < 6 || ((z[0] << 8) | z[1]) % 31 != 0 || (z[0] & 0x0F) != 8) return d.error = "bad zlib header", raw;
    size_t at = 2;
    for (bool last = false; !last;) {
        if (at + 5 > z.size()) return d.error = "truncated block", raw;
        last = z[at] & 1;
        // Bits 1 and 2 are the block type, 0 for stored; the padding bits above them must be zero
        // here too.
        if ((z[at] >> 1) != 0) return d.error = "not a stored block", raw;
        // Block lengths are little-endian, unlike the numbers be32 reads; the second is the first
        // with its bits inverted.
        uint32_t len = z[at + 1] | z[at + 2] << 8, nlen = z[at + 3] | z[at + 4] << 8;
        if ((len ^ 0xFFFF) != nlen || at + 5 + len > z.size()) return d.error = "bad block length", raw;
        raw.insert(raw.end(), z.begin() + static_cast<ptrdiff_t>(at + 5), z.begin() + static_cast<ptrdiff_t>(at + 5 + len));
        at += 5 + len;
    }
    // Exactly the trailer must remain after the last block, so stray bytes fail too. The size is
    // tested first, which keeps be32 inside the data.
    if (at + 4 != z.size() || be32(z, at) != adler32(raw)) d.error = "bad Adler-32 trailer";
    return raw;
}

Decoded decode(const std::vector<uint8_t>& png) {
    Decoded d;
    static const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0) return d.error = "no signature", d;
    std::vector<uint8_t> raw = inflate_stored(idat_stream(png, d), d);
    // A filter byte, then three bytes a pixel: 601 for a width of 200, so 120 rows make 72120.
    size_t row = 1 + size_t{d.width} * 3;
    // Appends, so an earlier stage's error stays readable. Past this check, the indexing below
    // stays inside raw.
    if (!d.error.empty() || raw.size() != row * d.height) return d.error += " (size)", d;
    for (uint32_t y = 0; y < d.height; ++y) {
        if (raw[y * row] != 0) return d.error = "filtered row", d;
        for (uint32_t x = 0; x < d.width; ++x) {
            const uint8_t* p = &raw[y * row + 1 + x * 3];
            d.pixels.push_back(uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]);
        }
    }
    return d;
}

TEST(Png, ChecksumsMatchKnownValues) {
    auto bytes = [](const char* s) { return std::span(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); };
    EXPECT_EQ(crc32(bytes("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(bytes("")), 0u);
    // Passing the first part's CRC as the second argument carries it on, so the split text must
    // give the same value as the whole.
    EXPECT_EQ(crc32(bytes("6789"), crc32(bytes("12345"))), 0xCBF43926u);
    EXPECT_EQ(adler32(bytes("Wikipedia")), 0x11E60398u);
    EXPECT_EQ(adler32(bytes("")), 1u);
    // Long enough for the sums to wrap past the modulus many times.
    std::vector<uint8_t> ff(100000, 0xFF);
    EXPECT_EQ(adler32(ff), 0x149A302Cu);
}

TEST(Png, ImagesReadBackPixelForPixel) {
    // 1 x 1; one row; and 200 x 120, whose 72120 bytes of scanlines need two
    // stored blocks, one of exactly 65535 bytes.
    for (auto [w, h] : {std::pair{1u, 1u}, {7u, 1u}, {200u, 120u}}) {
        std::vector<uint32_t> pixels(size_t{w} * h);
        // The multiplier scatters the values, so swapped or shifted pixels show up. The mask
        // clears the top byte, which RGB does not store and decode returns as 0.
        for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFF;
        Decoded d = decode(encode_png(w, h, pixels));
        EXPECT_EQ(d.error, "") << w << "x" << h;
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.pixels, pixels) << w << "x" << h;
    }
}

TEST(Png, RefusesImagesItCannotDescribe) {
    std::vector<uint32_t> four(4);
    EXPECT_TRUE(encode_png(0, 4, {}).empty());
    EXPECT_TRUE(encode_png(2, 3, four).empty());
    // Four pixels do fill 2 x 2, so it is the missing directory that makes this fail, not the
    // picture.
    EXPECT_FALSE(write_png("/nonexistent-dir/x.png", 2, 2, four));
}

}  // namespace
}  // namespace drapen::vdisplay
