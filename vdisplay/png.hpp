// A small PNG writer, so that a person can look at a virtual display's
// screen (a failing test's, the demo's). Pixels are 0x00RRGGBB; the file is 8-bit RGB, compressed with stored
// (uncompressed) deflate blocks, which every viewer reads and which needs no
// compression library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drapen::vdisplay {

// The checksums PNG and zlib need: CRC-32 (ISO 3309, as in PNG chunks) and
// Adler-32 (the zlib trailer). `crc` continues a running CRC over more bytes.
[[nodiscard]] uint32_t crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);
[[nodiscard]] uint32_t adler32(std::span<const uint8_t> bytes);

// The whole PNG file for a width x height image in row-major order. Empty
// when the size is zero or does not match the pixel count.
[[nodiscard]] std::vector<uint8_t> encode_png(uint32_t width, uint32_t height,
                                              std::span<const uint32_t> pixels);

[[nodiscard]] bool write_png(const std::string& path, uint32_t width, uint32_t height,
                             std::span<const uint32_t> pixels);

}  // namespace drapen::vdisplay
