// Surfaces: the create request and the checks before the caller gets the
// pixels, commits that wait for the screen or report it as an event, and
// destroying. Anyone can listen on the socket's path while no server runs,
// so the pixels are handed out only from a segment that the process at the
// other end of the socket made (its user was checked on connecting), and
// only if it is large enough for the geometry of the reply.
#include "surface.hpp"

#include <sys/shm.h>

#include <cerrno>

namespace drapen::client {
namespace {

// Checks the segment of a reply and attaches it: 0, or the reason it is
// not to be used.
int attach(drapen_connection* c, const MsgSurfaceCreated& made, void** at) {
    if (made.handle_kind != HANDLE_KIND_SHM) return -EPROTO;
    shmid_ds seg{};
    if (::shmctl(made.shmid, IPC_STAT, &seg) != 0) return -errno;
    if (seg.shm_cpid != c->peer_pid) return -EPERM;
    if (seg.shm_segsz < surface_extent(made.width, made.height, made.stride)) return -EMSGSIZE;
    void* p = ::shmat(made.shmid, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) return -errno;
    *at = p;
    return 0;
}

// Waits for the answer to a create request: the reply, or its error.
int created_reply(drapen_connection* c, MsgSurfaceCreated& made) {
    if (int e = wait_reply(c, MSG_SURFACE_CREATED)) return e;
    MsgHeader h;
    std::memcpy(&h, c->reply, sizeof h);
    if (h.len != sizeof made) return -EPROTO;
    std::memcpy(&made, c->reply, sizeof made);
    return 0;
}

void send_destroy(drapen_connection* c, uint32_t id) {
    MsgHeader destroy{MSG_DESTROY_SURFACE, sizeof destroy, c->next_seq++, id};
    if (!c->broken && !write_all(c->fd, &destroy, sizeof destroy)) c->broken = -EPIPE;
}

void unlink_surface(drapen_connection* c, Surface* s) {
    for (Surface** at = &c->surfaces; *at; at = &(*at)->next)
        if (*at == s) {
            *at = s->next;
            return;
        }
}

}  // namespace

void release_surface(Surface* s) {
    if (s->pub.pixels) (void)::shmdt(s->pub.pixels);
    std::free(s);
}

Surface* find_surface(drapen_connection* c, uint32_t id) {
    for (Surface* s = c->surfaces; s; s = s->next)
        if (s->pub.id == id) return s;
    return nullptr;
}

}  // namespace drapen::client

using namespace drapen;
using namespace drapen::client;

DRAPEN_API int drapen_surface_create(drapen_connection* c, int32_t x, int32_t y, uint32_t width, uint32_t height,
                                     drapen_surface** out) {
    *out = nullptr;
    auto* s = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
    if (!s) return -ENOMEM;
    MsgCreateSurface create{{MSG_CREATE_SURFACE, sizeof create, c->next_seq++, 0}, width, height, x, y};
    MsgSurfaceCreated made{};
    int e = send_request(c, &create, sizeof create, {MSG_CREATE_SURFACE, create.hdr.seq, 0, false});
    if (e == 0) e = created_reply(c, made);
    void* pixels = nullptr;
    if (e == 0 && (e = attach(c, made, &pixels)) != 0) send_destroy(c, made.hdr.surface_id);
    // The server shows a new surface in the repaint after its reply; once
    // that is over, the pixels are the caller's alone until the first commit.
    if (e == 0 && (e = greet(c)) != 0) (void)::shmdt(pixels);
    if (e != 0) {
        std::free(s);
        return e;
    }
    s->pub = drapen_surface{made.hdr.surface_id, x, y, made.width, made.height, made.stride,
                            static_cast<uint32_t*>(pixels)};
    s->next = c->surfaces;
    c->surfaces = s;
    *out = &s->pub;
    return 0;
}

// The record the caller holds is the first member of ours.
static Surface* own(drapen_surface* surface) { return reinterpret_cast<Surface*>(surface); }

static int send_commit(drapen_connection* c, drapen_surface* surface, bool nowait) {
    MsgCommit commit{{MSG_COMMIT, sizeof commit, c->next_seq++, surface->id}, 0, 0, surface->width,
                     surface->height};
    return send_request(c, &commit, sizeof commit, {MSG_COMMIT, commit.hdr.seq, surface->id, nowait});
}

DRAPEN_API int drapen_commit(drapen_connection* c, drapen_surface* surface) {
    if (int e = send_commit(c, surface, false)) return e;
    return wait_reply(c, MSG_COMMIT_DONE);
}

DRAPEN_API int drapen_commit_nowait(drapen_connection* c, drapen_surface* surface) {
    return send_commit(c, surface, true);
}

DRAPEN_API int drapen_surface_destroy(drapen_connection* c, drapen_surface* surface) {
    Surface* s = own(surface);
    send_destroy(c, surface->id);
    if (c->pointer_inside == surface->id) c->pointer_inside = 0;
    unlink_surface(c, s);
    release_surface(s);
    return c->broken;
}
