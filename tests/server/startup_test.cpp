// Start-up and the three ends of the real server: the frame limit and its
// command line, fatal set-up failures, and what is left on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <csignal>
#include <set>
#include <vector>

#include "e2e.hpp"

namespace drapen::testkit {
namespace {

bool socket_exists() {
    struct stat st {};
    return ::lstat(SOCKET_PATH, &st) == 0;
}

// Each create or commit is one pass with a change, so one frame: the
// start-up repaint is frame 1, the create frame 2, each commit one more.
struct FramesCase {
    const char* name;
    std::vector<std::string> args;
    int ends_after;  // frames in all when it ends; 0: no limit
};

void PrintTo(const FramesCase& c, std::ostream* os) { *os << c.name; }

class Frames : public ::testing::TestWithParam<FramesCase> {};

TEST_P(Frames, EndsAfterTheLimit) {
    const FramesCase& fc = GetParam();
    Server server({.args = fc.args});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();
    auto created = create(c, 8, 8, 0, 0);
    int frames = 2;
    while (frames < 6 && (fc.ends_after == 0 || frames < fc.ends_after)) {
        ASSERT_TRUE(commit(c, created.hdr.surface_id));
        ++frames;
    }
    if (fc.ends_after == 0) {
        EXPECT_TRUE(c.sync());
        EXPECT_FALSE(server.wait_exit(Timeout{0}));
        return;
    }
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_TRUE(server.out().ends_with("drapen: " + std::to_string(fc.ends_after) +
                                       " frames, exiting as asked\n"));
    EXPECT_FALSE(socket_exists());
}

INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    ::testing::Values(FramesCase{"three", {"--frames", "3"}, 3},
                      FramesCase{"one_ends_after_first_loop_repaint", {"--frames", "1"}, 2},
                      FramesCase{"negative", {"--frames", "-5"}, 2},
                      FramesCase{"sign_and_space", {"--frames", "  +4x"}, 4},
                      FramesCase{"last_wins", {"--frames", "2", "--frames", "0"}, 0},
                      FramesCase{"no_digits", {"--frames", "many"}, 0},
                      FramesCase{"last_argument_ignored", {"--frames", "3", "--frames"}, 3},
                      FramesCase{"value_is_not_an_option", {"--frames", "--frames", "4"}, 0},
                      FramesCase{"other_arguments_ignored", {"-x", "--FRAMES", "2", "--frames=2"}, 0},
                      FramesCase{"none", {}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Start-up failures: one line on standard error, status 1, nothing on the
// socket path.
struct Fatal {
    const char* name;
    ServerOptions options;
    const char* line;
};

void PrintTo(const Fatal& c, std::ostream* os) { *os << c.name; }

class FatalStart : public ::testing::TestWithParam<Fatal> {};

TEST_P(FatalStart, OneLineAndStatus1) {
    ::unlink(SOCKET_PATH);
    Server server(GetParam().options);
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), GetParam().line);
    EXPECT_FALSE(server.out().find("listening") != std::string::npos);
    EXPECT_FALSE(socket_exists());
}

INSTANTIATE_TEST_SUITE_P(
    Table, FatalStart,
    ::testing::Values(
        Fatal{"no_framebuffer", {.fb = false}, "drapen: open /dev/fb0: No such file or directory\n"},
        Fatal{"var_info_fails", {.fail_ioctl = "FBIOGET_VSCREENINFO"}, "drapen: FBIOGET_VSCREENINFO: Invalid argument\n"},
        Fatal{"fix_info_fails", {.fail_ioctl = "FBIOGET_FSCREENINFO"}, "drapen: FBIOGET_FSCREENINFO: Invalid argument\n"},
        Fatal{"zero_height", {.screen = {.height = 0}}, "drapen: mmap /dev/fb0: Invalid argument\n"},
        Fatal{"zero_line_length", {.screen = {.zero_line_length = true}}, "drapen: mmap /dev/fb0: Invalid argument\n"},
        // A row of 320 pixels needs 1280 bytes.
        Fatal{"line_too_short", {.screen = {.line_length = 1276}}, "drapen: line length 1276 too short for 320 pixels\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The descriptors a child inherits: 0 to 2, and whatever the test process
// holds open without close-on-exec.
std::set<int> inherited_descriptors() {
    std::set<int> fds{0, 1, 2};
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

// The server started under `ulimit` with these arguments (-n, -Sn, ...).
Process under_limit(const VirtualDevices& devices, const std::string& ulimit) {
    std::string script = "ulimit " + ulimit + " && exec \"$0\"";
    auto env = devices.environment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");  // a sanitized server's leak check needs a descriptor
    return Process("/bin/sh", {"-c", script, drapen_binary()}, env);
}

// With room for two more descriptors the framebuffer and the socket would
// open, and the input devices and every connection would silently fail:
// the server refuses to start, saying why.
TEST(Startup, DescriptorLimitTooLowIsRefused) {
    ::unlink(SOCKET_PATH);
    std::set<int> taken = inherited_descriptors();
    int free_seen = 0, limit = 0;
    for (int fd = 0; free_seen < 2; ++fd) {
        if (!taken.contains(fd) && ++free_seen == 2) limit = fd + 1;
    }
    VirtualDevices devices(Screen{}, true, true, false);
    Process server = under_limit(devices, "-n " + std::to_string(limit));
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(),
              "drapen: descriptor limit too low (ulimit -n " + std::to_string(limit) + "): 2 free, 10 needed\n");
    EXPECT_EQ(server.out(), "");
    EXPECT_FALSE(socket_exists());
}

// A low soft limit under a higher hard one is raised: the input devices
// open, and connections are accepted.
TEST(Startup, LowSoftDescriptorLimitIsRaised) {
    VirtualDevices devices(Screen{}, true, true, false);
    Process server = under_limit(devices, "-Sn 6");
    ASSERT_TRUE(server.wait_output("listening on"));
    Client c = greeted_client();
    (void)create(c, 8, 8, 0, 0);
    ASSERT_TRUE(devices.key(0, KEY_A, 1));
    ASSERT_TRUE(c.sync() && c.sync());
    EXPECT_EQ(c.events().size(), 1u) << "the keyboard did not open";
    std::vector<Client> others;  // a full table at once
    for (int i = 1; i < 16; ++i) ASSERT_TRUE(others.emplace_back(greeted_client()).sync()) << "client " << i;
    EXPECT_EQ(server.err(), "");
}

TEST(Startup, BindFailureDies) {
    ASSERT_EQ(::mkdir(SOCKET_PATH, 0700), 0);  // cannot be unlinked, so bind fails
    Server server;
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), "drapen: bind /tmp/drapen.sock: Address already in use\n");
    ::rmdir(SOCKET_PATH);
}

// Another user's file at the path, which the server may not remove (here a
// directory, which no user may unlink): the refusal names its owner.
TEST(Startup, BindFailureNamesAnotherUsersFile) {
    ASSERT_EQ(::mkdir(SOCKET_PATH, 0700), 0);
    ASSERT_EQ(::chown(SOCKET_PATH, 65534, 65534), 0);
    Server server;
    EXPECT_EQ(server.wait_exit(), 1);
    const passwd* owner = ::getpwuid(65534);
    EXPECT_EQ(server.err(), std::string("drapen: bind /tmp/drapen.sock: Address already in use; the file there "
                                        "belongs to user ") +
                                (owner ? owner->pw_name : "?") + " (uid 65534)\n");
    ::rmdir(SOCKET_PATH);
}

// A file left at the path (by a server a signal ended) is replaced; the new
// socket is for the server's user only, whatever the umask.
TEST(Startup, ReplacesAStaleSocketFileWithAPrivateSocket) {
    FILE* stale = std::fopen(SOCKET_PATH, "w");
    ASSERT_NE(stale, nullptr);
    std::fclose(stale);
    mode_t old = ::umask(0);
    Server server;
    ::umask(old);
    ASSERT_TRUE(server.wait_listening());
    struct stat st {};
    ASSERT_EQ(::stat(SOCKET_PATH, &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(Client::connect().has_value());
}

// The first frame, on screens whose rows are padded: background everywhere,
// the pointer's 55 pixels with the hot spot at the centre, and the padding
// behind each row left as it was.
struct FirstFrameCase {
    const char* name;
    Screen screen;
};

void PrintTo(const FirstFrameCase& c, std::ostream* os) { *os << c.name; }

class FirstFrame : public ::testing::TestWithParam<FirstFrameCase> {};

TEST_P(FirstFrame, IsBackgroundAndPointerAndLeavesThePadding) {
    const Screen& screen = GetParam().screen;
    Server server({.screen = screen});
    ASSERT_TRUE(server.wait_listening());
    Client c = greeted_client();  // the first frame is painted before the loop
    std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    EXPECT_TRUE(server.out().starts_with("drapen: " + size + ", 32 bpp, stride " +
                                         std::to_string(screen.stride()) + "\n" +
                                         "drapen: listening on /tmp/drapen.sock\n"))
        << server.out();
    EXPECT_TRUE(shows(server.pixels(), Picture(screen.width, screen.height).pointer(screen.width / 2, screen.height / 2)));
    std::vector<uint8_t> raw = server.devices().raw();
    ASSERT_EQ(raw.size(), size_t{screen.stride()} * screen.height);
    for (size_t row = 0; row < screen.height; ++row)
        for (size_t b = size_t{screen.width} * 4; b < screen.stride(); ++b)
            ASSERT_EQ(raw[row * screen.stride() + b], 0xA5) << "row " << row << ", byte " << b;
    ASSERT_TRUE(server.kill(SIGTERM));
    EXPECT_EQ(server.wait_exit(), -SIGTERM);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstFrame,
                         ::testing::Values(FirstFrameCase{"padded_to_840", {200, 100, 32, 840}},
                                           FirstFrameCase{"odd_size_padded_to_1300", {321, 201, 32, 1300}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
