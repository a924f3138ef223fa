// What the demo does when the socket path belongs to something other than a
// server (anyone may listen on it while no server runs): a stand-in here
// answers the create with a segment of its choice, and the demo draws only
// into one that the stand-in itself made and that holds the geometry named.
#include <gtest/gtest.h>

#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "client.hpp"
#include "fd.hpp"
#include "server.hpp"

namespace drapen::testkit {
namespace {

// A segment that is removed at the end of the test.
struct OwnedSegment {
    int id = -1;
    ~OwnedSegment() {
        if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    }
};

// A segment made by another process than this one.
int segment_of_another_process(size_t size) {
    Pipe report = make_pipe();
    pid_t child = ::fork();
    if (child == 0) {
        int id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        (void)!::write(report.write.get(), &id, sizeof id);
        ::_exit(0);
    }
    int id = -1;
    if (::read(report.read.get(), &id, sizeof id) != sizeof id) id = -1;
    ::waitpid(child, nullptr, 0);
    return id;
}

struct Case {
    const char* name;
    bool others;  // the segment is another process's
    size_t size;  // of the segment
    uint32_t width, height, stride;  // in the reply
    int status;
    const char* line;  // the failure line, %d for the segment id
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StandIn : public ::testing::TestWithParam<Case> {};

// The stand-in listens on the path, greets the demo and answers its create.
TEST_P(StandIn, DemoDrawsOnlyIntoTheServersOwnSegment) {
    const Case& c = GetParam();
    OwnedSegment seg;
    seg.id = c.others ? segment_of_another_process(c.size) : ::shmget(IPC_PRIVATE, c.size, IPC_CREAT | 0600);
    ASSERT_GE(seg.id, 0);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr = socket_address();
    ::unlink(SOCKET_PATH);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);

    Process demo(DRAPEN_DEMO_PATH, {"--size", "16", "16", "--wait", "0"}, {});
    ASSERT_TRUE(wait_readable(listener.get(), DEFAULT_TIMEOUT));
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(conn);
    MsgHello hello{};
    ASSERT_TRUE(read_full(conn.get(), &hello, sizeof hello));
    hello.hdr.op = MSG_HELLO_ACK;
    ASSERT_TRUE(write_all(conn.get(), &hello, sizeof hello));
    MsgCreateSurface create{};
    ASSERT_TRUE(read_full(conn.get(), &create, sizeof create));
    MsgSurfaceCreated reply{{MSG_SURFACE_CREATED, sizeof reply, create.hdr.seq, 1},
                            HANDLE_KIND_SHM, seg.id, c.width, c.height, c.stride, c.width * 4 * c.height};
    ASSERT_TRUE(write_all(conn.get(), &reply, sizeof reply));

    EXPECT_EQ(demo.wait_exit(), c.status) << demo.err();
    char line[200] = {};
    std::snprintf(line, sizeof line, c.line, seg.id);
    EXPECT_EQ(demo.err(), line);
}

INSTANTIATE_TEST_SUITE_P(
    Segments, StandIn,
    ::testing::Values(
        Case{"its_own_and_large_enough", false, 16 * 16 * 4, 16, 16, 64, 0, ""},
        // The last row needs only its pixels, not a whole stride.
        Case{"padded_stride_last_row_short", false, 64 * 3 + 16 * 4, 16, 4, 64, 0, ""},
        Case{"too_small", false, 4096, 1024, 768, 4096, 1,
             "drapen-demo: segment %d holds 4096 bytes, too few for 1024x768 at stride 4096\n"},
        Case{"one_byte_short", false, 64 * 3 + 16 * 4 - 1, 16, 4, 64, 1,
             "drapen-demo: segment %d holds 255 bytes, too few for 16x4 at stride 64\n"},
        Case{"another_process_made_it", true, 16 * 16 * 4, 16, 16, 64, 1,
             "drapen-demo: segment %d was not made by the server\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
