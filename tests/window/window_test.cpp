// drapen-window on a real X server (Xvfb): what the window shows is the
// virtual framebuffer, pixel for pixel, and the keys and pointer of the
// window reach a client as Linux input events. The X side is driven the way
// a user would drive it (desktop.hpp).
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client.hpp"
#include "desktop.hpp"
#include "server.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t WIDTH = 320, HEIGHT = 240;

class Window : public DesktopTest {
protected:
    Window() : DesktopTest(DRAPEN_WINDOW_PATH, WIDTH, HEIGHT) {}
    void SetUp() override {
        DesktopTest::SetUp();
        if (!ready()) return;
        window_id_ = desktop_->window_id();
        dir_ = desktop_->dir();
    }

    std::optional<Image> framebuffer() { return desktop_->framebuffer(); }
    ::testing::AssertionResult window_shows_framebuffer() { return desktop_->window_shows_framebuffer(); }
    bool xdotool(const std::vector<std::string>& args) { return desktop_->xdotool(args); }

    std::string window_id_, dir_;
};

// Reads input events until one with this type, code and value; false at the
// time-out.
bool receive_event(Client& c, uint16_t type, uint16_t code, int32_t value, std::vector<std::string>& seen) {
    while (std::optional<std::vector<uint8_t>> msg = c.read_msg()) {
        std::optional<MsgInputEvent> ev = decode<MsgInputEvent>(*msg);
        if (!ev) continue;
        if (ev->type != EV_SYN)
            seen.push_back(std::to_string(ev->type) + "/" + std::to_string(ev->code) + "/" + std::to_string(ev->value));
        if (ev->type == type && ev->code == code && ev->value == value) return true;
    }
    return false;
}

std::string joined(const std::vector<std::string>& seen) {
    std::string s;
    for (const std::string& e : seen) s += e + " ";
    return s.empty() ? "none" : s;
}

TEST_F(Window, ShowsTheScreenAndGivesTheClientItsInput) {
    std::optional<Client> c = Client::connect();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send_msg(make_hello(1)));
    ASSERT_TRUE(c->read_msg());
    ASSERT_TRUE(c->send_msg(make_create(2, 100, 60, 40, 30)));
    std::optional<std::vector<uint8_t>> reply = c->read_msg();
    ASSERT_TRUE(reply);
    std::optional<MsgSurfaceCreated> created = decode<MsgSurfaceCreated>(*reply);
    ASSERT_TRUE(created);
    std::optional<SharedSurface> surface = SharedSurface::attach(*created);
    ASSERT_TRUE(surface);
    // Every pixel different, so that a shifted or mirrored copy shows.
    for (uint32_t y = 0; y < 60; ++y)
        for (uint32_t x = 0; x < 100; ++x) surface->set(x, y, (x * 2) << 16 | (y * 4) << 8 | ((x + y) & 0xFF));
    ASSERT_TRUE(c->send_msg(make_commit(3, created->hdr.surface_id)));
    reply = c->read_msg();
    ASSERT_TRUE(reply && header_of(*reply).op == MSG_COMMIT_DONE);
    ASSERT_TRUE(c->sync());

    std::optional<Image> fb = framebuffer();
    ASSERT_TRUE(fb);
    EXPECT_EQ(fb->pixels[size_t{30 + 59} * WIDTH + 40 + 99], (99u * 2) << 16 | (59u * 4) << 8 | 158u)
        << "the surface is not on the screen";
    EXPECT_TRUE(window_shows_framebuffer());

    std::vector<std::string> seen;
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", window_id_}));
    ASSERT_TRUE(xdotool({"key", "a"}));
    EXPECT_TRUE(receive_event(*c, EV_KEY, KEY_A, 1, seen)) << "events: " << joined(seen);
    EXPECT_TRUE(receive_event(*c, EV_KEY, KEY_A, 0, seen)) << "events: " << joined(seen);
    // Each arrow is its own key, in the order typed.
    ASSERT_TRUE(xdotool({"key", "Left", "Right"}));
    EXPECT_TRUE(receive_event(*c, EV_KEY, KEY_LEFT, 1, seen)) << "events: " << joined(seen);
    EXPECT_TRUE(receive_event(*c, EV_KEY, KEY_RIGHT, 1, seen)) << "events: " << joined(seen);

    ASSERT_TRUE(xdotool({"mousemove", "--window", window_id_, "60", "50"}));
    ASSERT_TRUE(xdotool({"mousemove_relative", "--", "7", "-4"}));
    EXPECT_TRUE(receive_event(*c, EV_REL, REL_X, 7, seen)) << "events: " << joined(seen);
    EXPECT_TRUE(receive_event(*c, EV_REL, REL_Y, -4, seen)) << "events: " << joined(seen);
    ASSERT_TRUE(xdotool({"click", "3"}));
    EXPECT_TRUE(receive_event(*c, EV_KEY, BTN_RIGHT, 1, seen)) << "events: " << joined(seen);
    EXPECT_TRUE(receive_event(*c, EV_KEY, BTN_RIGHT, 0, seen)) << "events: " << joined(seen);
    // The wheel turned away from the user (X button 4) is a positive step,
    // as an evdev mouse reports it, and towards the user a negative one.
    ASSERT_TRUE(xdotool({"click", "4"}));
    EXPECT_TRUE(receive_event(*c, EV_REL, REL_WHEEL, 1, seen)) << "events: " << joined(seen);
    ASSERT_TRUE(xdotool({"click", "5"}));
    EXPECT_TRUE(receive_event(*c, EV_REL, REL_WHEEL, -1, seen)) << "events: " << joined(seen);
    // The pointer has moved: the window follows.
    ASSERT_TRUE(c->sync());
    EXPECT_TRUE(window_shows_framebuffer());

    // Escape ends the server, and with it the window, in order.
    ASSERT_TRUE(xdotool({"key", "Escape"}));
    EXPECT_EQ(desktop_->window().wait_exit(), 0) << desktop_->window().err();
    EXPECT_TRUE(c->wait_closed());
}

