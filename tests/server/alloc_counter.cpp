// Heap counter: preloaded into a program that promises to allocate nothing
// once it serves, it counts every call of the C allocator made after the
// program's first successful listen() and, when the program calls exit(),
// writes the counts to the file named by DRAPEN_ALLOC_REPORT:
//
//   listening yes        (or "no": listen() never succeeded)
//   malloc 0
//   calloc 0
//   realloc 0
//   aligned 0            (memalign, aligned_alloc, posix_memalign, valloc, pvalloc)
//   free 0               (of a non-null pointer)
//
// operator new and delete of the C++ library reach malloc and free, so they
// are counted there. For the server, the listen() call is the start of
// serving: after it come only the input devices, the listening line, the
// first frame and the loop. A program ended by a signal writes no report.
//
// The allocator calls go straight to the C library's own entry points, not
// through dlsym, which may itself allocate before it can answer.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "next.hpp"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace drapen::vdisplay {
namespace {

enum Kind { MALLOC, CALLOC, REALLOC, ALIGNED, FREE, KINDS };
constexpr const char* NAMES[KINDS] = {"malloc", "calloc", "realloc", "aligned", "free"};

std::atomic<bool> counting{false};
std::atomic<bool> listened{false};
std::array<std::atomic<uint64_t>, KINDS> counts{};

void note(Kind kind) {
    if (counting.load(std::memory_order_relaxed)) counts[kind].fetch_add(1, std::memory_order_relaxed);
}

void write_report() {
    counting = false;
    const char* path = std::getenv("DRAPEN_ALLOC_REPORT");
    if (!path || !*path) return;
    char text[256];
    int n = std::snprintf(text, sizeof text, "listening %s\n", listened ? "yes" : "no");
    for (int k = 0; k < KINDS; ++k)
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%s %llu\n", NAMES[k],
                           static_cast<unsigned long long>(counts[k].load()));
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t written = ::write(fd, text, static_cast<size_t>(n));
    (void)written;  // a short report fails the test that reads it
    ::close(fd);
}

void* aligned(size_t alignment, size_t size) {
    note(ALIGNED);
    return __libc_memalign(alignment, size);
}

}  // namespace
}  // namespace drapen::vdisplay

using namespace drapen::vdisplay;

extern "C" {

void* malloc(size_t size) {
    note(MALLOC);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    note(CALLOC);
    return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
    note(REALLOC);
    return __libc_realloc(ptr, size);
}

void* reallocarray(void* ptr, size_t count, size_t size) {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, bytes);
}

void free(void* ptr) {
    if (ptr) note(FREE);
    __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size) { return aligned(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return aligned(alignment, size); }
void* valloc(size_t size) { return aligned(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size); }

void* pvalloc(size_t size) {
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return aligned(page, (size + page - 1) / page * page);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = aligned(alignment, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

int listen(int fd, int backlog) noexcept {
    static const auto real = next_symbol<int (*)(int, int)>("listen");
    int result = real(fd, backlog);
    if (result == 0 && !listened.exchange(true)) counting = true;
    return result;
}

[[noreturn]] void exit(int status) noexcept {
    static const auto real = next_symbol<void (*)(int)>("exit");
    write_report();
    real(status);
    __builtin_unreachable();
}

}  // extern "C"
