// The surface table and the surface requests; see surfaces.hpp.
//
// Segment lifetime: each segment is marked for removal as soon as the server
// has attached it. Linux still lets the client attach it by id, and frees it
// when the last attachment goes, so no segment outlives the processes that
// use it, however the server ends. Releasing a surface therefore only
// detaches; it never names a segment id that may by then belong to another.
#include "surfaces.hpp"

#include <cassert>
#include <cerrno>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "damage.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace drapen {

std::array<Surface, MAX_SURFACES> surfaces{};
uint32_t next_surface_id = 1;

namespace {

void damage_surface(const Surface& s) {
    damage_rect(s.x, s.y, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height));
}

int free_surface_slot() {
    for (int i = 0; i < MAX_SURFACES; ++i) {
        if (!surfaces[i].in_use) return i;
    }
    return -1;
}

// The surface with this id if this client owns it, else -1: another
// client's surface is refused exactly like an unknown id.
int own_surface(int owner, uint32_t id) {
    int index = find_surface(id);
    return index >= 0 && surfaces[index].owner == owner ? index : -1;
}

// A zero-filled segment of `size` bytes attached for the server, or the
// error number of the failed call. Fresh segments are zero-filled by the
// kernel, so the server does not touch (and fault in) the pages itself.
struct Segment {
    int shmid = -1;
    unsigned char* pixels = nullptr;
    int error = 0;
};

Segment make_segment(uint32_t size) {
    Segment seg;
    seg.shmid = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (seg.shmid < 0) {
        seg.error = errno;
        return seg;
    }
    void* p = ::shmat(seg.shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) seg.error = errno;
    else seg.pixels = static_cast<unsigned char*>(p);
    // A segment not marked for removal would outlive the server and its
    // clients: such a surface is refused.
    if (::shmctl(seg.shmid, IPC_RMID, nullptr) != 0 && seg.error == 0) {
        seg.error = errno;
        (void)::shmdt(seg.pixels);
        seg.pixels = nullptr;
    }
    return seg;
}

bool size_ok(const MsgCreateSurface& req) {
    if (req.width == 0 || req.height == 0) return false;
    if (req.width > static_cast<uint32_t>(screen_w) || req.height > static_cast<uint32_t>(screen_h)) return false;
    // stride and size are 32-bit words on the wire: never hand out less.
    return uint64_t{req.width} * BYTES_PER_PIXEL * req.height <= UINT32_MAX;
}

}  // namespace

Outcome create_surface(int owner, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    if (hdr.len < sizeof(MsgCreateSurface)) return {.reply = Reply::refusal(hdr.seq, EINVAL)};
    auto req = decode<MsgCreateSurface>(msg);
    int index = free_surface_slot();
    if (index < 0) return {.changed = true, .reply = Reply::refusal(hdr.seq, ENOSPC)};
    if (!size_ok(req)) return {.changed = true, .reply = Reply::refusal(hdr.seq, EINVAL)};
    Segment seg = make_segment(surface_stride(req.width) * req.height);
    if (seg.error != 0) return {.changed = true, .reply = Reply::refusal(hdr.seq, static_cast<uint32_t>(seg.error))};
    Surface& s = surfaces[index];
    s = make_surface(next_surface_id++, owner, seg.shmid, seg.pixels, {req.x, req.y, req.width, req.height});
    damage_surface(s);
    MsgSurfaceCreated reply{{MSG_SURFACE_CREATED, sizeof reply, hdr.seq, s.id},
                            HANDLE_KIND_SHM, s.shmid, s.width, s.height, s.stride, s.size};
    return {.changed = true, .reply = Reply::ok(reply), .then = Then::announce, .surface_id = s.id};
}

void announce_surface(uint32_t id) {
    int index = find_surface(id);
    if (index < 0) return;
    const Surface& s = surfaces[index];
    log_line("surface %u %ux%u at %d,%d for client %d (shm %d)\n", s.id, s.width, s.height, s.x, s.y,
             s.owner, s.shmid);
}

Outcome commit_surface(int owner, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    int index = own_surface(owner, hdr.surface_id);
    if (index < 0) return {.reply = Reply::refusal(hdr.seq, ENOENT)};
    // The changed area in the payload is not used: the whole surface is shown anew.
    damage_surface(surfaces[index]);
    MsgHeader done{MSG_COMMIT_DONE, sizeof done, 0, hdr.surface_id};
    return {.changed = true, .reply = Reply::ok(done), .then = Then::after_repaint};
}

Outcome destroy_surface(int owner, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    int index = own_surface(owner, hdr.surface_id);
    if (index < 0) return {};
    release_surface(index);
    return {.changed = true, .reply = {}};
}

int find_surface(uint32_t id) {
    for (int i = 0; i < MAX_SURFACES; ++i) {
        if (surfaces[i].in_use && surfaces[i].id == id) return i;
    }
    return -1;
}

void release_surfaces_of(int owner) {
    for (int i = 0; i < MAX_SURFACES; ++i) {
        if (surfaces[i].in_use && surfaces[i].owner == owner) release_surface(i);
    }
}

void release_surface(int index) {
    assert(index >= 0 && index < MAX_SURFACES);
    Surface& s = surfaces[index];
    assert(s.in_use && s.pixels != nullptr);  // a slot in use has its segment
    damage_surface(s);
    [[maybe_unused]] int detached = ::shmdt(s.pixels);
    assert(detached == 0);  // fails only for an address that is not attached
    s = Surface{};
}

}  // namespace drapen
