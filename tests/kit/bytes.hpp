// Messages as bytes for the socket: the client-to-server records with the
// lengths the protocol gives them, and raw bytes for tests that break the
// protocol on purpose. Header only and free of the test framework, so unit
// tests and the fuzz target use the same builders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "wire.hpp"

namespace drapen::testkit {

[[nodiscard]] inline MsgHello make_hello(uint32_t seq, uint32_t version = PROTOCOL_VERSION) {
    return {{MSG_HELLO, sizeof(MsgHello), seq, 0}, version, 0};
}

[[nodiscard]] inline MsgCreateSurface make_create(uint32_t seq, uint32_t width, uint32_t height, int32_t x,
                                                  int32_t y) {
    return {{MSG_CREATE_SURFACE, sizeof(MsgCreateSurface), seq, 0}, width, height, x, y};
}

[[nodiscard]] inline MsgCommit make_commit(uint32_t seq, uint32_t surface_id) {
    return {{MSG_COMMIT, sizeof(MsgCommit), seq, surface_id}, 0, 0, 0, 0};
}

[[nodiscard]] inline MsgHeader make_destroy(uint32_t seq, uint32_t surface_id) {
    return {MSG_DESTROY_SURFACE, sizeof(MsgHeader), seq, surface_id};
}

// The bytes of a whole record.
template <class T>
[[nodiscard]] std::vector<uint8_t> bytes_of(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return {p, p + sizeof record};
}

// A message whose header says `len`: the header, then zeros up to len bytes
// (none when len is below 16), with `word4` as the first payload word when
// there is room for it.
[[nodiscard]] inline std::vector<uint8_t> message(uint32_t op, uint32_t len, uint32_t seq, uint32_t word4 = 0) {
    std::vector<uint8_t> bytes(std::max<uint32_t>(len, MSG_HEADER_LEN), 0);
    MsgHeader hdr{op, len, seq, 0};
    std::memcpy(bytes.data(), &hdr, sizeof hdr);
    if (bytes.size() >= MSG_HEADER_LEN + 4) std::memcpy(bytes.data() + MSG_HEADER_LEN, &word4, 4);
    return bytes;
}

// Only the 16 bytes of a header, whatever its len says.
[[nodiscard]] inline std::vector<uint8_t> header_only(uint32_t op, uint32_t len, uint32_t seq) {
    return bytes_of(MsgHeader{op, len, seq, 0});
}

}  // namespace drapen::testkit
