// Faults from outside: the server killed while clients own surfaces, the
// demo killed at every system call of its run, a user other than the
// server's, shared memory running out, and a client whose closing error
// has to wait behind queued events. Each test looks at what is left behind:
// segments, descriptors, log lines, pixels and what the next run can do.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"
#include "figures.hpp"
#include "private_tmp.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t SHM_DEST_FLAG = 01000;  // marked for removal

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string read_file(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A kernel setting changed for one test and put back after it, so the next
// test in the same namespace finds the machine's.
class Setting {
public:
    explicit Setting(const char* path) : path_(path), old_(read_file(path)) {}
    ~Setting() {
        if (changed_) write_file(path_, old_);
    }
    bool set(const std::string& value) { return changed_ = !old_.empty() && write_file(path_, value); }

private:
    const char* path_;
    std::string old_;
    bool changed_ = false;
};

// A demo run that stops at each entry to and exit from a system call, from
// the entry of its first socket() on (stop 0). The sanitizers' leak check
// cannot run under a tracer, so it is off for these runs.
class TracedDemo {
public:
    explicit TracedDemo(const std::vector<std::string>& args)
        : demo_(DRAPEN_DEMO_PATH, args, {"ASAN_OPTIONS=detect_leaks=0"}, {.traced = true}) {}
    [[nodiscard]] bool traced() const { return demo_.started(); }

    // Runs on to stop n. False when the demo ended before it.
    bool run_to(int n) {
        if (at_ < 0) {
            if (!demo_.stop_at_syscall(SYS_socket)) return false;
            at_ = 0;
        }
        while (at_ < n) {
            if (!demo_.next_syscall_stop()) return false;
            ++at_;
        }
        return at_ == n;
    }

    void kill() {
        demo_.kill(SIGKILL);
        demo_.wait_exit();
    }

private:
    Process demo_;
    int at_ = -1;  // the stop it is at; -1 before socket()
};

// Whatever step the demo is killed at, the server drops it and keeps
// nothing of it: no slot, no surface on the screen, no segment, no
// descriptor.
TEST(Faults, DemoKilledAtEveryStepLeavesNothingInTheServer) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client watcher = greeted_client();
    const int fds = count_fds(server.pid());
    const std::vector<std::string> args{"--at", "20", "30", "--size", "40", "30", "--wait", "1"};
    int steps = 0;
    {
        TracedDemo whole(args);
        if (!whole.traced()) GTEST_SKIP() << "ptrace is not available here";
        while (whole.run_to(steps)) ++steps;
    }
    ASSERT_GT(steps, 10) << "the demo's run was not followed";
    ASSERT_TRUE(server.wait_output("drapen: surface 1 40x30 at 20,30"));  // the whole run reached the server
    for (int n = 0; n < steps; ++n) {
        SCOPED_TRACE("killed at stop " + std::to_string(n) + " of " + std::to_string(steps));
        TracedDemo demo(args);
        ASSERT_TRUE(demo.run_to(n));
        demo.kill();
        // The accept, then the end of stream, each take a pass; a motion of
        // nothing makes a later pass repaint. That pass may also answer the
        // first sync after it, before its repaint: the second comes after.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(watcher.sync());
        ASSERT_TRUE(server.rel(0, REL_X, 0));
        ASSERT_TRUE(watcher.sync() && watcher.sync());
        // The log reaches this process through a pipe, a moment later.
        EXPECT_TRUE(eventually([&] { return count_of(server.out(), "connected\n") == count_of(server.out(), "gone\n") + 1; }))
            << server.out();
        EXPECT_TRUE(shm_segments(server.pid()).empty());
        EXPECT_EQ(count_fds(server.pid()), fds);
        EXPECT_TRUE(shows(server.pixels(), Picture(320, 240).pointer(160, 120)));
        if (HasFailure()) break;
    }
    record_figure("faults_demo_stops", static_cast<uint64_t>(steps));
}

// However the server ends, the segments it made were marked for removal
// from the start: each lasts only as long as some client still has it
// attached, and the next server starts on the socket path the last one
// left and serves.
struct ServerEndCase {
    const char* name;
    int signal;
    bool attached;  // the raw client keeps its two segments attached
    bool demos;     // two demo runs own a surface each
};

void PrintTo(const ServerEndCase& c, std::ostream* os) { *os << c.name; }

