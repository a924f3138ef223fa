// The inventory on a stand-in for /sys/class/input and /dev/input, and the
// checks before start: what the launcher reads from the kernel's list, which
// nodes it accepts, the names it gives, and the sentences it refuses with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "device_view.hpp"
#include "inventory.hpp"
#include "preflight.hpp"
#include "udev.hpp"
#include "server.hpp"

namespace drapen::launch {
namespace {

namespace fs = std::filesystem;

// Replaces the content of an existing file, which lets a test change an entry that device() has
// made. It would also follow a link, so a path written here must not be a node linked to a real
// device.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

// A temporary tree; each stand-in node is a link to one of the character
// devices every Linux system has, which stand for the event devices (each
// with a number of its own).
class StandIn : public ::testing::Test {
protected:
    fs::path root;
    Roots roots;

    // mkdtemp() fills in the X characters in place, hence the writable array. The dev directory is
    // made here because create_symlink() creates no parents; the sys side grows through write().
    void SetUp() override {
        char tmpl[] = "/tmp/drapen-launch-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        roots.sys_input = (root / "sys").string();
        roots.dev_input = (root / "dev").string();
        fs::create_directories(root / "dev");
    }
    // remove_all() deletes links themselves and does not follow them, so the real devices behind
    // the nodes stay.
    void TearDown() override { fs::remove_all(root); }

