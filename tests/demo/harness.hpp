// The test side of a demo run: a scripted peer that listens on the server's
// socket path and answers the way a test needs (its end of each connection
// is the kit's Client), the shared-memory segment it hands out, and the real
// drapen-demo started by the kit's Process. Every wait has a deadline, so a
// demo that hangs or a peer that waits for bytes that never come fails the
// test instead of stopping the suite.
//
// Tests run in a private /tmp and IPC namespace (see tests/kit), so each
// binds SOCKET_PATH itself and its segments vanish with it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "client.hpp"
#include "server.hpp"
#include "wire.hpp"

namespace drapen::demotest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough to notice a hang.
inline Clock::time_point deadline_in(Clock::duration d = 10s) { return Clock::now() + d; }

using testkit::Fd;

// Time left until a deadline, for the kit's waits.
inline testkit::Timeout until(Clock::time_point deadline) { return testkit::left_until(deadline); }

// The words of a wire record, for comparisons that print readably.
template <class Msg>
std::vector<uint32_t> words(const Msg& msg) {
    std::vector<uint32_t> w(sizeof msg / 4);
    std::memcpy(w.data(), &msg, sizeof msg);
    return w;
}

// One accepted connection, seen from the server's side.
using Conn = testkit::Client;

// A listening socket at SOCKET_PATH for the lifetime of the object; with
// `owner`, made and listened on as that user (the test runs as root), so
// that its file and the credentials a connecting peer sees are theirs.
class Listener {
  public:
    explicit Listener(uid_t owner = ::geteuid()) : fd_(testkit::listen_on_socket_path(owner)), ok_(fd_) {}
    ~Listener() { ::unlink(SOCKET_PATH); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    // A closed connection on timeout.
    Conn accept(Clock::time_point deadline = deadline_in()) {
        if (!testkit::wait_readable(fd_.get(), until(deadline))) return Conn::closed();
        return Conn::adopt(Fd{::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)});
    }

  private:
    Fd fd_;
    bool ok_ = false;
};

// A segment as a server makes it (IPC_PRIVATE, 0600), filled with a byte
// pattern so that every byte the demo writes, and every one it should have
// left alone, can be told apart.
class Segment {
  public:
    explicit Segment(size_t size) : size_(size) {
        id_ = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0) return;
        void* p = ::shmat(id_, nullptr, 0);
        if (p == reinterpret_cast<void*>(-1)) return;
        base_ = static_cast<unsigned char*>(p);
        for (size_t i = 0; i < size_; ++i) base_[i] = pattern(i);
    }
    ~Segment() { remove(); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

    // Never 0x00 or 0xFF, so neither a written white pixel nor the zero top
    // byte of a colour can be mistaken for an untouched byte.
    static unsigned char pattern(size_t i) { return static_cast<unsigned char>(0x11 + i % 0xDD); }

    [[nodiscard]] bool ok() const { return base_ != nullptr; }
    [[nodiscard]] int id() const { return id_; }
    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] const unsigned char* bytes() const { return base_; }
    [[nodiscard]] uint32_t pixel(size_t offset) const {
        uint32_t v;
        std::memcpy(&v, base_ + offset, sizeof v);
        return v;
    }
    // Gone for good: the id no longer names any segment.
    void remove() {
        if (base_) ::shmdt(base_);
        if (id_ >= 0) ::shmctl(id_, IPC_RMID, nullptr);
        base_ = nullptr;
    }

  private:
    int id_ = -1;
    unsigned char* base_ = nullptr;
    size_t size_;
};

[[nodiscard]] inline MsgHello make_ack(uint32_t version = PROTOCOL_VERSION) {
    return MsgHello{{MSG_HELLO_ACK, sizeof(MsgHello), 1, 0}, version, 0};
}

[[nodiscard]] inline MsgSurfaceCreated make_created(uint32_t id, int shmid, uint32_t width,
                                                    uint32_t height, uint32_t stride) {
    return MsgSurfaceCreated{{MSG_SURFACE_CREATED, sizeof(MsgSurfaceCreated), 2, id},
                             HANDLE_KIND_SHM, shmid, width, height, stride, stride * height};
}

struct Outcome {
    bool exited = false;  // by itself, before the deadline
    int status = -1;      // exit status; -1 when it was ended by a signal
    std::string out;
    std::string err;
};

// The real drapen-demo. in_child runs between fork and exec (returning
// false there means the test cannot run here); traced starts it under
// ptrace, stopped at its exec, so a test can act at a chosen system call.
class DemoProcess : public testkit::Process {
  public:
    explicit DemoProcess(const std::vector<std::string>& args, std::function<bool()> in_child = {},
                         bool traced = false)
        : Process(DRAPEN_DEMO_PATH, args, {}, {.in_child = std::move(in_child), .traced = traced}) {}

    // What stdout holds once it has n lines, or at the deadline.
    std::string stdout_lines(int n, Clock::time_point deadline = deadline_in()) {
        wait_lines(n, until(deadline));
        return out();
    }

    // Waits for the exit, killing the demo at the deadline.
    Outcome finish(Clock::time_point deadline = deadline_in()) {
        Outcome o;
        if (!started()) return o;
        std::optional<int> status = wait_exit(until(deadline));
        o.exited = status.has_value();
        if (!status) {
            kill(SIGKILL);
            status = wait_exit();
            ADD_FAILURE() << "drapen-demo did not exit in time";
        }
        o.status = status.value_or(-1) >= 0 ? *status : -1;
        o.out = out();
        o.err = err();
        return o;
    }
};

}  // namespace drapen::demotest
