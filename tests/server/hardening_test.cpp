// What a hostile environment or client does to the real server: screens
// beyond the coordinates' range, a descriptor limit that makes accept fail,
// clients that send far ahead of reading, standard streams that are closed,
// broken or stalled, and a second server on the same path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

// The environment of `devices` with the geometry the framebuffer reports
// replaced: the layer answers with it whatever the file holds, so a screen
// too large to make as a file can still be reported.
std::vector<std::string> reporting(const VirtualDevices& devices, const std::string& geometry) {
    auto env = devices.environment();
    for (std::string& e : env)
        if (e.starts_with("DRAPEN_VD_GEOMETRY=")) e = "DRAPEN_VD_GEOMETRY=" + geometry;
    return env;
}

struct Geometry {
    const char* name;
    const char* reported;  // width,height,bpp,line length
    const char* line;
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

class TooLarge : public ::testing::TestWithParam<Geometry> {};

// Positions on the screen are signed 32-bit numbers: a side of 2^31 pixels
// or more is refused at start-up, before the socket is made.
TEST_P(TooLarge, RefusedAtStartUp) {
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {}, reporting(devices, GetParam().reported));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), GetParam().line);
    EXPECT_EQ(server.out().find("listening"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, TooLarge,
    ::testing::Values(Geometry{"height_2_31", "1,2147483648,32,4", "drapen: screen 1x2147483648 too large\n"},
                      Geometry{"height_max", "1,4294967295,32,4", "drapen: screen 1x4294967295 too large\n"},
                      Geometry{"width_2_31", "2147483648,1,32,0", "drapen: screen 2147483648x1 too large\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A client of a server whose standard output the test took over, so that
// "listening" cannot be waited for: the socket is tried until it answers.
std::optional<Client> connect_when_up(Process& server) {
    std::optional<Client> c;
    auto up_or_gone = [&] {
        if ((c = Client::connect()) && c->sync()) return true;
        c.reset();
        return server.wait_exit(Timeout{5}).has_value();
    };
    eventually(up_or_gone, DEFAULT_TIMEOUT, Timeout{0});
    return c;
}

// Started with `fd` as its standard output (-1: with it closed).
ProcessOptions output_to(int fd) {
    return {.in_child = [fd] { return fd < 0 ? ::close(1) == 0 : ::dup2(fd, 1) == 1; }};
}

std::string link_of(pid_t pid, int fd) {
    char target[256] = {};
    std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "(closed)";
}

// Output whose reader has gone: the next write fails with EPIPE, which must
// end neither program.
TEST(Streams, BrokenPipeEndsNeitherProgram) {
    Pipe broken = make_pipe();
    broken.read.reset();
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {"--frames", "3"}, devices.environment(), output_to(broken.write.get()));
    auto watcher = connect_when_up(server);
    ASSERT_TRUE(watcher) << "the server did not come up; status " << server.wait_exit(Timeout{0}).value_or(999);

    Process demo(DRAPEN_DEMO_PATH, {"--wait", "0"}, {}, output_to(broken.write.get()));
    EXPECT_EQ(demo.wait_exit(), 0) << demo.err();
    EXPECT_EQ(server.wait_exit(), 0) << "the demo's commit is the third frame";
}

// A program started with its standard descriptors closed finds them open on
// /dev/null, so the framebuffer and the socket never take their numbers.
TEST(Streams, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    ProcessOptions closed{.in_child = [] { return ::close(0) == 0 && ::close(1) == 0 && ::close(2) == 0; }};
    Server watched;  // for the demo
    ASSERT_TRUE(watched.wait_listening());
    Process demo(DRAPEN_DEMO_PATH, {"--wait", "5"}, {}, closed);
    ASSERT_TRUE(watched.wait_output("drapen: surface 1 "));
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(link_of(demo.pid(), fd), "/dev/null") << "demo descriptor " << fd;
    ASSERT_TRUE(demo.kill(SIGTERM));
    ASSERT_TRUE(watched.wait_output("drapen: client 0 gone\n"));
    EXPECT_EQ(count_of(watched.out(), "client 0 gone"), 1);
    EXPECT_EQ(count_of(watched.out(), "client 0"), 4) << "the demo's connection carried something else";
}

// With only standard output closed, the framebuffer would be descriptor 1
// and every log line would land in the screen's top rows.
TEST(Streams, ClosedOutputKeepsLinesOffTheScreen) {
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {}, devices.environment(), output_to(-1));
    auto c = connect_when_up(server);
    ASSERT_TRUE(c);
    EXPECT_EQ(link_of(server.pid(), 1), "/dev/null");
    ASSERT_TRUE(c->sync());
    for (uint32_t x = 0; x < 64; ++x) ASSERT_EQ(devices.pixel(x, 0), BACKGROUND) << "pixel " << x << ",0";
}

// An output the test holds both ends of: the server writes into `write`,
// the test reads `read` only once it likes.
struct Output {
    Fd read, write;
};

Output pipe_output() {
    Pipe p = make_pipe();
    return {std::move(p.read), std::move(p.write)};
}

// A pseudo-terminal, as over ssh: the reader is the master side, and it
// takes far less than a pipe before its writer would wait.
Output terminal_output() {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return {};
    Fd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    return {std::move(master), std::move(slave)};
}

struct StalledCase {
    const char* name;
    Output (*make)();
};

void PrintTo(const StalledCase& c, std::ostream* os) { *os << c.name; }

class StalledOutput : public ::testing::TestWithParam<StalledCase> {};

// Output that nobody reads: the server goes on serving while lines wait in
// its buffer, drops what does not fit, and once the output is read says
// how many it dropped. What arrives is whole lines, every one accounted for.
TEST_P(StalledOutput, NeverHoldsTheLoop) {
    constexpr int CYCLES = 1500;  // about 100 KiB of lines: more than the output and the buffer hold
    Output out = GetParam().make();
    ASSERT_TRUE(out.read && out.write);
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {}, devices.environment(), output_to(out.write.get()));
    out.write.reset();
    auto watcher = connect_when_up(server);
    ASSERT_TRUE(watcher);
    for (int i = 0; i < CYCLES; ++i) {
        auto c = Client::connect();
        ASSERT_TRUE(c && c->sync()) << "cycle " << i << ": the server stopped serving";
    }
    ASSERT_TRUE(watcher->sync());
    // What the last cycles and the sync print is all the server prints; a
    // line of the pass that answered the sync may still come after the count.
    const int lines = 2 + 2 + 3 * CYCLES + 1;  // geometry, listening, the watcher's two, the cycles, its sync

    ASSERT_EQ(::fcntl(out.read.get(), F_SETFL, O_NONBLOCK), 0);
    const std::regex known(
        "drapen: (320x240, 32 bpp, stride 1280|listening on /tmp/drapen.sock|client [0-9]+ (connected|speaks v0|gone))");
    const std::regex drop_line("drapen: ([0-9]+) log lines dropped");
    std::string text;
    int printed = 0, dropped = -1;  // lines read besides the count; the count
    size_t at = 0;
    for (auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
         (dropped < 0 || printed + dropped < lines) && std::chrono::steady_clock::now() < deadline;) {
        char buf[65536];
        ssize_t n = ::read(out.read.get(), buf, sizeof buf);
        if (n <= 0) {
            (void)wait_readable(out.read.get(), Timeout{100});
            continue;
        }
        for (char ch : std::string_view(buf, static_cast<size_t>(n)))
            if (ch != '\r') text += ch;  // a terminal ends its lines with a carriage return too
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            std::smatch count;
            if (std::regex_match(line, count, drop_line)) {
                ASSERT_LT(dropped, 0) << "a second count";
                dropped = std::stoi(count[1]);
                continue;
            }
            ASSERT_TRUE(std::regex_match(line, known)) << "line " << printed << ": " << line;
            ++printed;
        }
    }
    ASSERT_GT(dropped, 0) << "no line saying how many were dropped; " << printed << " lines read";
    EXPECT_EQ(printed + dropped, lines);
    EXPECT_EQ(at, text.size()) << "a torn line at the end";
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledOutput,
                         ::testing::Values(StalledCase{"pipe", pipe_output}, StalledCase{"terminal", terminal_output}),
                         [](const auto& info) { return std::string(info.param.name); });