    // Gives the major:minor form of the kernel's dev files, for example 1:3 for /dev/null. If
    // stat() fails, as for an empty path, the zeroed struct makes it 0:0.
    static std::string dev_number(const char* real) {
        struct stat st {};
        stat(real, &st);
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    // eventN in the kernel's list, as a device of that name and bus with
    // keys from Escape to S (keyboard) or relative motion (mouse).
    void device(int n, const std::string& name, const char* bus, bool keyboard, const char* real) {
        // An empty real path still makes the complete kernel entry, but no node for it under dev.
        fs::path sys = root / "sys" / ("event" + std::to_string(n));
        write(sys / "dev", dev_number(real));
        write(sys / "device/name", name);
        // The bus is hexadecimal text as in sysfs: 0011 is 0x11, BUS_I8042, and 0003 is BUS_USB.
        write(sys / "device/id/bustype", bus);
        // Bits are counted from the right: 7 sets EV_SYN, EV_KEY and EV_REL, while 120013 sets
        // EV_KEY but not EV_REL.
        write(sys / "device/capabilities/ev", keyboard ? "120013" : "7");
        // In fffffffe bits 1 to 31 are set, KEY_ESC to KEY_S. In the mouse's value four 64-bit
        // words follow 70000, so its bits 16 to 18 are keys 272 to 274, the left, right and middle
        // buttons.
        write(sys / "device/capabilities/key", keyboard ? "fffffffe" : "70000 0 0 0 0");
        write(sys / "device/capabilities/rel", keyboard ? "0" : "3");
        write(sys / "device/capabilities/abs", "0");
        write(sys / "device/properties", "0");
        if (real[0]) fs::create_symlink(real, root / "dev" / ("event" + std::to_string(n)));
    }

    // The target is relative to the directory of the link, so ../event4 in by-id leads to
    // dev/event4, which is itself a link to the real device.
    void link(const char* sub, const std::string& name, int n) {
        fs::create_directories(root / "dev" / sub);
        fs::create_symlink("../event" + std::to_string(n), root / "dev" / sub / name);
    }
};

TEST_F(StandIn, ReadsTheKernelsListInNumberOrder) {
    // Created out of order, and with numbers that tell numeric order from text order: as text,
    // event10 would come before event2.
    device(10, "USB Keyboard", "0003", true, "/dev/zero");
    device(2, "ImExPS/2 Generic Explorer Mouse", "0011", false, "/dev/null");
    // Entries of the class that are no event devices are not listed.
    write(root / "sys/mouse0/dev", "13:32");
    write(root / "sys/input3/name", "whatever");
    auto ds = scan_input(roots);
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds[0].number, 2);
    EXPECT_EQ(ds[0].node, roots.dev_input + "/event2");
    EXPECT_EQ(ds[0].caps.name, "ImExPS/2 Generic Explorer Mouse");
    EXPECT_EQ(ds[0].caps.bustype, BUS_I8042);
    EXPECT_EQ(ds[0].motion, Motion::RELATIVE);
    EXPECT_TRUE(ds[0].node_ok);
    EXPECT_EQ(ds[0].open_error, 0);
    EXPECT_EQ(ds[1].number, 10);
    EXPECT_TRUE(is_keyboard(ds[1].classes));
}

// Event4 has a link in both directories and must get the by-id one; event0 has only by-path, which
// then serves. The expected name is the link's own path, not its target.
TEST_F(StandIn, StableNamesPreferById) {
    device(0, "AT Translated Set 2 keyboard", "0011", true, "/dev/null");
    device(4, "USB Keyboard", "0003", true, "/dev/zero");
    link("by-path", "platform-i8042-serio-0-event-kbd", 0);
    link("by-path", "pci-0000:00:03.0-usb-0:1:1.0-event-kbd", 4);
    link("by-id", "usb-Example_Keyboard-event-kbd", 4);
    auto ds = scan_input(roots);
    ASSERT_EQ(ds.size(), 2u);
    EXPECT_EQ(ds[0].stable, roots.dev_input + "/by-path/platform-i8042-serio-0-event-kbd");
    EXPECT_EQ(ds[1].stable, roots.dev_input + "/by-id/usb-Example_Keyboard-event-kbd");
}

// Each device breaks a different condition, yet all three must stay in the list with node_ok
// false, so that a user can still be told about them.
TEST_F(StandIn, ANodeCountsOnlyAsTheKernelsDevice) {
    device(0, "missing node", "0011", true, "");
    device(1, "wrong device number", "0011", true, "/dev/null");
    device(2, "plain file", "0011", true, "");
    // The kernel's entry now gives the number of /dev/zero, while the node still leads to
    // /dev/null.
    write(root / "sys/event1/dev", dev_number("/dev/zero"));
    // The kernel's entry says 0:0 here, and a plain file usually has device number 0 as well, so
    // comparing numbers alone would not turn it down; its file type has to.
    write(root / "dev/event2", "not a device");
    auto ds = scan_input(roots);
    ASSERT_EQ(ds.size(), 3u);
    for (const auto& d : ds) EXPECT_FALSE(d.node_ok) << d.caps.name;
}

TEST_F(StandIn, NamedDevicesMustBeEventDevices) {
    device(3, "USB Keyboard", "0003", true, "/dev/zero");
    link("by-id", "usb-Example_Keyboard-event-kbd", 3);
    write(root / "file", "x");
    auto ds = scan_input(roots);
    EXPECT_EQ(find_named(ds, roots.dev_input + "/by-id/usb-Example_Keyboard-event-kbd").value, 0);
    EXPECT_EQ(find_named(ds, roots.dev_input + "/event3").value, 0);

    const std::string file = (root / "file").string();
    const std::pair<std::string, std::string> refused[] = {
        {file, file + " is not a character device"},
        {"/dev/null", "/dev/null is not an input event device"},
        {roots.dev_input + "/event9", roots.dev_input + "/event9: No such file or directory"},
    };
    for (const auto& [path, why] : refused) {
        auto found = find_named(ds, path);
        EXPECT_EQ(found.value, -1) << path;
        EXPECT_EQ(found.problem.text, why);
    }
}

TEST(Preflight, AccessProblemNamesTheGroupAndTheRemedy) {
    gid_t video = 44;
    std::string g = group_name(video);
    std::string u = user_name(getuid());
    EXPECT_EQ(access_problem("framebuffer", "/dev/fb0", EACCES, video, false, getuid()).text,
              "may not open the framebuffer /dev/fb0 (Permission denied): it belongs to group " + g +
                  "; add " + u + " to it (adduser " + u + " " + g + ") and log in again");
    // Other failures are no matter of groups.
    EXPECT_EQ(access_problem("keyboard", "/dev/input/event4", ENODEV, video, false, getuid()).text,
              "may not open the keyboard /dev/input/event4 (No such device)");
}

// A node of group root is the kernel's own, before or without a udev rule:
// never a group to join.
TEST(Preflight, RootOnlyNodeIsNotSetUp) {
    const std::string denied = " (Permission denied): ";
    EXPECT_EQ(access_problem("framebuffer", "/dev/fb0", EACCES, 0, true, getuid()).text,
              "may not open the framebuffer /dev/fb0" + denied +
                  "its permissions are not set up yet: udev has not handled it");
    EXPECT_EQ(access_problem("framebuffer", "/dev/fb0", EACCES, 0, false, getuid()).text,
              "may not open the framebuffer /dev/fb0" + denied +
                  "it belongs to root alone, as no udev rule gives it a group; the rule "
                  "SUBSYSTEM==\"graphics\", GROUP=\"video\" would (as in the system's 50-udev-default.rules)");
    EXPECT_EQ(access_problem("pointer", "/dev/input/event3", EACCES, 0, false, getuid()).text,
              "may not open the pointer /dev/input/event3" + denied +
                  "it belongs to root alone, as no udev rule gives it a group; the rule "
                  "SUBSYSTEM==\"input\", GROUP=\"input\" would (as in the system's 50-udev-default.rules)");
}

// udev's traces in /run/udev: the control socket while it runs, an entry per
// handled device, the queue flag while events wait.
TEST_F(StandIn, UdevPendingAndBusy) {
    UdevPaths udev{(root / "control").string(), (root / "data").string(), (root / "queue").string()};
    fs::create_directories(udev.data);
    dev_t fb = makedev(29, 0);
    EXPECT_FALSE(udev_pending(fb, udev)) << "no udev runs: nothing is pending";
    EXPECT_FALSE(udev_busy(udev));
    std::ofstream(udev.control).put('\n');
    std::ofstream(udev.queue).put('\n');
    EXPECT_TRUE(udev_pending(fb, udev));
    EXPECT_TRUE(udev_busy(udev));
    std::ofstream(udev.data + "/c29:0").put('\n');
    fs::remove(udev.queue);
    EXPECT_FALSE(udev_pending(fb, udev));
    EXPECT_TRUE(udev_pending(makedev(29, 1), udev));
    EXPECT_FALSE(udev_busy(udev));
}

TEST_F(StandIn, FramebufferMustBeOne) {
    std::string sys_drm = (root / "drm").string();
    EXPECT_EQ(check_framebuffer("/dev/null", getuid(), sys_drm).problem.text, "/dev/null is not a framebuffer device");
    EXPECT_EQ(check_framebuffer("/nonexistent/fb0", getuid(), sys_drm).problem.text,
              "no framebuffer at /nonexistent/fb0 (No such file or directory); the machine needs a "
              "display driver with framebuffer support");
}

// A DRM driver without its framebuffer emulation: the card is named, with
// its driver, and what turns the emulation on; its connectors are not cards,
// nor is the text console's device in the graphics class a framebuffer.
TEST_F(StandIn, DrmDeviceWithoutItsFramebufferEmulation) {
    fs::path drm = root / "drm";
    fs::create_directories(root / "graphics" / "fbcon");
    fs::create_directories(drm / "card0" / "device");
    fs::create_directories(drm / "card0-Virtual-1");
    fs::create_directories(root / "drivers" / "bochs-drm");
    fs::create_directory_symlink(root / "drivers" / "bochs-drm", drm / "card0" / "device" / "driver");
    EXPECT_EQ(check_framebuffer("/nonexistent/fb0", getuid(), drm.string()).problem.text,
              "no framebuffer at /nonexistent/fb0 (No such file or directory): the DRM device card0 (driver "
              "bochs-drm) is there, but its framebuffer emulation is off; the kernel argument "
              "drm_kms_helper.fbdev_emulation=1 turns it on");
    // Where the kernel has framebuffers, a path that names none is a wrong
    // path: the card's emulation is on.
    fs::create_directories(root / "graphics" / "fb0");
    EXPECT_EQ(check_framebuffer("/nonexistent/fb7", getuid(), drm.string()).problem.text,
              "no framebuffer at /nonexistent/fb7 (No such file or directory); the framebuffers here: /dev/fb0");
}

// The framebuffer's layout, judged as the server judges it.
TEST(Preflight, FramebufferModeAsTheServerDrivesIt) {
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    var.xres = 800, var.yres = 600, var.bits_per_pixel = 16;
    var.red = {11, 5, 0}, var.green = {5, 6, 0}, var.blue = {0, 5, 0};
    fix.type = FB_TYPE_PACKED_PIXELS, fix.visual = FB_VISUAL_TRUECOLOR;
    auto mode = framebuffer_mode(var, fix, "/dev/fb0");
    EXPECT_EQ(mode.value, "800x600, 16 bpp RGB565");
    EXPECT_FALSE(mode.problem);
    fix.line_length = 1598;
    EXPECT_EQ(framebuffer_mode(var, fix, "/dev/fb0").problem.text,
              "the framebuffer /dev/fb0 has a line length of 1598 bytes, too short for 800 pixels");
    var.bits_per_pixel = 8, fix.visual = FB_VISUAL_PSEUDOCOLOR;
    EXPECT_EQ(framebuffer_mode(var, fix, "/dev/fb0").problem.text,
              "the framebuffer /dev/fb0 is 8 bpp pseudocolour, which the server cannot drive: drapen drives 16, 24 "
              "and 32 bpp true colour; a kernel argument such as video=1024x768-32 gives such a mode");
}

// The properties udev records for a device, as the calibration matrix.
TEST_F(StandIn, UdevProperty) {
    UdevPaths udev{(root / "control").string(), (root / "data").string(), (root / "queue").string()};
    write(root / "data" / "c13:70", "I:1234\nE:ID_INPUT=1\nE:LIBINPUT_CALIBRATION_MATRIX=0 1 0 -1 0 1\nG:seat");
    EXPECT_EQ(udev_property(makedev(13, 70), "LIBINPUT_CALIBRATION_MATRIX", udev), "0 1 0 -1 0 1");
    EXPECT_EQ(udev_property(makedev(13, 70), "LIBINPUT_CALIBRATION", udev), "");
    EXPECT_EQ(udev_property(makedev(13, 71), "LIBINPUT_CALIBRATION_MATRIX", udev), "");
}

// Uses only the temporary directory of the fixture; the class gives these tests a suite name of
// their own.
class SocketPath : public StandIn {};

TEST_F(SocketPath, AnotherUsersFileInAStickyDirectory) {
    fs::path dir = root / "tmp";
    fs::create_directory(dir);
    chmod(dir.c_str(), 01777);
    std::string sock = (dir / "drapen.sock").string();
    EXPECT_EQ(socket_problem(sock, getuid()).text, "") << "no file, nothing in the way";
    write(sock, "");
    std::string owner = user_name(getuid());
    uid_t other = getuid() + 1;
    EXPECT_EQ(socket_problem(sock, getuid()).text, "") << "one's own file is removed by the server";
    EXPECT_EQ(socket_problem(sock, 0).text, "") << "root may remove any";
    std::string ask = getuid() == 0 ? "root" : owner + " or root";
    EXPECT_EQ(socket_problem(sock, other).text,
              sock + " is left there by user " + owner + ", and the server may not remove it; ask " +
                  ask + " to remove it (rm " + sock + ")");
    chmod(dir.c_str(), 0777);
    EXPECT_EQ(socket_problem(sock, other).text, "") << "outside a sticky directory anyone may";
}

TEST_F(SocketPath, AServerThatListens) {
    std::string sock = (root / "drapen.sock").string();
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(socket_problem(sock, getuid()).text,
              "a server of user " + user_name(getuid()) + " already listens on " + sock + "; end it first");
    close(fd);
    // Once nobody listens, the file is the server's to replace.
    EXPECT_EQ(socket_problem(sock, getuid()).text, "");
}

// The view on a stand-in /dev of its own (a tmpfs, in a mount namespace of
// a child process): the framebuffer named by a link is shown as fb0 only
// while the link still names the device that was checked. A link swapped
// to another device between the check and the bind (/dev/mem, say, opened
// read-write by a root server) is refused, and fb0 stays the system's.
struct ViewResult {
    char problem[256] = {};
    dev_t fb0 = 0, event0 = 0;
};

ViewResult view_through_link(bool swapped) {
    ViewResult r{};
    int report[2];
    if (pipe(report) != 0) return r;
    pid_t child = fork();
    if (child == 0) {
        ViewResult got{};
        auto node = [](const char* path, dev_t dev) { return mknod(path, S_IFCHR | 0600, dev) == 0; };
        bool ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                     mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") == 0 && mkdir("/dev/input", 0755) == 0 &&
                     node("/dev/fb0", makedev(29, 0)) && node("/dev/fb1", makedev(29, 1)) &&
                     node("/dev/mem", makedev(1, 1)) && node("/dev/kbd", makedev(13, 70)) &&
                     mkdir("/dev/view", 0755) == 0 && symlink("/dev/fb1", "/dev/view/fb") == 0;
        if (!ready) {
            std::snprintf(got.problem, sizeof got.problem, "cannot make a stand-in /dev: %s", std::strerror(errno));
        } else {
            ViewPlan plan{{"/dev/kbd", makedev(13, 70)}, {}, {"/dev/view/fb", makedev(29, 1)}};  // as checked
            if (swapped) (void)(unlink("/dev/view/fb") == 0 && symlink("/dev/mem", "/dev/view/fb") == 0);
            std::snprintf(got.problem, sizeof got.problem, "%s", enter_view(plan).text.c_str());
            struct stat st {};
            if (stat("/dev/fb0", &st) == 0) got.fb0 = st.st_rdev;
            if (stat("/dev/input/event0", &st) == 0) got.event0 = st.st_rdev;
        }
        (void)!::write(report[1], &got, sizeof got);
        _exit(0);
    }
    close(report[1]);
    if (::read(report[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::snprintf(r.problem, sizeof r.problem, "no report");
    close(report[0]);
    waitpid(child, nullptr, 0);
    return r;
}

TEST(View, ShowsOnlyTheFramebufferThatWasChecked) {
    if (geteuid() != 0) GTEST_SKIP() << "a stand-in /dev needs root";
    ViewResult same = view_through_link(false);
    if (std::string(same.problem).starts_with("cannot make")) GTEST_SKIP() << same.problem;
    EXPECT_EQ(std::string(same.problem), "");
    EXPECT_EQ(same.fb0, makedev(29, 1)) << "the checked framebuffer is not fb0";
    EXPECT_EQ(same.event0, makedev(13, 70));

    ViewResult swapped = view_through_link(true);
    EXPECT_EQ(std::string(swapped.problem), "/dev/view/fb changed after it was checked; not showing it as /dev/fb0");
    EXPECT_EQ(swapped.fb0, makedev(29, 0)) << "fb0 is not the system's";
}

// The program itself, on this machine's own devices.

// The server is the one beside the launcher, wherever the two were put: a
// launcher alone says so (among whatever else this machine lacks), and
// never runs a server from elsewhere.
TEST(Program, RunsOnlyTheServerBesideIt) {
    char dir[] = "/tmp/drapen-launch-alone-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string alone = std::string(dir) + "/drapen-launch";
    fs::copy_file(DRAPEN_LAUNCH_PATH, alone);
    testkit::Process p(alone, {}, {});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("drapen-launch: the server is not beside drapen-launch: no program " +
                           std::string(dir) + "/drapen\n"),
              std::string::npos)
        << p.err();
    fs::remove_all(dir);
}
TEST(Program, WrongCommandLine) {
    for (auto args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--keyboard"}}) {
        testkit::Process p(DRAPEN_LAUNCH_PATH, args, {});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.err(), "usage: drapen-launch [--keyboard DEV] [--pointer DEV] [--fb DEV] [--list] "
                           "[-- drapen arguments]\n");
        EXPECT_EQ(p.out(), "");
    }
}

// Usage that was asked for is a result: it goes to the standard output with status 0.
TEST(Program, Help) {
    testkit::Process p(DRAPEN_LAUNCH_PATH, {"--help"}, {});
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), "usage: drapen-launch [--keyboard DEV] [--pointer DEV] [--fb DEV] [--list] "
                       "[-- drapen arguments]\n");
}

// The program reads the real devices of the machine, so this can only run where there are none.
// The missing keyboard is fatal, while the missing pointer is just a notice on the standard
// output.
TEST(Program, RefusesWithoutAKeyboard) {
    if (!scan_input(Roots{}).empty()) GTEST_SKIP() << "this machine has input devices";
    testkit::Process p(DRAPEN_LAUNCH_PATH, {}, {});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("drapen-launch: no keyboard found among the input devices"), std::string::npos)
        << p.err();
    EXPECT_EQ(p.out(), "drapen-launch: no pointer found: the server runs without one\n");
}

