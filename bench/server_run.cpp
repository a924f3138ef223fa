// Servers on virtual devices and a blocking peer; see server_run.hpp.
#include "server_run.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "private_tmp.hpp"

extern char** environ;

namespace drapen::bench {
namespace {

bool ready = false;

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The bench's environment without any layer of its own, plus the devices'.
std::vector<std::string> server_environment(const testkit::VirtualDevices& devices) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view var(*e);
        if (!var.starts_with("LD_PRELOAD=") && !var.starts_with("DRAPEN_VD_")) env.emplace_back(var);
    }
    for (const std::string& e : devices.environment()) env.push_back(e);
    return env;
}

pid_t spawn_server(const std::vector<std::string>& env_text, const std::string& out_path) {
    std::vector<std::string> env_copy = env_text;
    std::vector<char*> envp;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = testkit::drapen_binary();
    std::vector<char*> argv{program.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

}  // namespace

std::string prepare_servers() {
    ready = testkit::enter_private_tmp();
    return ready ? "run in a private /tmp" : "not run: no private /tmp for them";
}

bool servers_ready() { return ready; }

ServerRun::ServerRun(uint32_t width, uint32_t height)
    : devices_(testkit::Screen{.width = width, .height = height}, true, true, true) {
    static int runs = 0;
    out_path_ = "/tmp/drapen-bench-server-" + std::to_string(++runs) + ".log";
    pid_ = spawn_server(server_environment(devices_), out_path_);
    if (pid_ < 0) return;
    const std::string line = "drapen: listening on /tmp/drapen.sock\n";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (file_text(out_path_).find(line) != std::string::npos) {
            listening_ = true;
            return;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr, "drapen did not start:\n%s\n", file_text(out_path_).c_str());
}

ServerRun::~ServerRun() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    unlink(out_path_.c_str());
}

std::optional<Peer> Peer::connect(const char* path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return std::nullopt;
    }
    return Peer(fd);
}

Peer& Peer::operator=(Peer&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

Peer::~Peer() {
    if (fd_ >= 0) close(fd_);
}

bool Peer::send(const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool Peer::recv(void* data, size_t n) {
    auto* p = static_cast<unsigned char*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd_, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Input events that reach the owner of the topmost surface meanwhile are
// read and dropped.
bool Peer::hello(uint32_t seq) {
    MsgHello msg{{MSG_HELLO, sizeof msg, seq, 0}, PROTOCOL_VERSION, 0};
    if (!send_msg(msg)) return false;
    for (;;) {
        MsgHeader hdr{};
        if (!recv(&hdr, sizeof hdr)) return false;
        std::array<unsigned char, sizeof(MsgInputEvent) - MSG_HEADER_LEN> rest;
        if (hdr.op == MSG_INPUT_EVENT && recv(rest.data(), rest.size())) continue;
        return hdr.op == MSG_HELLO_ACK && hdr.seq == seq &&
               recv(rest.data(), sizeof(MsgHello) - MSG_HEADER_LEN);
    }
}

uint32_t Peer::create_surface(uint32_t width, uint32_t height, int32_t x, int32_t y, uint32_t seq) {
    MsgCreateSurface msg{{MSG_CREATE_SURFACE, sizeof msg, seq, 0}, width, height, x, y};
    MsgSurfaceCreated reply{};
    if (!send_msg(msg) || !recv(&reply, MSG_HEADER_LEN) || reply.hdr.op != MSG_SURFACE_CREATED) return 0;
    if (!recv(reinterpret_cast<unsigned char*>(&reply) + MSG_HEADER_LEN, sizeof reply - MSG_HEADER_LEN)) return 0;
    return reply.hdr.surface_id;
}

bool Peer::commit(uint32_t surface_id, uint32_t seq) {
    MsgCommit msg{{MSG_COMMIT, sizeof msg, seq, surface_id}, 0, 0, 0, 0};
    MsgHeader done{};
    return send_msg(msg) && recv(&done, sizeof done) && done.op == MSG_COMMIT_DONE &&
           done.surface_id == surface_id;
}

}  // namespace drapen::bench
