// The test side of a demo run: a scripted peer that listens on the server's
// socket path and answers the way a test needs, the shared-memory segment it
// hands out, and the real drapen-demo started as a child process whose
// output and exit status are collected. Every wait has a deadline, so a demo
// that hangs or a peer that waits for bytes that never come fails the test
// instead of stopping the suite.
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

#include "wire.hpp"

namespace drapen::demotest {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for a loaded machine, short enough to notice a hang.
inline Clock::time_point deadline_in(Clock::duration d = 10s) { return Clock::now() + d; }

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// True when fd has data or a hang-up before the deadline.
inline bool wait_readable(int fd, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// The words of a wire record, for comparisons that print readably.
template <class Msg>
std::vector<uint32_t> words(const Msg& msg) {
    std::vector<uint32_t> w(sizeof msg / 4);
    std::memcpy(w.data(), &msg, sizeof msg);
    return w;
}

// One accepted connection, seen from the server's side.
class Conn {
  public:
    explicit Conn(Fd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] int fd() const { return fd_.get(); }

    // Exactly n bytes, or false on end of stream, error or timeout.
    bool read(void* buf, size_t n, Clock::time_point deadline = deadline_in()) {
        auto* p = static_cast<unsigned char*>(buf);
        while (n > 0) {
            if (!wait_readable(fd_.get(), deadline)) return false;
            ssize_t r = ::read(fd_.get(), p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    template <class Msg>
    std::optional<Msg> read_msg() {
        Msg msg{};
        if (!read(&msg, sizeof msg)) return std::nullopt;
        return msg;
    }

    bool send(const void* buf, size_t n) { return write_all(fd_.get(), buf, n); }

    template <class Msg>
    bool send_msg(const Msg& msg) {
        return send(&msg, sizeof msg);
    }

    // The demo's next send then fails with EPIPE, while what this side
    // still writes reaches it: a closing server without the race of close.
    void stop_reading() { ::shutdown(fd_.get(), SHUT_RD); }
    void close() { fd_.reset(); }

    // True while the demo neither sent anything nor closed its end.
    [[nodiscard]] bool quiet() const { return !wait_readable(fd_.get(), Clock::now()); }

    // Reads until the demo's end closes; the number of bytes it sent
    // meanwhile, or nothing on timeout.
    std::optional<size_t> drain_to_eof(Clock::time_point deadline = deadline_in()) {
        size_t total = 0;
        unsigned char buf[256];
        while (wait_readable(fd_.get(), deadline)) {
            ssize_t r = ::read(fd_.get(), buf, sizeof buf);
            if (r <= 0) return total;
            total += static_cast<size_t>(r);
        }
        return std::nullopt;
    }

  private:
    Fd fd_;
};

// A listening socket at SOCKET_PATH for the lifetime of the object.
class Listener {
  public:
    Listener() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        ::unlink(SOCKET_PATH);
        const sockaddr_un addr = socket_address();
        ok_ = fd_ && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
              ::listen(fd_.get(), 4) == 0;
    }
    ~Listener() { ::unlink(SOCKET_PATH); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    [[nodiscard]] bool ok() const { return ok_; }
    // Invalid on timeout.
    Fd accept(Clock::time_point deadline = deadline_in()) {
        if (!wait_readable(fd_.get(), deadline)) return Fd{};
        return Fd{::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)};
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

// The real drapen-demo with stdout and stderr on pipes and stdin on
// /dev/null. in_child runs between fork and exec (returning false there
// means the test cannot run here); traced starts it under ptrace, stopped
// at its exec, so a test can act at a chosen system call.
class DemoProcess {
  public:
    explicit DemoProcess(const std::vector<std::string>& args,
                         const std::function<bool()>& in_child = {}, bool traced = false);
    ~DemoProcess();
    DemoProcess(const DemoProcess&) = delete;
    DemoProcess& operator=(const DemoProcess&) = delete;

    // False when the child's setup or exec failed.
    [[nodiscard]] bool started() const { return started_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // What stdout holds once it has n lines, or at the deadline.
    std::string stdout_lines(int n, Clock::time_point deadline = deadline_in());

    // Traced only: lets the demo run until it enters system call nr.
    bool stop_at_syscall(long nr, Clock::time_point deadline = deadline_in());
    // Traced only: detaches, so the stopped call goes ahead.
    void release() { ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr); }

    // Waits for the exit, killing the demo at the deadline.
    Outcome finish(Clock::time_point deadline = deadline_in());

  private:
    std::optional<int> wait_status(Clock::time_point deadline);
    static void drain(int fd, std::string& into);

    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
    Fd out_, err_;
    std::string out_text_;
};

inline DemoProcess::DemoProcess(const std::vector<std::string>& args,
                                const std::function<bool()>& in_child, bool traced) {
    int out[2], err[2], report[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(report, O_CLOEXEC)) return;
    std::vector<std::string> all{DRAPEN_DEMO_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
        // A broken pipe must be survived by the demo itself, not by luck
        // of what this process inherited.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Report in the child goes through the close-on-exec pipe: a byte
        // there means setup failed; its end of file means exec succeeded.
        if ((!in_child || in_child()) &&
            (!traced || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0))
            ::execv(argv[0], argv.data());
        (void)!::write(report[1], "x", 1);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(report[1]);
    out_.reset(out[0]);
    err_.reset(err[0]);
    char c;
    started_ = pid_ > 0 && ::read(report[0], &c, 1) == 0;
    ::close(report[0]);
    if (started_ && traced) {
        auto st = wait_status(deadline_in());  // the stop at exec
        started_ = st && WIFSTOPPED(*st) &&
                   ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
                            PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    }
}

inline DemoProcess::~DemoProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

inline std::optional<int> DemoProcess::wait_status(Clock::time_point deadline) {
    for (;;) {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            if (WIFEXITED(st) || WIFSIGNALED(st)) {
                reaped_ = true;
                status_ = st;
            }
            return st;
        }
        if (r < 0 || Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(200us);
    }
}

inline std::string DemoProcess::stdout_lines(int n, Clock::time_point deadline) {
    char buf[256];
    while (std::count(out_text_.begin(), out_text_.end(), '\n') < n &&
           wait_readable(out_.get(), deadline)) {
        ssize_t r = ::read(out_.get(), buf, sizeof buf);
        if (r <= 0) break;
        out_text_.append(buf, static_cast<size_t>(r));
    }
    return out_text_;
}

inline bool DemoProcess::stop_at_syscall(long nr, Clock::time_point deadline) {
    int pass_on = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pass_on) != 0) return false;
        auto st = wait_status(deadline);
        if (!st || !WIFSTOPPED(*st)) return false;
        pass_on = 0;
        if (WSTOPSIG(*st) != (SIGTRAP | 0x80)) {
            pass_on = WSTOPSIG(*st);  // a signal for the demo, not a system call
            continue;
        }
        __ptrace_syscall_info info{};
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == static_cast<uint64_t>(nr))
            return true;
    }
}

inline void DemoProcess::drain(int fd, std::string& into) {
    char buf[256];
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) into.append(buf, static_cast<size_t>(r));
}

inline Outcome DemoProcess::finish(Clock::time_point deadline) {
    Outcome o;
    if (pid_ <= 0) return o;
    while (!reaped_ && wait_status(deadline)) {
    }
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        reaped_ = true;
        ADD_FAILURE() << "drapen-demo did not exit in time";
    } else {
        o.exited = true;
    }
    // The demo is gone, so both pipes end.
    drain(out_.get(), out_text_);
    drain(err_.get(), o.err);
    o.out = out_text_;
    o.status = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    return o;
}

}  // namespace drapen::demotest
