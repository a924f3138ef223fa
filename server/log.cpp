// Log lines; see log.hpp.
//
// How standard output is written without waiting depends on what it is. A
// regular file takes every write at once. A socket is sent to with
// MSG_DONTWAIT. Anything else (a pipe, a FIFO, a terminal) is polled for
// room before each write: a pipe with room takes PIPE_BUF bytes without
// waiting, a terminal with room one line. The descriptor itself is never
// made non-blocking, as the shell shares it.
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

enum class Output { plain, socket, polled };

struct Log {
    int fd = STDOUT_FILENO;
    Output how = Output::plain;
    size_t chunk = PIPE_BUF;  // polled: the most one write may carry
    std::array<char, LOG_BUFFER_LEN> waiting;
    size_t len = 0;
    unsigned dropped = 0;  // lines lost since the last that was kept
    bool broken = false;   // the output failed for good: nothing more is written
};

Log out;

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
    if (out.how == Output::polled) {
        pollfd room{out.fd, POLLOUT, 0};
        if (::poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT)) return 0;
        n = whole_lines(p, n, out.chunk);
    }
    for (;;) {
        ssize_t w = out.how == Output::socket ? ::send(out.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL)
                                              : ::write(out.fd, p, n);
        if (w >= 0) return w;
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
}

}  // namespace

void open_log() {
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return;
    if (S_ISSOCK(st.st_mode)) {
        out.how = Output::socket;
        return;
    }
    out.how = Output::polled;
    if (S_ISCHR(st.st_mode)) out.chunk = 1;  // a terminal: a line at a time
}

void log_line(const char* fmt, ...) {
    if (out.broken) return;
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
    if (out.dropped > 0 || out.len + n > out.waiting.size()) {
        ++out.dropped;
        flush_log();
        return;
    }
    std::memcpy(out.waiting.data() + out.len, line, n);
    out.len += n;
    flush_log();
}

int log_waiting_fd() { return out.len > 0 && !out.broken ? out.fd : -1; }

void flush_log() {
    for (;;) {
        if (out.len == 0 && out.dropped > 0) {
            int n = std::snprintf(out.waiting.data(), out.waiting.size(), "drapen: %u log lines dropped\n",
                                  out.dropped);
            out.len = static_cast<size_t>(n);
            out.dropped = 0;
        }
        if (out.len == 0 || out.broken) return;
        ssize_t w = write_now(out.waiting.data(), out.len);
        if (w < 0) {
            out.broken = true;  // a reader that has gone, a full disk: what waits is lost
            out.len = 0;
            return;
        }
        if (w == 0) return;
        auto taken = static_cast<size_t>(w);
        std::memmove(out.waiting.data(), out.waiting.data() + taken, out.len - taken);
        out.len -= taken;
    }
}

void finish_log() {
    for (int waited = 0; log_waiting_fd() >= 0 && waited < FINISH_WAIT_MS; waited += 10) {
        pollfd room{out.fd, POLLOUT, 0};
        ::poll(&room, 1, 10);
        flush_log();
    }
}

}  // namespace drapen
