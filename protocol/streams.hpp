// The first thing both programs do: make sure standard input, output and
// error are open, and that a broken pipe on any output ends neither.
//
// A program started with a standard descriptor closed would hand that
// number to the next thing it opens: the framebuffer, the socket. Its log
// lines would then be written into the screen's top rows or onto the wire.
// Each closed one is opened on /dev/null instead, before anything else is.
//
// The broken-pipe signal is ignored: writing to output whose reader has
// gone (`drapen | tee log` after tee ended) then fails with EPIPE like any
// other failed write, instead of ending the program.
#pragma once

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace drapen {

// False when a closed standard descriptor could not be opened on /dev/null.
[[nodiscard]] inline bool secure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: fd itself, as every lower one is open.
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) return false;
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace drapen
