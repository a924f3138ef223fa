// Readiness for a service manager: the server says READY=1 on the socket
// named by $NOTIFY_SOCKET once a client can connect, for a path and for an
// abstract name; an address that is none, or a manager that is not there,
// costs one log line and the server serves all the same.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

struct ReadinessCase {
    const char* name;
    std::string address;  // $NOTIFY_SOCKET; a manager listens there unless `said` is set
    const char* said;     // the server's log line instead of the message
};

void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

// A manager's end: a datagram socket bound to the address.
Fd listen_at(const std::string& address) {
    Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    address.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (address[0] == '@') addr.sun_path[0] = '\0';
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return Fd{};
    return fd;
}

class Readiness : public ::testing::TestWithParam<ReadinessCase> {};

TEST_P(Readiness, SaidOnceClientsMayConnect) {
    const ReadinessCase& rc = GetParam();
    Fd manager = rc.said ? Fd{} : listen_at(rc.address);
    ASSERT_TRUE(rc.said || manager);
    ::setenv("NOTIFY_SOCKET", rc.address.c_str(), 1);
    Server server;
    ::unsetenv("NOTIFY_SOCKET");
    if (rc.said) {
        EXPECT_TRUE(server.wait_output(std::string("drapen: ") + rc.said + "\n"));
    } else {
        ASSERT_TRUE(wait_readable(manager.get(), DEFAULT_TIMEOUT));
        char buf[64];
        ssize_t n = ::recv(manager.get(), buf, sizeof buf, 0);
        // Ready means listening: a client that comes at once needs no second try.
        EXPECT_TRUE(Client::connect().has_value());
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "READY=1");
    }
    Client c = greeted_client();
    EXPECT_TRUE(c.sync());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Readiness,
    ::testing::Values(
        ReadinessCase{"path", "/tmp/notify.sock", nullptr},
        ReadinessCase{"abstract", "@drapen-notify-" + std::to_string(::getpid()), nullptr},
        ReadinessCase{"no_manager", "/tmp/nobody.sock",
                      "readiness not sent to the service manager: No such file or directory"},
        ReadinessCase{"not_an_address", "notify.sock",
                      "NOTIFY_SOCKET is no socket address; readiness not sent"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
