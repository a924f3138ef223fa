// Repaint notice: tells a viewer of the framebuffer file when to look again,
// so that it never has to poll the file.
//
// DRAPEN_VD_REPAINT_FD names an inherited descriptor, normally the write end
// of a pipe, that the layer sets non-blocking. Each time the program waits
// in poll() after a wait that reported something (or for the first time),
// one byte is written to it. A poll() with a time-out of zero is a check,
// not a wait, and counts for nothing. A program built as one loop of "wait, handle
// what came, repaint" calls poll() again only once its repaint is done, so
// each byte means: a pass that may have changed the screen has ended, and
// the screen is whole. Passes in which nothing arrived write nothing, so an
// idle program costs its viewer nothing. A full pipe drops the byte: one
// unread byte already says "look again".
//
// DRAPEN_VD_PASSES names a file of 8 bytes holding a count, in host order,
// that the layer maps and counts on around every poll() that waits, whatever
// it reports: once as the program goes to wait, before the notice (the
// screen is whole: the count is even), and once as the wait returns (the
// program may draw: odd). The file starts at 1. A viewer that reads an even
// count, copies the screen and reads the same count again (acquire order;
// the layer's stores are release) has a whole frame; else it copies again,
// soon, since a time-out may end a wait with no notice to follow. Like the
// notice, the count is for a program that waits in one thread. Unset, or a
// file that cannot be mapped, means no counter.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "next.hpp"

namespace drapen::vdisplay {
namespace {

// The descriptor to write to, or -1 when the variable is unset or names no
// open descriptor.
int repaint_fd() {
    const char* text = std::getenv("DRAPEN_VD_REPAINT_FD");
    if (!text || !*text) return -1;
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    if (*end != '\0' || fd < 0 || fd > 65535) return -1;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFL);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFL, flags | O_NONBLOCK) != 0) return -1;
    return static_cast<int>(fd);
}

// The pass counter, mapped, or null without one.
uint64_t* map_passes() {
    const char* path = std::getenv("DRAPEN_VD_PASSES");
    if (!path || !*path) return nullptr;
    int saved = errno;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    struct stat st {};
    void* map = MAP_FAILED;
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(uint64_t)))
        map = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (fd >= 0) ::close(fd);
    errno = saved;
    return map == MAP_FAILED ? nullptr : static_cast<uint64_t*>(map);
}

uint64_t* passes() {
    static uint64_t* const map = map_passes();
    return map;
}
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);

// Whether the program has handled something since it last went to wait.
std::atomic<bool> busy{true};

void before_wait() {
    // What the pass drew is in memory before the count says "whole".
    if (uint64_t* count = passes()) std::atomic_ref<uint64_t>(*count).fetch_add(1, std::memory_order_release);
    static const int fd = repaint_fd();
    if (fd < 0 || !busy.exchange(false, std::memory_order_relaxed)) return;
    int saved = errno;
    const char byte = 1;
    (void)!::write(fd, &byte, 1);
    errno = saved;
}

int after_wait(int result) {
    if (uint64_t* count = passes()) {
        std::atomic_ref<uint64_t>(*count).fetch_add(1, std::memory_order_relaxed);
        // Nothing the next pass draws lands before the count says "drawing".
        std::atomic_thread_fence(std::memory_order_release);
    }
    if (result != 0) busy.store(true, std::memory_order_relaxed);
    return result;
}

}  // namespace
}  // namespace drapen::vdisplay

using namespace drapen::vdisplay;

extern "C" {

int poll(pollfd* fds, nfds_t n, int timeout) {
    static const auto real = next_symbol<int (*)(pollfd*, nfds_t, int)>("poll");
    if (timeout == 0) return real(fds, n, timeout);
    before_wait();
    return after_wait(real(fds, n, timeout));
}

// The checked entry that fortified builds call.
int __poll_chk(pollfd* fds, nfds_t n, int timeout, size_t fds_len) {
    static const auto real = next_symbol<int (*)(pollfd*, nfds_t, int, size_t)>("__poll_chk");
    if (timeout == 0) return real(fds, n, timeout, fds_len);
    before_wait();
    return after_wait(real(fds, n, timeout, fds_len));
}

}  // extern "C"