// How the window program may end without Escape or closing the window.
struct Ending {
    const char* name;
    void (*end)(Process& window, Process& x, const std::function<bool(const std::vector<std::string>&)>& xdotool,
                const std::string& window_id);
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class WindowEnds : public Window, public ::testing::WithParamInterface<Ending> {
protected:
    // The server: the child of the window program that runs drapen.
    pid_t server_pid() const {
        std::ifstream children("/proc/" + std::to_string(desktop_->window().pid()) + "/task/" +
                               std::to_string(desktop_->window().pid()) + "/children");
        for (pid_t pid; children >> pid;) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "drapen") return pid;
        }
        return -1;
    }

    // Gone, or a zombie that nobody has reaped yet.
    static bool ended(pid_t pid) {
        char state = process_state(pid);
        return state == '\0' || state == 'Z';
    }

    // What drapen-window made under its TMPDIR and left there.
    std::vector<std::string> left_in_tmpdir() const {
        std::vector<std::string> left;
        DIR* d = ::opendir(dir_.c_str());
        while (const dirent* e = d ? ::readdir(d) : nullptr)
            if (std::string(e->d_name).starts_with("drapen-window-")) left.emplace_back(e->d_name);
        if (d) ::closedir(d);
        return left;
    }
};

// However the window program ends, its server ends with it (no socket to
// connect to, no process serving a screen nobody sees) and its devices'
// directory is removed.
TEST_P(WindowEnds, TheServerEndsWithItAndNothingIsLeft) {
    const pid_t server = server_pid();
    ASSERT_GT(server, 0) << "no server under the window program";
    ASSERT_TRUE(Client::connect()) << "the server does not listen";
    GetParam().end(desktop_->window(), desktop_->x(), [this](const std::vector<std::string>& args) { return xdotool(args); },
                   window_id_);
    EXPECT_TRUE(eventually([&] { return ended(server); }, DEFAULT_TIMEOUT, Timeout{20})) << "the server still runs";
    EXPECT_TRUE(eventually([] { return !Client::connect(); }, DEFAULT_TIMEOUT, Timeout{20}))
        << "the socket still takes connections";
    EXPECT_TRUE(eventually([&] { return left_in_tmpdir().empty(); }, DEFAULT_TIMEOUT, Timeout{20}))
        << "left behind: " << (left_in_tmpdir().empty() ? "" : left_in_tmpdir()[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, WindowEnds,
    ::testing::Values(
        Ending{"killed", [](Process& w, Process&, const auto&, const std::string&) { ASSERT_TRUE(w.kill(SIGKILL)); }},
        Ending{"hung_up", [](Process& w, Process&, const auto&, const std::string&) { ASSERT_TRUE(w.kill(SIGHUP)); }},
        Ending{"desktop_gone", [](Process&, Process& x, const auto&, const std::string&) { ASSERT_TRUE(x.kill(SIGKILL)); }},
        // The window destroyed with its X client, as xkill does.
        Ending{"client_killed",
               [](Process&, Process&, const auto& xdotool, const std::string& id) {
                   ASSERT_TRUE(xdotool({"windowkill", id}));
               }}),
    [](const auto& info) { return std::string(info.param.name); });

// A size each of whose sides is from 1 to 8192 pixels, and nothing else, is
// taken; anything else is refused before a window or a server is made.
TEST(WindowOptions, SizeOutOfRangeIsRefused) {
    for (const char* size : {"0x240", "320x0", "8193x240", "320x8193", "320", "320x", "x240", "-1x240"}) {
        Process window(DRAPEN_WINDOW_PATH, {"--size", size}, {"DISPLAY=", "WAYLAND_DISPLAY=", "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_EQ(window.wait_exit(), 1) << size;
        EXPECT_EQ(window.err(), "drapen-window: --size wants WIDTHxHEIGHT, each 1 to 8192, e.g. --size 1024x768\n")
            << size;
        EXPECT_NE(::access(SOCKET_PATH, F_OK), 0) << size << ": a server was started";
    }
}

// Without a desktop there is no window to show the server in: no server
// is started, and the one line says why.
TEST(WindowWithoutDesktop, SaysSoAndStartsNoServer) {
    Process window(DRAPEN_WINDOW_PATH, {},
                   {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "SDL_VIDEODRIVER=", "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(window.wait_exit(), 1);
    EXPECT_NE(window.err().find("drapen-window: no desktop to open a window on"), std::string::npos)
        << window.err();
    EXPECT_EQ(window.out(), "");
    EXPECT_NE(::access(SOCKET_PATH, F_OK), 0) << "a server was started";
}

}  // namespace
}  // namespace drapen::testkit
