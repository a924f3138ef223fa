// Descriptors in tests: one owner that closes, a wait for input, what a
// process holds open, counted from /proc, and the one wait for a condition
// that nothing announces.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

namespace drapen::testkit {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout DEFAULT_TIMEOUT{5000};
// For reads that block without a time-out, as a plain client's do: the
// benchmarks time them.
inline constexpr Timeout FOREVER{-1};

// Owns one descriptor and closes it.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Both ends of a new close-on-exec pipe, or two empty ones.
struct Pipe {
    Fd read, write;
};
[[nodiscard]] Pipe make_pipe();

// True when fd has data or a hang-up within the time-out.
[[nodiscard]] bool wait_readable(int fd, Timeout timeout);

// Milliseconds left until `deadline`, never negative.
[[nodiscard]] Timeout left_until(std::chrono::steady_clock::time_point deadline);

// Asks `done` every `every` until it holds or `timeout` has passed, and
// says whether it held. It is asked once more at the deadline, so a slow
// last step still counts.
template <class Done>
bool eventually(Done done, Timeout timeout = DEFAULT_TIMEOUT, Timeout every = Timeout{2}) {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(every)) {
        bool past = std::chrono::steady_clock::now() >= deadline;
        if (done()) return true;
        if (past) return false;
    }
}

// How many descriptors the process holds; with `target`, only those whose
// link in /proc ends with "/target" (a device, a FIFO, a file). -1 when the
// process cannot be looked at.
[[nodiscard]] int count_fds(pid_t pid, const std::string& target = {});

// The state letter of /proc/PID/stat (R, S, T for stopped, Z for a zombie
// nobody has reaped yet, ...); 0 when there is no such process.
[[nodiscard]] char process_state(pid_t pid);

}  // namespace drapen::testkit
