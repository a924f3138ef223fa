// drapen-vm-client: the system test's own client. It greets the server,
// creates one surface, fills it with a pattern that shows rows and columns
// apart, commits it, and then reports every message the server sends as one
// line on standard output until the server closes the connection. The VM
// scenario compares those lines with the input it drove from the host.
//
// Output lines, each flushed at once so the scenario can wait on them:
//   surface ID WxH stride S
//   commit-done ID
//   input ID TYPE CODE VALUE X Y
//   message OP LEN          (anything else, reported rather than hidden)
//   eof
// Failures go to standard error with exit status 1.

#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wire.hpp"

using namespace drapen;

namespace {

struct Settings {
    int32_t x = 470;
    int32_t y = 400;
    uint32_t width = 64;
    uint32_t height = 48;
};

// The pattern the scenario expects: red follows the column, green the row,
// so a row or column out of place shows on the screenshot.
constexpr uint32_t pattern_pixel(uint32_t col, uint32_t row) {
    return (((col * 4) & 0xFFu) << 16) | (((row * 5) & 0xFFu) << 8) | 0x80u;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "drapen-vm-client: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void fail_plain(const char* what) {
    std::fprintf(stderr, "drapen-vm-client: %s\n", what);
    std::exit(1);
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--at") == 0 && i + 2 < argc) {
            s.x = static_cast<int32_t>(std::strtol(argv[i + 1], nullptr, 10));
            s.y = static_cast<int32_t>(std::strtol(argv[i + 2], nullptr, 10));
            i += 2;
        } else if (std::strcmp(argv[i], "--size") == 0 && i + 2 < argc) {
            s.width = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
            s.height = static_cast<uint32_t>(std::strtoul(argv[i + 2], nullptr, 10));
            i += 2;
        } else {
            fail_plain("usage: drapen-vm-client [--at X Y] [--size W H]");
        }
    }
    return s;
}

int connect_server() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    sockaddr_un addr = socket_address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) fail("connect");
    return fd;
}

void send_msg(int fd, const void* msg, size_t n, const char* what) {
    if (!write_all(fd, msg, n)) fail(what);
}

// Reads one whole message; returns false at the end of the stream.
bool read_msg(int fd, MsgHeader& hdr, std::vector<unsigned char>& body) {
    if (!read_full(fd, &hdr, sizeof hdr)) return false;
    if (hdr.len < MSG_HEADER_LEN || hdr.len > MAX_MSG_LEN) fail_plain("bad message length");
    body.resize(hdr.len - MSG_HEADER_LEN);
    return body.empty() || read_full(fd, body.data(), body.size());
}

void greet(int fd) {
    MsgHello hello{{MSG_HELLO, sizeof(MsgHello), 1, 0}, PROTOCOL_VERSION, 0};
    send_msg(fd, &hello, sizeof hello, "write hello");
    MsgHeader hdr{};
    std::vector<unsigned char> body;
    if (!read_msg(fd, hdr, body) || hdr.op != MSG_HELLO_ACK) fail_plain("no hello ack");
}

MsgSurfaceCreated create(int fd, const Settings& s) {
    MsgCreateSurface req{{MSG_CREATE_SURFACE, sizeof(MsgCreateSurface), 2, 0},
                         s.width, s.height, s.x, s.y};
    send_msg(fd, &req, sizeof req, "write create");
    MsgHeader hdr{};
    std::vector<unsigned char> body;
    if (!read_msg(fd, hdr, body)) fail_plain("no reply to create");
    if (hdr.op != MSG_SURFACE_CREATED || body.size() < sizeof(MsgSurfaceCreated) - sizeof hdr)
        fail_plain("create refused");
    MsgSurfaceCreated reply{};
    reply.hdr = hdr;
    std::memcpy(reinterpret_cast<unsigned char*>(&reply) + sizeof hdr, body.data(),
                sizeof reply - sizeof hdr);
    return reply;
}

void fill(const MsgSurfaceCreated& s) {
    void* base = ::shmat(s.shmid, nullptr, 0);
    if (base == reinterpret_cast<void*>(-1)) fail("shmat");
    auto* bytes = static_cast<unsigned char*>(base);
    for (uint32_t r = 0; r < s.height; ++r) {
        for (uint32_t c = 0; c < s.width; ++c) {
            uint32_t px = pattern_pixel(c, r);
            std::memcpy(bytes + static_cast<size_t>(r) * s.stride + c * 4u, &px, sizeof px);
        }
    }
}

void report(const MsgHeader& hdr, const std::vector<unsigned char>& body) {
    if (hdr.op == MSG_COMMIT_DONE) {
        std::printf("commit-done %u\n", hdr.surface_id);
    } else if (hdr.op == MSG_INPUT_EVENT && hdr.len == sizeof(MsgInputEvent)) {
        MsgInputEvent ev{};
        ev.hdr = hdr;
        std::memcpy(reinterpret_cast<unsigned char*>(&ev) + sizeof hdr, body.data(), body.size());
        std::printf("input %u %u %u %d %d %d\n", hdr.surface_id, ev.type, ev.code, ev.value,
                    ev.x, ev.y);
    } else {
        std::printf("message %u %u\n", hdr.op, hdr.len);
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s = parse(argc, argv);
    int fd = connect_server();
    greet(fd);
    MsgSurfaceCreated surface = create(fd, s);
    std::printf("surface %u %ux%u stride %u\n", surface.hdr.surface_id, surface.width,
                surface.height, surface.stride);
    std::fflush(stdout);
    fill(surface);
    MsgCommit commit{{MSG_COMMIT, sizeof(MsgCommit), 3, surface.hdr.surface_id},
                     0, 0, surface.width, surface.height};
    send_msg(fd, &commit, sizeof commit, "write commit");

    MsgHeader hdr{};
    std::vector<unsigned char> body;
    while (read_msg(fd, hdr, body)) report(hdr, body);
    std::printf("eof\n");
    std::fflush(stdout);
    return 0;
}