// Restarted by its unit, the launcher says its reasons once, then one line
// while they hold; new reasons are said in full.
TEST(Program, SaysWhyOnceAcrossRestarts) {
    char dir[] = "/tmp/drapen-launch-runtime-XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::vector<std::string> env{std::string("RUNTIME_DIRECTORY=") + dir};
    const std::string why = "drapen-launch: --keyboard /dev/null is not an input event device\n";
    const std::string still = "drapen-launch: still not starting, for the same reasons as at the try before\n";
    const std::vector<std::string> null_keyboard{"--keyboard", "/dev/null"};
    const struct {
        std::vector<std::string> args;
        std::string err;
    } tries[] = {
        {null_keyboard, why},
        {null_keyboard, still},
        {null_keyboard, still},
        {{"--pointer", "/dev/null"}, "drapen-launch: --pointer /dev/null is not an input event device\n"},
        {null_keyboard, why},
    };
    for (const auto& t : tries) {
        testkit::Process p(DRAPEN_LAUNCH_PATH, t.args, env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.err(), t.err);
    }
    fs::remove_all(dir);
}

// Both options are wrong, and one run must report both, so the first error may not end the checks.
TEST(Program, NamedDeviceThatIsNone) {
    testkit::Process p(DRAPEN_LAUNCH_PATH, {"--keyboard", "/dev/null", "--pointer", "/nonexistent"}, {});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.err(), "drapen-launch: --keyboard /dev/null is not an input event device\n"
                       "drapen-launch: --pointer /nonexistent: No such file or directory\n");
}

}  // namespace
}  // namespace drapen::launch
