// The readiness message; see notify.hpp. The protocol is one datagram of
// "KEY=value" lines to the socket named by the variable: a path, or with a
// leading '@' an abstract name.
#include "notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "log.hpp"

namespace drapen {

void notify_ready() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || len < 2 || len >= sizeof addr.sun_path) {
        log_line("NOTIFY_SOCKET is no socket address; readiness not sent\n");
        ::unsetenv("NOTIFY_SOCKET");
        return;
    }
    std::memcpy(addr.sun_path, name, len);
    if (name[0] == '@') addr.sun_path[0] = '\0';
    auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    ::unsetenv("NOTIFY_SOCKET");  // name points into the environment: used above, dropped now

    static constexpr char READY[] = "READY=1";
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool sent = fd >= 0 && ::sendto(fd, READY, sizeof READY - 1, MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&addr), addr_len) >= 0;
    int err = errno;
    if (fd >= 0) ::close(fd);
    if (!sent) log_line("readiness not sent to the service manager: %s\n", std::strerror(err));
}

}  // namespace drapen
