// Descriptors in tests; see fd.hpp.
#include "fd.hpp"

#include <fstream>
#include <iterator>

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace drapen::testkit {

void Fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Pipe make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    return {Fd(ends[0]), Fd(ends[1])};
}

Timeout left_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
    // poll takes a negative time-out as no limit, so a passed deadline must come out as 0, which
    // looks once and returns.
    return left.count() > 0 ? left : Timeout{0};
}

bool wait_readable(int fd, Timeout timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Worked out afresh after each interrupting signal: of 5000 ms, a signal at 2000 leaves a
        // wait of 3000.
        int n = ::poll(&p, 1, static_cast<int>(left_until(deadline).count()));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

int count_fds(pid_t pid, const std::string& target) {
    std::error_code ec;
    std::filesystem::directory_iterator dir("/proc/" + std::to_string(pid) + "/fd", ec);
    if (ec) return -1;
    int n = 0;
    for (const auto& entry : dir) {
        if (target.empty()) {
            ++n;
            continue;
        }
        auto link = std::filesystem::read_symlink(entry.path(), ec).string();
        // A descriptor closed since the listing fails read_symlink and is passed over. The slash
        // makes the last name match whole: "null" finds /dev/null, not /tmp/notnull.
        if (!ec && link.ends_with("/" + target)) ++n;
    }
    return n;
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');  // the name in parentheses may hold anything
    // In "7 (a) b) S 1" the letter stands two past the last parenthesis. A vanished process leaves
    // the text empty, hence '\0'.
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
}

}  // namespace drapen::testkit