class ServerEnd : public ::testing::TestWithParam<ServerEndCase> {};

TEST_P(ServerEnd, NoSegmentOutlivesItsProcesses) {
    const ServerEndCase& e = GetParam();
    std::optional<Server> server(std::in_place);
    ASSERT_TRUE(server->wait_listening());
    const pid_t maker = server->pid();
    std::vector<std::unique_ptr<Process>> demos;
    for (const char* x : {"0", "50"}) {
        if (!e.demos) break;
        demos.push_back(std::make_unique<Process>(
            DRAPEN_DEMO_PATH, std::vector<std::string>{"--at", x, "0", "--size", "30", "20", "--wait", "60"},
            std::vector<std::string>{}));
        ASSERT_TRUE(demos.back()->wait_output("drapen-demo: committed"));
    }
    Client raw = greeted_client();
    std::vector<SharedSurface> attached;
    for (uint32_t seq : {2u, 3u}) {
        auto made = create(raw, 16, 16, static_cast<int32_t>(seq) * 40, 100, seq);
        if (!e.attached) continue;
        auto shm = SharedSurface::attach(made);
        ASSERT_TRUE(shm);
        attached.push_back(std::move(*shm));
    }
    auto segments = shm_segments(maker);
    ASSERT_EQ(segments.size(), e.demos ? 4u : 2u);
    for (const ShmSegment& s : segments) EXPECT_TRUE(s.perms & SHM_DEST_FLAG) << "segment " << s.shmid;

    server->kill(e.signal);
    ASSERT_EQ(server->wait_exit(), -e.signal);
    server.reset();
    EXPECT_EQ(shm_segments(maker).size(), (e.attached ? 2u : 0u) + (e.demos ? 2u : 0u)) << "the clients still hold them";
    for (auto& demo : demos) {
        demo->kill(SIGKILL);
        demo->wait_exit();
    }
    raw.close();
    attached.clear();
    EXPECT_TRUE(shm_segments(maker).empty());
    if (e.signal == SIGKILL) {
        EXPECT_EQ(::access(SOCKET_PATH, F_OK), 0) << "left for the next start-up to remove";
    }

    Server next;
    ASSERT_TRUE(next.wait_listening());
    if (e.demos) {  // a whole demo run
        Process demo(DRAPEN_DEMO_PATH, {"--at", "10", "10", "--size", "20", "20", "--wait", "1", "--colour", "0x123456"},
                     {});
        ASSERT_TRUE(demo.wait_output("drapen-demo: committed"));
        Client c = greeted_client();  // after the demo's commit has been shown
        EXPECT_EQ(next.pixel(20, 20), 0x123456u);
        EXPECT_EQ(next.pixel(10, 10), 0xFFFFFFu);
        EXPECT_EQ(demo.wait_exit(), 0) << demo.err();
        return;
    }
    Client c = greeted_client();
    auto made = create(c, 8, 8, 10, 10);
    auto shm = SharedSurface::attach(made);
    ASSERT_TRUE(shm);
    shm->fill(0x123456);
    EXPECT_TRUE(commit(c, made.hdr.surface_id));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(next.pixel(12, 12), 0x123456u);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerEnd,
                         ::testing::Values(ServerEndCase{"killed_with_nothing_attached", SIGKILL, false, false},
                                           ServerEndCase{"ended_while_attached", SIGTERM, true, false},
                                           ServerEndCase{"killed_while_demos_and_a_client_hold_surfaces", SIGKILL,
                                                         true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The socket and the segments are the server's user's alone: another user
// can neither connect nor attach a segment, and the server never hears of it.
TEST(Faults, AnotherUserCannotConnectOrAttach) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client owner = greeted_client();
    auto made = create(owner, 8, 8, 0, 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int result[3] = {0, 0, 0};
        gid_t nogroup = 65534;
        if (::setgroups(1, &nogroup) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            result[0] = -1;
        } else {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr = socket_address();
            result[1] = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
            result[2] = ::shmat(made.shmid, nullptr, 0) != reinterpret_cast<void*>(-1) ? 0 : errno;
        }
        (void)!::write(report[1], result, sizeof result);
        ::_exit(0);
    }
    ::close(report[1]);
    int result[3] = {0, 0, 0};
    ASSERT_EQ(::read(report[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    if (result[0] == -1) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(result[1], EACCES) << "connect";
    EXPECT_EQ(result[2], EACCES) << "shmat";
    // The log comes through a pipe, a moment after the server wrote it, so
    // a client that connects after the attempt is the barrier: had the
    // server accepted the other user, that "connected" line would come
    // before this client's greeting.
    Client after = greeted_client();
    ASSERT_TRUE(server.wait_output("drapen: client 1 speaks v0\n")) << server.out();
    EXPECT_EQ(count_of(server.out(), "connected\n"), 2) << server.out();
}

// When the system has no segment left to give, the create is refused with
// the system's error number; the client stays, and nothing is left over.
TEST(Faults, SharedMemoryRunningOutRefusesTheCreateOnly) {
    // Only in this test's own IPC namespace: the limit must not reach the machine.
    Setting segments("/proc/sys/kernel/shmmni");
    if (!in_private_tmp() || !segments.set("2"))
        GTEST_SKIP() << "cannot limit the segments here";
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    auto first = create(c, 10, 10, 0, 0, 2);
    create(c, 10, 10, 20, 0, 3);
    ASSERT_TRUE(c.send_msg(make_create(4, 10, 10, 40, 0)));
    EXPECT_TRUE(next_is_error(c, 4, ENOSPC));
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(shm_segments(server.pid()).size(), 2u);
    EXPECT_EQ(server.pixel(45, 5), BACKGROUND);
    ASSERT_TRUE(c.send_msg(make_destroy(5, first.hdr.surface_id)));
    auto again = create(c, 10, 10, 40, 0, 6);
    EXPECT_EQ(again.hdr.surface_id, 3u);  // the refusal took no id
    ASSERT_TRUE(c.sync());
    EXPECT_EQ(server.pixel(45, 5), 0u);  // a fresh segment is black
}

// A client whose socket is full of events breaks the framing: its error
// waits in its queue behind the events and comes out whole before the close.
TEST(Faults, ClosingErrorWaitsBehindQueuedEvents) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client slow = greeted_client();
    auto s = create(slow, 10, 10, 0, 0);
    Client other = greeted_client();
    ASSERT_TRUE(flood_moves(server, other, 3000, 500));
    ASSERT_TRUE(slow.send_msg(MsgHeader{MSG_HELLO, MAX_MSG_LEN + 1, 77, 0}));
    ASSERT_TRUE(other.sync());
    EXPECT_EQ(count_of(server.out(), "gone"), 0) << "closed before its error was out";
    int events = 0;
    std::optional<MsgError> error;
    while (auto msg = slow.read_msg(Timeout{2000})) {
        ASSERT_FALSE(error) << "a message after the error";
        if (header_of(*msg).op == MSG_INPUT_EVENT) {
            ASSERT_EQ(msg->size(), sizeof(MsgInputEvent));
            ASSERT_EQ(header_of(*msg).surface_id, s.hdr.surface_id);
            ++events;
            continue;
        }
        error = decode<MsgError>(*msg);
        ASSERT_TRUE(error) << "op " << header_of(*msg).op;
    }
    EXPECT_GT(events, 100);
    ASSERT_TRUE(error) << "the closing error was lost";
    EXPECT_EQ(error->hdr.seq, 77u);
    EXPECT_EQ(error->error, static_cast<uint32_t>(EPROTO));
    EXPECT_TRUE(slow.wait_closed());
    EXPECT_TRUE(server.wait_output("drapen: client 0 gone\n"));
    EXPECT_TRUE(other.sync());
}

// A sanitizer's report on a started program's standard error fails the
// test, whatever the program's exit status.
TEST(SanitizerReports, FailTheTestThatStartedTheProgram) {
    EXPECT_NONFATAL_FAILURE(
        {
            Process p("/bin/sh", {"-c", "echo '==1==ERROR: AddressSanitizer: heap-use-after-free' >&2"}, {});
            p.wait_exit();
        },
        "reported a fault");
    EXPECT_NONFATAL_FAILURE(
        {
            Process p("/bin/sh", {"-c", "echo 'x.cpp:1:2: runtime error: signed integer overflow' >&2"}, {});
            p.wait_exit();
        },
        "reported a fault");
}

}  // namespace
}  // namespace drapen::testkit
