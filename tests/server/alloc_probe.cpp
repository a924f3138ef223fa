// A program that breaks the promise the server keeps: it listens, then
// allocates in every way the heap counter must see, and exits. The
// allocation test runs it first to show that the counter counts.
#include <cstdio>
#include <cstdlib>
#include <new>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Stops the compiler from eliding an allocation whose result is unused.
void* volatile sink;

}  // namespace

int main() {
    sink = std::malloc(8);  // before listening: not counted
    std::free(sink);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/drapen-alloc-probe.sock");
    unlink(addr.sun_path);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) return 2;

    void* p = std::malloc(10);                // malloc 1
    sink = std::calloc(1, 10);                // calloc 1
    std::free(sink);                          // free 1
    sink = p = std::realloc(p, 100);          // realloc 1
    std::free(p);                             // free 2
    int* n = new int(5);                      // malloc 2
    sink = n;
    delete n;                                 // free 3
    if (posix_memalign(&p, 64, 64) != 0) return 3;  // aligned 1
    sink = p;
    std::free(p);                             // free 4
    sink = std::aligned_alloc(64, 64);        // aligned 2
    std::free(sink);                          // free 5
    unlink(addr.sun_path);
    std::exit(0);
}
