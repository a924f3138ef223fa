// drapen-window on a real X server (Xvfb): what the window shows is the
// virtual framebuffer, pixel for pixel, and the keys and pointer of the
// window reach a client as Linux input events. The X side is driven the way
// a user would drive it: xwd takes the window's picture, xdotool types and
// moves the pointer through the XTEST extension.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <linux/input-event-codes.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "server.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t WIDTH = 320, HEIGHT = 240;

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// A picture in 0x00RRGGBB pixels, row by row.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
};

uint32_t big_endian(const std::string& bytes, size_t at) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Reads an xwd file of a true-colour window: a header of big-endian 32-bit
// fields, the window's name, a colour table, then the image in ZPixmap
// form, 32 bits a pixel.
std::optional<Picture> read_xwd(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    std::string d{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (d.size() < 100) {
        why = "no xwd header in " + path;
        return std::nullopt;
    }
    auto field = [&](size_t i) { return big_endian(d, i * 4); };
    const uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
    const uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
    const uint32_t red = field(14), green = field(15), blue = field(16), colours = field(19);
    if (format != 2 || bits_per_pixel != 32 || red != 0xFF0000 || green != 0xFF00 || blue != 0xFF) {
        why = "the window is not a 32-bit true-colour image";
        return std::nullopt;
    }
    const size_t image = size_t{header_size} + size_t{colours} * 12;
    if (d.size() < image + size_t{bytes_per_line} * height) {
        why = "the xwd file is short";
        return std::nullopt;
    }
    Picture p{width, height, {}};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            size_t at = image + size_t{y} * bytes_per_line + size_t{x} * 4;
            uint32_t v = byte_order == 0 ? __builtin_bswap32(big_endian(d, at)) : big_endian(d, at);
            p.pixels.push_back(v & 0xFFFFFF);
        }
    }
    return p;
}

// Runs a command to its end; its standard output, or nothing if it failed.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               const std::vector<std::string>& env) {
    Process p(program, args, env);
    std::optional<int> status = p.wait_exit(Timeout{10000});
    if (status != 0) {
        ADD_FAILURE() << program << " failed (" << (status ? std::to_string(*status) : "time-out") << "): " << p.err();
        return std::nullopt;
    }
    return p.out();
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        xvfb_ = find_program("Xvfb");
        xdotool_ = find_program("xdotool");
        xwd_ = find_program("xwd");
        if (!xvfb_ || !xdotool_ || !xwd_)
            GTEST_SKIP() << "Xvfb, xdotool or xwd is missing (tools/install-deps test installs them)";
        char dir[] = "/tmp/drapen-window-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;

        // The X server picks a free display and names it on its output.
        x_.emplace(*xvfb_, std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                                                     "640x480x24"},
                   std::vector<std::string>{});
        ASSERT_TRUE(x_->wait_output("\n", Timeout{10000})) << "Xvfb did not start: " << x_->err();
        display_ = ":" + x_->out().substr(0, x_->out().find('\n'));
        env_ = {"DISPLAY=" + display_, "SDL_VIDEODRIVER=x11", "TMPDIR=" + dir_,
                // The X and SDL libraries keep what they allocated until exit.
                "ASAN_OPTIONS=detect_leaks=0"};

        window_.emplace(DRAPEN_WINDOW_PATH, std::vector<std::string>{"--size", "320x240"}, env_);
        ASSERT_TRUE(window_->wait_output("drapen: listening on /tmp/drapen.sock\n"))
            << window_->out() << window_->err();
        std::optional<std::string> id =
            run(*xdotool_, {"search", "--sync", "--name", "^drapen 320x240$"}, env_);
        ASSERT_TRUE(id && !id->empty());
        window_id_ = id->substr(0, id->find('\n'));
    }

    void TearDown() override {
        window_.reset();
        x_.reset();
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The virtual framebuffer the window shows: the one file drapen-window
    // made under its TMPDIR.
    std::optional<Picture> framebuffer() {
        DIR* d = ::opendir(dir_.c_str());
        if (!d) return std::nullopt;
        std::string fb;
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).starts_with("drapen-window-")) fb = dir_ + "/" + e->d_name + "/fb0";
        ::closedir(d);
        std::ifstream in(fb, std::ios::binary);
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (bytes.size() != size_t{WIDTH} * HEIGHT * 4) return std::nullopt;
        Picture p{WIDTH, HEIGHT, std::vector<uint32_t>(size_t{WIDTH} * HEIGHT)};
        for (size_t i = 0; i < p.pixels.size(); ++i) {
            uint32_t v;
            std::memcpy(&v, &bytes[i * 4], 4);
            p.pixels[i] = v & 0xFFFFFF;
        }
        return p;
    }

    std::optional<Picture> window_picture(std::string& why) {
        const std::string file = dir_ + "/window.xwd";
        if (!run(*xwd_, {"-silent", "-id", window_id_, "-out", file}, env_)) {
            why = "xwd failed";
            return std::nullopt;
        }
        return read_xwd(file, why);
    }

    // Until the window shows exactly the framebuffer: the window repaints
    // soon after the server, not at the same instant. The first differing
    // pixel explains a failure.
    ::testing::AssertionResult window_shows_framebuffer() {
        std::string why = "no picture";
        auto same = [&] {
            std::optional<Picture> fb = framebuffer();
            std::optional<Picture> win = window_picture(why);
            if (!fb || !win) return false;
            if (win->width != fb->width || win->height != fb->height) {
                why = "the window is " + std::to_string(win->width) + "x" + std::to_string(win->height);
                return false;
            }
            for (size_t i = 0; i < fb->pixels.size(); ++i) {
                if (win->pixels[i] == fb->pixels[i]) continue;
                char text[96];
                std::snprintf(text, sizeof text, "pixel (%zu, %zu) is %06X in the window, %06X on the screen",
                              i % WIDTH, i / WIDTH, win->pixels[i], fb->pixels[i]);
                why = text;
                return false;
            }
            return true;
        };
        if (eventually(same, DEFAULT_TIMEOUT, Timeout{50})) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << why;
    }

    bool xdotool(const std::vector<std::string>& args) { return run(*xdotool_, args, env_).has_value(); }

    std::optional<std::string> xvfb_, xdotool_, xwd_;
    std::string dir_, display_, window_id_;
    std::vector<std::string> env_;
    std::optional<Process> x_, window_;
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

    std::optional<Picture> fb = framebuffer();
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
    EXPECT_EQ(window_->wait_exit(), 0) << window_->err();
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
        std::ifstream children("/proc/" + std::to_string(window_->pid()) + "/task/" +
                               std::to_string(window_->pid()) + "/children");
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
    GetParam().end(*window_, *x_, [this](const std::vector<std::string>& args) { return xdotool(args); },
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
