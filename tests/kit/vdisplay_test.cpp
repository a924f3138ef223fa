// The virtual display layer, seen from a program it is preloaded into: a
// probe that drives the devices the way the server does shows what the layer
// answers. The real server's first frame on it is a start-up test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testkit.hpp"

namespace drapen::testkit {
namespace {

std::vector<std::string> args(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// The probe on the given devices, finished; its output is complete.
struct ProbeRun {
    int status;
    std::string out;
};

ProbeRun run_probe(const VirtualDevices& devices, const std::vector<std::string>& probe_args) {
    Process probe(DRAPEN_PROBE_PATH, probe_args, devices.environment());
    std::optional<int> status = probe.wait_exit();
    return {status.value_or(-1000), probe.out()};
}

// The probe's lines about one device: each device keeps its own order, but
// the two interleave as poll reports them.
std::string lines_of(const std::string& out, int device) {
    std::string prefix = "event" + std::to_string(device) + " ", kept;
    for (size_t at = 0, end; at < out.size(); at = end + 1) {
        end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        if (out.compare(at, prefix.size(), prefix) == 0) kept += out.substr(at, end - at + 1);
    }
    return kept;
}

struct GeometryCase {
    const char* what;
    Screen screen;
    std::string expected;  // what the probe prints
};

void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.what; }

class GeometryTest : public ::testing::TestWithParam<GeometryCase> {};

TEST_P(GeometryTest, IoctlsAnswerTheChosenGeometry) {
    const GeometryCase& c = GetParam();
    VirtualDevices devices(c.screen, true, false, false);
    ProbeRun run = run_probe(devices, args({"fb"}));
    EXPECT_EQ(run.out, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Layer, GeometryTest,
    ::testing::Values(
        // A line length of 0 in Screen means width * 4.
        GeometryCase{"default", Screen{}, "var 320 240 32\nfix 1280 307200\nwrote\n"},
        // Padding behind each row is reported as such.
        GeometryCase{"padded", Screen{101, 53, 32, 448}, "var 101 53 32\nfix 448 23744\nwrote\n"},
        // The layer passes any depth on; refusing it is the program's business.
        GeometryCase{"16 bpp", Screen{64, 48, 16, 128}, "var 64 48 16\nfix 128 6144\nwrote\n"},
        // A zero-sized screen cannot be mapped, as with a real device.
        GeometryCase{"zero height", Screen{200, 0, 32, 0}, "var 200 0 32\nfix 800 0\nmmap errno 22\n"},
        GeometryCase{"zero line length", Screen{200, 100, 32, 0, true},
                     "var 200 100 32\nfix 0 0\nmmap errno 22\n"}),
    [](const auto& info) {
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(Layer, PixelsStoredThroughTheMappingLandInTheFile) {
    // 101 pixels take 404 of the 448 bytes of each line.
    Screen screen{101, 53, 32, 448};
    VirtualDevices devices(screen, true, false, false);
    ProbeRun run = run_probe(devices, args({"fb", "0", "0", "112233", "100", "52", "445566", "7", "3", "abcdef"}));
    ASSERT_EQ(run.status, 0) << run.out;

    std::vector<uint32_t> expected(101 * 53, UNTOUCHED);
    expected[0] = 0x112233;
    expected[52 * 101 + 100] = 0x445566;
    expected[3 * 101 + 7] = 0xABCDEF;
    EXPECT_EQ(devices.pixels(), expected);
    EXPECT_EQ(devices.pixel(100, 52), 0x445566u);

    std::vector<uint8_t> raw(448 * 53, 0xA5);
    for (auto [offset, colour] : {std::pair{0u, 0x112233u}, {52u * 448 + 400, 0x445566u}, {3u * 448 + 28, 0xABCDEFu}})
        std::memcpy(&raw[offset], &colour, 4);
    EXPECT_EQ(devices.raw(), raw);
}

TEST(Layer, FramebufferFailuresReachTheProgram) {
    struct Case {
        bool fb;
        const char* fail_ioctl;
        const char* expected;
    };
    for (const Case& c : {Case{false, "", "open /dev/fb0 errno 2\n"},
                          Case{true, "FBIOGET_VSCREENINFO", "FBIOGET_VSCREENINFO errno 22\n"},
                          Case{true, "FBIOGET_FSCREENINFO", "FBIOGET_FSCREENINFO errno 22\n"}}) {
        VirtualDevices devices(Screen{}, c.fb, false, false, c.fail_ioctl);
        ProbeRun run = run_probe(devices, args({"fb"}));
        EXPECT_EQ(run.status, 1) << c.expected;
        EXPECT_EQ(run.out, c.expected);
    }
}

TEST(Layer, OnlyTheFramebufferDescriptorIsAnswered) {
    VirtualDevices devices(Screen{}, true, false, false);
    ProbeRun run = run_probe(devices, args({"fds"}));
    EXPECT_EQ(run.status, 0);
    // ENOTTY (25) from the real ioctl, also on a descriptor that takes the
    // number of a closed framebuffer; other requests reach the kernel.
    EXPECT_EQ(run.out,
              "other device -1 errno 25\n"
              "reused yes\n"
              "reused descriptor -1 errno 25\n"
              "FIONREAD 0 queued 5\n");
}

TEST(Layer, InputRecordsArriveInOrderUntilTheDeviceHangsUp) {
    VirtualDevices devices(Screen{}, false, true, true);
    Process probe(DRAPEN_PROBE_PATH, args({"events"}), devices.environment());
    ASSERT_TRUE(probe.wait_output("event0 open\nevent1 open\nready\n"));

    ASSERT_TRUE(devices.rel(0, REL_X, -5));
    ASSERT_TRUE(devices.abs(1, ABS_Y, 70000));
    ASSERT_TRUE(devices.key(0, KEY_ESC, 1));
    ASSERT_TRUE(devices.send_event(0, EV_SYN, SYN_REPORT, 0));
    EXPECT_TRUE(probe.wait_output("event0 0 0 0\n")) << probe.out();

    // The reader sees POLLHUP and a read failing as for an unplugged device;
    // the other device goes on.
    ASSERT_TRUE(devices.hang_up(0));
    EXPECT_TRUE(probe.wait_output("event0 hangup read -1 errno 19\n")) << probe.out();
    EXPECT_FALSE(devices.key(0, KEY_A, 1));
    ASSERT_TRUE(devices.key(1, KEY_A, 0));
    ASSERT_TRUE(probe.wait_output("event1 1 30 0\n")) << probe.out();
    ASSERT_TRUE(devices.hang_up(1));
    EXPECT_EQ(probe.wait_exit(), 0);

    EXPECT_EQ(lines_of(probe.out(), 0),
              "event0 open\nevent0 2 0 -5\nevent0 1 1 1\nevent0 0 0 0\nevent0 hangup read -1 errno 19\n");
    EXPECT_EQ(lines_of(probe.out(), 1),
              "event1 open\nevent1 3 1 70000\nevent1 1 30 0\nevent1 hangup read -1 errno 19\n");
}

// Bytes waiting on a descriptor within the time-out; 0 when none came.
size_t bytes_within(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

// The notice a viewer waits on, seen with the real server, which polls at
// least every 100 ms: a byte when it goes back to poll() after a poll() that
// reported something, and at its first; nothing while it idles.
TEST(Layer, RepaintNoticeAfterEachBusyPassOnly) {
    VirtualDevices devices(Screen{}, true, true, true);
    int notice[2];
    ASSERT_EQ(::pipe(notice), 0);
    Process server(drapen_binary(), {}, devices.environment(notice[1]));
    ::close(notice[1]);
    ASSERT_TRUE(server.wait_output("drapen: listening on /tmp/drapen.sock\n")) << server.err();

    EXPECT_EQ(bytes_within(notice[0], 5000), 1u) << "after the first frame";
    // Several idle passes: none is announced.
    EXPECT_EQ(bytes_within(notice[0], 500), 0u) << "while idle";
    for (int32_t dx : {3, -4}) {
        ASSERT_TRUE(devices.rel(1, REL_X, dx));
        EXPECT_EQ(bytes_within(notice[0], 5000), 1u) << "after the move " << dx;
        EXPECT_EQ(bytes_within(notice[0], 300), 0u) << "after the move " << dx;
    }
    ASSERT_TRUE(devices.key(0, KEY_ESC, 1));
    EXPECT_EQ(server.wait_exit(), 0);
    // The server held the only writer: its end is the pipe's end.
    pollfd p{notice[0], POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(::read(notice[0], &p, 1), 0);
    ::close(notice[0]);
}

// The pass counter a viewer copies the screen under: odd until the
// program's first wait, even while it waits, and on by two for each wait
// that returns (the probe waits in poll() on its devices).
TEST(Layer, PassCounterIsEvenOnlyWhileTheProgramWaits) {
    vdisplay::Devices devices(Screen{}, {.fb = false, .passes = true});
    ASSERT_EQ(devices.error(), "");
    EXPECT_EQ(devices.whole_screen(), std::nullopt) << "before the program has started";
    Process probe(DRAPEN_PROBE_PATH, args({"events"}), devices.environment({}, vdisplay_layer()));
    ASSERT_TRUE(probe.wait_output("event0 open\nevent1 open\nready\n")) << probe.out();
    auto whole_at = [&](uint64_t count) {
        return eventually([&] { return devices.whole_screen() == count && devices.still_whole(count); });
    };
    EXPECT_TRUE(whole_at(2)) << "in the first wait";
    ASSERT_TRUE(devices.send(0, EV_KEY, KEY_A, 1));
    EXPECT_TRUE(probe.wait_output("event0 open\nevent1 open\nready\nevent0 1 30 1\n")) << probe.out();
    EXPECT_TRUE(whole_at(4)) << "in the wait after the key";
    EXPECT_FALSE(devices.still_whole(2));
    ASSERT_TRUE(devices.hang_up(0) && devices.hang_up(1));
    EXPECT_EQ(probe.wait_exit(), 0);
}

TEST(Layer, MissingInputDeviceFailsWithEnoent) {
    for (int missing : {0, 1}) {
        VirtualDevices devices(Screen{}, false, missing != 0, missing != 1);
        Process probe(DRAPEN_PROBE_PATH, args({"events"}), devices.environment());
        std::string opened = missing == 0 ? "event0 errno 2\nevent1 open\n" : "event0 open\nevent1 errno 2\n";
        EXPECT_TRUE(probe.wait_output(opened + "ready\n")) << probe.out();
        EXPECT_FALSE(devices.hang_up(missing));
        ASSERT_TRUE(devices.hang_up(1 - missing));
        EXPECT_EQ(probe.wait_exit(), 0);
    }
}

// Whoever runs the tests at a console keeps it: a program on the virtual
// display finds no virtual terminal to take.
TEST(Layer, NoVirtualTerminalBeneath) {
    VirtualDevices devices(Screen{}, true, true, true);
    ProbeRun run = run_probe(devices, args({"terminals"}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "/dev/tty fails errno 6\n/dev/tty0 fails errno 2\n");
}

// drapen-vdisplay, the scripts' way onto the display: the server it becomes
// paints the file it made, reports its repaints on the FIFO it made, and
// reads its keyboard from another.
TEST(Launcher, RunsTheServerOnDevicesOfItsOwn) {
    char parent[] = "/tmp/drapen-launcher-XXXXXX";
    ASSERT_TRUE(::mkdtemp(parent));
    const std::string dir = std::string(parent) + "/vd";
    Process server(DRAPEN_VDISPLAY_CLI_PATH, {"--size", "64x48", "--dir", dir, "--", drapen_binary()}, {});
    ASSERT_TRUE(server.wait_output("drapen: 64x48, 32 bpp, stride 256\n"));
    ASSERT_TRUE(server.wait_output("listening"));
    Fd repaint(::open((dir + "/repaint").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(wait_readable(repaint.get(), DEFAULT_TIMEOUT)) << "no repaint notice";
    std::ifstream in(dir + "/fb0", std::ios::binary);
    std::vector<char> fb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fb.size(), 64u * 48 * 4);
    uint32_t corner = 0;
    std::memcpy(&corner, fb.data(), 4);
    EXPECT_EQ(corner, BACKGROUND);

    Fd keyboard(::open((dir + "/event0").c_str(), O_WRONLY | O_CLOEXEC));
    input_event escape{};
    escape.type = EV_KEY;
    escape.code = KEY_ESC;
    escape.value = 1;
    ASSERT_EQ(::write(keyboard.get(), &escape, sizeof escape), static_cast<ssize_t>(sizeof escape));
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
    for (const char* f : {"fb0", "event0", "event1", "repaint"}) ::unlink((dir + "/" + f).c_str());
    EXPECT_EQ(::rmdir(dir.c_str()), 0) << "left more than its devices in " << dir;
    ::rmdir(parent);
}

TEST(Launcher, RefusesADirectoryThatExistsAndAShortCommandLine) {
    Process taken(DRAPEN_VDISPLAY_CLI_PATH, {"--dir", "/tmp", "--", "true"}, {});
    EXPECT_EQ(taken.wait_exit(), 1);
    EXPECT_EQ(taken.err(), "drapen-vdisplay: make the directory /tmp: File exists\n");
    Process short_line(DRAPEN_VDISPLAY_CLI_PATH, {"--size", "64x48", "--dir", "/tmp/x"}, {});
    EXPECT_EQ(short_line.wait_exit(), 2);
    EXPECT_EQ(short_line.err(), "usage: drapen-vdisplay --size WxH --dir DIR -- PROGRAM [ARGUMENTS]\n");
}

}  // namespace
}  // namespace drapen::testkit
