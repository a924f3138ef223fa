// The surface table: every surface's segment, size and position, and the
// three surface requests. The slot index is the stacking order: a higher slot
// is drawn later, covers lower ones, and the highest slot in use gets input.
// The table knows its owners only as client slot numbers; replies go back
// through the handlers' outcomes.
#pragma once

#include <array>
#include <cstdint>

#include "requests.hpp"
#include "wire.hpp"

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
    uint32_t stride;  // width * BYTES_PER_PIXEL
    uint32_t size;    // stride * height
    int32_t x;
    int32_t y;
};

// Where a surface lies on the screen.
struct Area {
    int32_t x, y;
    uint32_t width, height;
};

[[nodiscard]] constexpr uint32_t surface_stride(uint32_t width) { return width * BYTES_PER_PIXEL; }

// A surface in use, with its stride and size worked out from its width and
// height; the one place a Surface is put together.
[[nodiscard]] constexpr Surface make_surface(uint32_t id, int32_t owner, int32_t shmid, unsigned char* pixels,
                                             Area area) {
    uint32_t stride = surface_stride(area.width);
    return Surface{.in_use = 1, .id = id, .owner = owner, .shmid = shmid, .pixels = pixels,
                   .width = area.width, .height = area.height, .stride = stride,
                   .size = stride * area.height, .x = area.x, .y = area.y};
}

extern std::array<Surface, MAX_SURFACES> surfaces;
extern uint32_t next_surface_id;  // ids grow from 1 and are never reused

// Each takes the requesting client's slot and its whole message.
Outcome create_surface(int owner, Message msg);
Outcome commit_surface(int owner, Message msg);
Outcome destroy_surface(int owner, Message msg);  // no reply; changed when a surface was removed

// Prints the line of a new surface. The session calls it once the
// surface's creator has been told of it.
void announce_surface(uint32_t id);

// The slot in use holding this id, or -1.
[[nodiscard]] int find_surface(uint32_t id);

// Releases every surface of this client slot, lowest slot first.
void release_surfaces_of(int owner);

// Damages the surface's area, detaches its segment and frees the slot.
void release_surface(int index);

}  // namespace drapen
