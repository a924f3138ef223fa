// The surface table: every surface's segment, size and position, and the
// three surface requests. The slot index is the stacking order: a higher slot
// is drawn later, covers lower ones, and the highest slot in use gets input.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace drapen {

inline constexpr int MAX_SURFACES = 32;

// A free slot is all zero; a slot in use has every field set.
struct Surface {
    int32_t in_use;
    uint32_t id;
    int32_t owner;  // client slot index
    int32_t shmid;
    unsigned char* pixels;  // the server's own attachment of the segment
    uint32_t width;
    uint32_t height;
    uint32_t stride;  // width * 4
    uint32_t size;    // stride * height
    int32_t x;
    int32_t y;
};

extern std::array<Surface, MAX_SURFACES> surfaces;
extern uint32_t next_surface_id;  // ids grow from 1 and are never reused

// What handling a request did: the screen must be repainted, and/or the
// client must be dropped because its successful reply could not be sent.
struct [[nodiscard]] Outcome {
    bool changed = false;
    bool drop = false;
};

using Message = std::span<const unsigned char>;  // one whole message, header first

// The leading fields of a message as a wire record; fields the message is
// too short to hold read as zero.
template <class T>
[[nodiscard]] T decode(Message msg) {
    T out{};
    std::memcpy(&out, msg.data(), std::min(sizeof out, msg.size()));
    return out;
}

Outcome create_surface(int slot, Message msg);
Outcome commit_surface(int slot, Message msg);
[[nodiscard]] bool destroy_surface(int slot, Message msg);  // true: a surface was removed

// The slot in use holding this id, or -1.
[[nodiscard]] int find_surface(uint32_t id);

// Damages the surface's area, detaches its segment and frees the slot.
void release_surface(int index);

}  // namespace drapen