// A log file on a file system that fills up: the lines that find no room
// wait, and once space is freed the log goes on with them.
TEST(Streams, FullFileSystemLogResumesOnceSpaceIsFreed) {
    char dir[] = "/tmp/drapen-full-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0) {
        ::rmdir(dir);
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    const std::string log_path = std::string(dir) + "/log", filler_path = std::string(dir) + "/filler";
    // The log starts on a page of its own, so that its first line needs a
    // block the full file system does not have.
    Fd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(log);
    std::vector<char> block(4096, '#');
    block.back() = '\n';
    ASSERT_EQ(::write(log.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    {
        Fd filler(::open(filler_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        while (::write(filler.get(), block.data(), block.size()) > 0) {}
        ASSERT_EQ(errno, ENOSPC);
    }
    VirtualDevices devices(Screen{}, true, false, false);
    Process server(drapen_binary(), {}, devices.environment(), output_to(log.get()));
    auto watcher = connect_when_up(server);
    ASSERT_TRUE(watcher);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Client::connect()->sync()) << "while the file system is full";
    ASSERT_EQ(::unlink(filler_path.c_str()), 0);
    auto late = Client::connect();
    ASSERT_TRUE(late && late->sync());
    ASSERT_TRUE(watcher->sync());
    watcher->close();  // its "gone" line is the last
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
         text.find("client 0 gone") == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
        std::ifstream in(log_path);
        text.assign(std::istreambuf_iterator<char>(in), {});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(server.kill(SIGTERM));
    (void)server.wait_exit();
    ::umount2(dir, MNT_DETACH);
    ::rmdir(dir);
    EXPECT_NE(text.find("drapen: client 0 gone\n"), std::string::npos) << "the log did not resume:\n" << text;
    EXPECT_EQ(count_of(text, " connected\n"), 5) << "lines of the full file system lost:\n" << text;
}

// A client may send many requests before it reads a reply. While its queue
// could not take another reply the server reads nothing more from it: every
// request is answered, in order, the client is never dropped for it, and
// the others are served meanwhile.
TEST(Pipelining, EveryRequestSentAheadIsAnswered) {
    constexpr int COMMITS = 2000;  // 32 KiB of replies: four times the queue
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client ahead = greeted_client();
    auto created = create(ahead, 8, 8, 0, 0);
    std::vector<uint8_t> burst;
    for (int i = 0; i < COMMITS; ++i) {
        MsgCommit commit = make_commit(static_cast<uint32_t>(i), created.hdr.surface_id);
        auto* p = reinterpret_cast<const uint8_t*>(&commit);
        burst.insert(burst.end(), p, p + sizeof commit);
    }
    ASSERT_TRUE(ahead.send(burst));

    Client other = greeted_client();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(other.sync()) << "the other client waits on the one sending ahead";

    for (int i = 0; i < COMMITS; ++i) {
        auto msg = ahead.read_msg();
        ASSERT_TRUE(msg) << "reply " << i << " of " << COMMITS << " missing";
        auto done = decode<MsgHeader>(*msg);
        ASSERT_TRUE(done && done->op == MSG_COMMIT_DONE && done->surface_id == created.hdr.surface_id)
            << "reply " << i << ": op " << header_of(*msg).op;
    }
    EXPECT_TRUE(ahead.sync());
    EXPECT_EQ(count_of(server.out(), "gone"), 0);
}

// With no descriptor left for a new connection, the server takes it on a
// spare descriptor and closes it at once, as it does beyond the sixteenth
// slot, instead of leaving it queued (and the listener readable, so that
// poll returned at once, pass after pass, with nothing done); the spare is
// opened again for the next such connection.
TEST(Accept, NoDescriptorLeftClosesTheConnectionAtOnce) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Client a = greeted_client();  // start-up is over: what the server holds now, it keeps
    // A new descriptor takes the lowest free number, which must be below the
    // limit: room for exactly one more is a limit at the second free number.
    std::set<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(server.pid()) + "/fd"))
        open.insert(std::stoi(e.path().filename().string()));
    int second_free = 0;
    for (int free_seen = 0; free_seen < 2; ++second_free)
        if (!open.contains(second_free) && ++free_seen == 2) break;
    rlimit one_more{static_cast<rlim_t>(second_free), static_cast<rlim_t>(second_free)};
    ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &one_more, nullptr), 0);
    Client b = greeted_client();
    for (int beyond = 1; beyond <= 2; ++beyond) {  // the spare is opened again after each
        auto c = Client::connect();
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->wait_closed()) << "connection " << beyond
                                      << " beyond the limit was kept waiting: the server had no descriptor for it";
    }
    EXPECT_TRUE(a.sync());
    EXPECT_TRUE(b.sync());
    b.close();
    ASSERT_TRUE(server.wait_output("drapen: client 1 gone\n"));
    Client again = greeted_client();  // the descriptor is free again
    EXPECT_TRUE(server.wait_output("drapen: client 1 connected\n"));
    EXPECT_EQ(count_of(server.out(), "client 2"), 0);
}

// A server that ends in order removes the socket path only while it is
// still the socket it bound: a second server that took the path keeps it.
TEST(SocketPath, AnOrderlyEndLeavesAnotherServersSocket) {
    Server first({.args = {"--frames", "2"}});
    ASSERT_TRUE(first.wait_listening());
    Server second;
    ASSERT_TRUE(second.wait_listening());
    struct stat taken {};
    ASSERT_EQ(::stat(SOCKET_PATH, &taken), 0);
    ASSERT_TRUE(first.rel(0, REL_X, 5));
    ASSERT_EQ(first.wait_exit(), 0);
    struct stat after {};
    ASSERT_EQ(::stat(SOCKET_PATH, &after), 0) << "the first server removed the second's socket";
    EXPECT_EQ(after.st_ino, taken.st_ino);
    Client c = greeted_client();
    EXPECT_TRUE(second.wait_output("drapen: client 0 speaks v0\n"));
}

}  // namespace
}  // namespace drapen::testkit
