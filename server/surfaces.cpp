// The surface table and the surface requests; see surfaces.hpp.
//
// Segment lifetime: each segment is marked for removal as soon as the server
// has attached it. Linux still lets the client attach it by id, and frees it
// when the last attachment goes, so no segment outlives the processes that
// use it, however the server ends. Releasing a surface therefore only
// detaches; it never names a segment id that may by then belong to another.
#include "surfaces.hpp"

#include <cerrno>
#include <cstring>

#include <sys/ipc.h>
#include <sys/shm.h>

#include "clients.hpp"
#include "display.hpp"
#include "log.hpp"
#include "wire.hpp"

namespace drapen {

std::array<Surface, MAX_SURFACES> surfaces{};
uint32_t next_surface_id = 1;

namespace {

int free_surface_slot() {
    for (int i = 0; i < MAX_SURFACES; ++i) {
        if (!surfaces[i].in_use) return i;
    }
    return -1;
}

// The surface with this id if this client owns it, else -1: another
// client's surface is refused exactly like an unknown id.
int own_surface(int slot, uint32_t id) {
    int index = find_surface(id);
    return index >= 0 && surfaces[index].owner == slot ? index : -1;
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
    ::shmctl(seg.shmid, IPC_RMID, nullptr);
    return seg;
}

bool size_ok(const MsgCreateSurface& req) {
    if (req.width == 0 || req.height == 0) return false;
    if (req.width > static_cast<uint32_t>(fb_w) || req.height > static_cast<uint32_t>(fb_h)) return false;
    // stride and size are 32-bit words on the wire: never hand out less.
    return uint64_t{req.width} * 4 * req.height <= UINT32_MAX;
}

}  // namespace

Outcome create_surface(int slot, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    if (hdr.len < sizeof(MsgCreateSurface)) {
        reply_error(slot, hdr.seq, EINVAL);
        return {};
    }
    auto req = decode<MsgCreateSurface>(msg);
    int index = free_surface_slot();
    if (index < 0) {
        reply_error(slot, hdr.seq, ENOSPC);
        return {.changed = true};
    }
    if (!size_ok(req)) {
        reply_error(slot, hdr.seq, EINVAL);
        return {.changed = true};
    }
    uint32_t stride = req.width * 4;
    uint32_t size = stride * req.height;
    Segment seg = make_segment(size);
    if (seg.error != 0) {
        reply_error(slot, hdr.seq, static_cast<uint32_t>(seg.error));
        return {.changed = true};
    }
    Surface& s = surfaces[index];
    s = Surface{1, next_surface_id++, slot, seg.shmid, seg.pixels, req.width, req.height,
                stride, size, req.x, req.y};
    MsgSurfaceCreated reply{{MSG_SURFACE_CREATED, sizeof reply, hdr.seq, s.id},
                            HANDLE_KIND_SHM, s.shmid, s.width, s.height, s.stride, s.size};
    if (!send_reply(slot, &reply, sizeof reply)) return {.changed = true, .drop = true};
    damage_rect(s.x, s.y, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height));
    log_line("surface %u %ux%u at %d,%d for client %d (shm %d)\n", s.id, s.width, s.height, s.x,
             s.y, slot, s.shmid);
    return {.changed = true};
}

Outcome commit_surface(int slot, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    int index = own_surface(slot, hdr.surface_id);
    if (index < 0) {
        reply_error(slot, hdr.seq, ENOENT);
        return {};
    }
    // The changed area in the payload is not used: the whole surface is shown anew.
    const Surface& s = surfaces[index];
    damage_rect(s.x, s.y, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height));
    MsgHeader done{MSG_COMMIT_DONE, sizeof done, 0, hdr.surface_id};
    if (!send_reply(slot, &done, sizeof done)) return {.changed = true, .drop = true};
    return {.changed = true};
}

bool destroy_surface(int slot, Message msg) {
    auto hdr = decode<MsgHeader>(msg);
    int index = own_surface(slot, hdr.surface_id);
    if (index < 0) return false;
    release_surface(index);
    return true;
}

int find_surface(uint32_t id) {
    for (int i = 0; i < MAX_SURFACES; ++i) {
        if (surfaces[i].in_use && surfaces[i].id == id) return i;
    }
    return -1;
}

void release_surface(int index) {
    Surface& s = surfaces[index];
    damage_rect(s.x, s.y, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height));
    if (s.pixels != nullptr) ::shmdt(s.pixels);
    s = Surface{};
}

}  // namespace drapen
