// Log lines; see log.hpp.
//
// How standard output is written without waiting depends on what it is. A
// regular file takes every write at once, or fails while its file system
// is full; the lines then wait and are tried again with the next line. A
// socket is sent to with MSG_DONTWAIT. Anything else (a pipe, a FIFO, a
// terminal) gets a second open file of its own, made non-blocking, so that
// every write returns at once with what the output took: the descriptor
// itself is never made non-blocking, as the shell shares it, and poll
// cannot say whether a whole line fits (a terminal reports room for one
// byte). A pipe that cannot be opened again is polled for room and written
// PIPE_BUF bytes at most, which a pipe with room takes whole; a terminal
// that cannot be opened again gets no lines at all, as each could hold the
// loop.
#include "log.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drapen {
namespace {

constexpr size_t LOG_BUFFER_LEN = 16384;  // lines waiting for the output
constexpr size_t LOG_LINE_LEN = 512;      // longer lines are cut, their newline kept
constexpr int FINISH_WAIT_MS = 500;

enum class Output {
    plain,   // a regular file: never polled
    socket,  // sent to with MSG_DONTWAIT
    own,     // a non-blocking open file of its own
    polled,  // a pipe that could not be opened again: PIPE_BUF bytes when poll reports room
    none,    // nothing can be written without waiting: every line is dropped
};

struct Log {
    int fd = STDOUT_FILENO;
    Output how = Output::plain;
    std::array<char, LOG_BUFFER_LEN> waiting;
    size_t len = 0;
    unsigned dropped = 0;  // lines lost since the last that was kept
    bool broken = false;   // the output failed for good: nothing more is written
};

// Errors after which the same write may succeed later: no room now, or a
// file system that is full until someone frees space.
bool passing(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOSPC || error == EDQUOT; }

// Standard output as the log writes to it, and the lines that wait for it.
Log output;

// How much of the n waiting bytes to write at once: the whole lines within
// the first `most`, or the first line when not even that one fits. What
// waits always ends with a newline.
size_t whole_lines(const char* p, size_t n, size_t most) {
    for (size_t i = std::min(n, most); i > 0; --i)
        if (p[i - 1] == '\n') return i;
    const void* end = std::memchr(p, '\n', n);
    return end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - p) + 1 : n;
}

// Bytes the output took now; 0 when it has no room; -1 when it failed.
ssize_t write_now(const char* p, size_t n) {
    if (output.how == Output::polled) {
        pollfd room{output.fd, POLLOUT, 0};
        if (::poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT)) return 0;
        n = whole_lines(p, n, PIPE_BUF);
    }
    for (;;) {
        ssize_t w = output.how == Output::socket ? ::send(output.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                                 : ::write(output.fd, p, n);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        return passing(errno) ? 0 : -1;
    }
}

// The same pipe, FIFO or terminal as `st`, opened anew for writing without
// waiting; -1 when it cannot be. A terminal that is not the server's own
// to open by name may still be its controlling terminal.
int open_own(const struct stat& st) {
    const char* const paths[] = {"/proc/self/fd/1", S_ISCHR(st.st_mode) ? "/dev/tty" : nullptr};
    for (const char* path : paths) {
        if (path == nullptr) break;
        int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat got {};
        bool same = ::fstat(fd, &got) == 0 && (got.st_mode & S_IFMT) == (st.st_mode & S_IFMT) &&
                    (S_ISCHR(st.st_mode) ? got.st_rdev == st.st_rdev
                                         : got.st_dev == st.st_dev && got.st_ino == st.st_ino);
        if (same) return fd;
        ::close(fd);
    }
    return -1;
}

}  // namespace

void open_log() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        output.how = Output::socket;
        return;
    }
    if (int fd = open_own(st); fd >= 0) {
        output.fd = fd;
        output.how = Output::own;
    } else if (S_ISFIFO(st.st_mode)) {
        output.how = Output::polled;
    } else {
        output.how = Output::none;
        std::fputs("drapen: standard output cannot be written without waiting; no log lines are written\n", stderr);
    }
}

void log_line(const char* fmt, ...) {
    if (output.broken) return;
    if (output.how == Output::none) {
        ++output.dropped;
        return;
    }
    char line[LOG_LINE_LEN];
    int prefix = std::snprintf(line, sizeof line, "drapen: ");
    va_list args;
    va_start(args, fmt);
    int text = std::vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix), fmt, args);
    va_end(args);
    size_t n = std::min(static_cast<size_t>(prefix + std::max(text, 0)), sizeof line - 1);
    if (n == sizeof line - 1) line[n - 1] = '\n';
    // Once a line is dropped, all are until the output has taken what came
    // before: the count then stands exactly where the lines are missing.
    if (output.dropped > 0 || output.len + n > output.waiting.size()) {
        ++output.dropped;
        flush_log();
        return;
    }
    std::memcpy(output.waiting.data() + output.len, line, n);
    output.len += n;
    flush_log();
}

// A regular file is always ready for poll, also while its file system is
// full: its lines are tried again with the next line instead.
int log_waiting_fd() { return output.len > 0 && !output.broken && output.how != Output::plain ? output.fd : -1; }

void flush_log() {
    for (;;) {
        if (output.len == 0 && output.dropped > 0) {
            int n = std::snprintf(output.waiting.data(), output.waiting.size(), "drapen: %u log lines dropped\n",
                                  output.dropped);
            output.len = static_cast<size_t>(n);
            output.dropped = 0;
        }
        if (output.len == 0 || output.broken) return;
        ssize_t w = write_now(output.waiting.data(), output.len);
        if (w < 0) {
            output.broken = true;  // a reader that has gone, a hung-up terminal: what waits is lost
            output.len = 0;
            return;
        }
        if (w == 0) return;
        auto taken = static_cast<size_t>(w);
        std::memmove(output.waiting.data(), output.waiting.data() + taken, output.len - taken);
        output.len -= taken;
    }
}

void finish_log() {
    flush_log();  // a regular file is not polled
    for (int waited = 0; log_waiting_fd() >= 0 && waited < FINISH_WAIT_MS; waited += 10) {
        pollfd room{output.fd, POLLOUT, 0};
        ::poll(&room, 1, 10);
        flush_log();
    }
}

}  // namespace drapen
