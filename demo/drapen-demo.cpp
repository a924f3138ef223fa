// drapen-demo: a one-shot client that exercises the protocol from end to end.
// It greets the server, asks for one surface, draws a coloured rectangle
// inside a white border into the segment the server gives it, commits it,
// stays connected for a while and exits. Exiting is how the surface goes
// away: the server sees the end of the stream and drops the client with its
// surface, so the segment is never detached and the socket never closed here.
//
// Anyone can listen on the socket path while no server runs, so the demo
// talks only to a process of its own user at the other end of the socket,
// and draws only into a segment that this process created and that holds
// the geometry the reply gives.
//
// Every request goes out in one single send of its whole length; a short
// write is a failure. MSG_NOSIGNAL makes a send to a server that has gone
// fail with EPIPE instead of raising the broken-pipe signal. Nothing is read
// after the create reply: the commit's acknowledgement and any input events
// stay unread and are lost with the connection.
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pwd.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include "demo.hpp"
#include "streams.hpp"
#include "wire.hpp"

using namespace drapen;

namespace {

template <class Msg>
[[nodiscard]] bool send_whole(int fd, const Msg& msg) {
    return ::send(fd, &msg, sizeof msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg);
}

int fail(const char* line) {
    std::fputs(line, stderr);
    return 1;
}

// The failed step's name and the system's text for errno.
int fail_errno(const char* step) {
    std::perror(step);
    return 1;
}

// The process at the other end of the socket; pid -1 when unknown.
ucred peer_of(int fd) {
    ucred peer{-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) peer.pid = -1;
    return peer;
}

// Whether the process that listens on the path is of this user; prints the
// failure line when not. Checked before anything is sent to it.
bool server_is_ours(int fd) {
    const ucred peer = peer_of(fd);
    if (peer.pid < 0) {
        std::perror("SO_PEERCRED");
        return false;
    }
    if (peer.uid == ::geteuid()) return true;
    const passwd* user = ::getpwuid(peer.uid);
    std::fprintf(stderr, "drapen-demo: %s is served by user %s (uid %u), not by this user\n", SOCKET_PATH,
                 user != nullptr ? user->pw_name : "?", static_cast<unsigned>(peer.uid));
    return false;
}

// Whether the attached segment may be drawn into as the reply describes;
// prints the failure line when not. Checked after the attach, so the id
// cannot come to name another segment in between.
bool segment_is_the_servers(int fd, const MsgSurfaceCreated& reply) {
    shmid_ds seg{};
    if (::shmctl(reply.shmid, IPC_STAT, &seg) != 0) {
        std::perror("shmctl");
        return false;
    }
    if (seg.shm_cpid != peer_of(fd).pid) {
        std::fprintf(stderr, "drapen-demo: segment %d was not made by the server\n", reply.shmid);
        return false;
    }
    if (seg.shm_segsz < surface_extent(reply.width, reply.height, reply.stride)) {
        std::fprintf(stderr, "drapen-demo: segment %d holds %zu bytes, too few for %ux%u at stride %u\n",
                     reply.shmid, static_cast<size_t>(seg.shm_segsz), reply.width, reply.height, reply.stride);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!secure_standard_streams()) return 1;  // before anything else is opened
    const size_t behind = argc > 1 ? static_cast<size_t>(argc - 1) : 0;
    const demo::Settings set = demo::scan_options({argv + 1, behind});
    const auto colour = static_cast<uint32_t>(set.colour);

    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return fail_errno("socket");
    const sockaddr_un addr = socket_address();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::fprintf(stderr, "drapen-demo: connect %s: %s\n", SOCKET_PATH, std::strerror(errno));
        return 1;
    }
    if (!server_is_ours(fd)) return 1;

    const MsgHello hello{{MSG_HELLO, sizeof(MsgHello), 1, 0}, PROTOCOL_VERSION, 0};
    if (!send_whole(fd, hello)) return fail_errno("write hello");
    MsgHello ack{};
    if (!read_full(fd, &ack, sizeof ack) || ack.hdr.op != MSG_HELLO_ACK)
        return fail("drapen-demo: no hello ack\n");
    std::printf("drapen-demo: connected, protocol v%u\n", ack.version);

    const MsgCreateSurface create{
        {MSG_CREATE_SURFACE, sizeof(MsgCreateSurface), 2, 0}, set.width, set.height, set.x, set.y};
    if (!send_whole(fd, create)) return fail_errno("write create");
    // The header first: a refusal is a shorter message, and waiting for the
    // body of a full reply would hang on it.
    std::array<unsigned char, sizeof(MsgSurfaceCreated)> raw{};
    MsgHeader head{};
    if (!read_full(fd, raw.data(), sizeof head)) return fail("drapen-demo: no reply to create\n");
    std::memcpy(&head, raw.data(), sizeof head);
    if (head.op != MSG_SURFACE_CREATED) {
        std::fprintf(stderr, "drapen-demo: create refused (op %u)\n", head.op);
        return 1;
    }
    if (!read_full(fd, raw.data() + sizeof head, raw.size() - sizeof head))
        return fail("drapen-demo: no reply to create\n");
    MsgSurfaceCreated reply{};
    std::memcpy(&reply, raw.data(), sizeof reply);
    if (reply.handle_kind != HANDLE_KIND_SHM) {
        std::fprintf(stderr, "drapen-demo: unexpected handle kind %u\n", reply.handle_kind);
        return 1;
    }

    void* pixels = ::shmat(reply.shmid, nullptr, 0);
    if (pixels == reinterpret_cast<void*>(-1)) return fail_errno("shmat");
    if (!segment_is_the_servers(fd, reply)) return 1;
    std::printf("drapen-demo: surface %u, %ux%u stride %u\n", reply.hdr.surface_id, reply.width,
                reply.height, reply.stride);
    // The reply's geometry, not the request's: the segment is laid out by it.
    demo::fill_surface(static_cast<unsigned char*>(pixels), reply.width, reply.height, reply.stride,
                       colour);

    const MsgCommit commit{
        {MSG_COMMIT, sizeof(MsgCommit), 3, reply.hdr.surface_id}, 0, 0, reply.width, reply.height};
    if (!send_whole(fd, commit)) return fail_errno("write commit");
    std::printf("drapen-demo: committed 0x%06X at %d,%d\n", colour, set.x, set.y);

    // The lines must be visible during the wait also when stdout is a pipe.
    std::fflush(stdout);
    for (unsigned left = set.wait; left > 0;) left = ::sleep(left);
    return 0;
}
