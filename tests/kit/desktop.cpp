// drapen-window on Xvfb, its picture through xwd and its input through
// xdotool (desktop.hpp).
#include "desktop.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace drapen::testkit {
namespace {

uint32_t big_endian(const std::string& bytes, size_t at) {
    // The cast through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the higher bytes.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// A file that cannot be opened gives an empty string, which the callers catch by checking the
// size.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // For "/usr/bin:/bin" the first entry is 0 to 8 and the second 9 to 13; `from` then becomes
    // 14, past the size of 13, and the loop ends.
    for (size_t from = 0; from <= dirs.size();) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return std::nullopt;
}

// A header of big-endian 32-bit fields, the window's name, a colour table,
// then the image in ZPixmap form.
std::optional<Image> read_xwd(const std::string& path, std::string& why) {
    const std::string d = read_file(path);
    // The fixed part is 25 fields of 4 bytes. The last one used below is field 19, which ends at
    // byte 80.
    if (d.size() < 100) {
        why = "no xwd header in " + path;
        return std::nullopt;
    }
    auto field = [&](size_t i) { return big_endian(d, i * 4); };
    const uint32_t header_size = field(0), format = field(2), width = field(4), height = field(5);
    const uint32_t byte_order = field(7), bits_per_pixel = field(11), bytes_per_line = field(12);
    const uint32_t red = field(14), green = field(15), blue = field(16), colours = field(19);
    // Format 2 is ZPixmap. With these masks a pixel's low 24 bits are red, green, blue from the
    // top down, which is the form that framebuffer() returns and the tests compare with.
    if (format != 2 || bits_per_pixel != 32 || red != 0xFF0000 || green != 0xFF00 || blue != 0xFF) {
        why = "the window is not a 32-bit true-colour image";
        return std::nullopt;
    }
    // The header size already includes the window's name, and each colour table entry takes 12
    // bytes: a header of 107 bytes and 256 colours put the image at 107 + 3072 = 3179.
    const size_t image = size_t{header_size} + size_t{colours} * 12;
    if (d.size() < image + size_t{bytes_per_line} * height) {
        why = "the xwd file is short";
        return std::nullopt;
    }
    Image p{width, height, {}};
    p.pixels.reserve(size_t{width} * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Rows are found by bytes_per_line and not by width * 4, because a row may be padded.
            size_t at = image + size_t{y} * bytes_per_line + size_t{x} * 4;
            // Byte order 0 means least significant byte first: the bytes 40 30 20 00 read as
            // 0x40302000 and are swapped to 0x00203040.
            uint32_t v = byte_order == 0 ? __builtin_bswap32(big_endian(d, at)) : big_endian(d, at);
            // The top byte belongs to no colour mask and may hold anything, so it must not take
            // part in comparisons.
            p.pixels.push_back(v & 0xFFFFFF);
        }
    }
    return p;
}

std::optional<std::string> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env) {
    Process p(program, args, env);
    std::optional<int> status = p.wait_exit(Timeout{10000});
    // An empty status, meaning a time-out, also compares unequal to 0, so this one test covers
    // both kinds of failure.
    if (status != 0) {
        // ADD_FAILURE marks the running test as failed but does not stop it. A single failed run
        // therefore fails the test, even inside a check that is being retried.
        ADD_FAILURE() << program << " failed (" << (status ? std::to_string(*status) : "time-out") << "): " << p.err();
        return std::nullopt;
    }
    return p.out();
}

std::string Desktop::missing() {
    for (const char* program : {"Xvfb", "xdotool", "xwd"})
        if (!find_program(program))
            return std::string(program) + " is missing (tools/install-deps test installs it)";
    return {};
}

// Nothing is started here; start() has to succeed before the other calls have a display and a
// window to work on.
Desktop::Desktop(std::string window_program, uint32_t width, uint32_t height)
    : window_program_(std::move(window_program)), width_(width), height_(height),
      xdotool_(find_program("xdotool").value_or("xdotool")), xwd_(find_program("xwd").value_or("xwd")) {}

Desktop::~Desktop() {
    // The window goes before the X server it is connected to, and the directory last, since the
    // window keeps its files there. An empty dir_ means start() never made one.
    window_.reset();
    x_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
}

::testing::AssertionResult Desktop::start() {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char dir[] = "/tmp/drapen-window-test-XXXXXX";
    if (!::mkdtemp(dir)) return ::testing::AssertionFailure() << "mkdtemp: " << std::strerror(errno);
    dir_ = dir;
    // The X server picks a free display and names it on its output.
    x_.emplace(find_program("Xvfb").value_or("Xvfb"),
               std::vector<std::string>{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"},
               std::vector<std::string>{});
    // Waiting for the newline makes sure the whole display number is there: the output "12\n"
    // becomes DISPLAY=:12 below, where half of it would name another display.
    if (!x_->wait_output("\n", Timeout{10000})) return ::testing::AssertionFailure() << "Xvfb did not start: " << x_->err();
    env_ = {"DISPLAY=:" + x_->out().substr(0, x_->out().find('\n')), "SDL_VIDEODRIVER=x11", "TMPDIR=" + dir_,
            // The X and SDL libraries keep what they allocated until exit.
            "ASAN_OPTIONS=detect_leaks=0"};

    const std::string size = std::to_string(width_) + "x" + std::to_string(height_);
    window_.emplace(window_program_, std::vector<std::string>{"--size", size}, env_);
    if (!window_->wait_output("drapen: listening on /tmp/drapen.sock\n"))
        return ::testing::AssertionFailure() << "the window's server does not listen: " << window_->out() << window_->err();
    // With --sync the search waits until the window exists. The name is a regular expression
    // anchored at both ends, so for 320x240 only a window titled exactly "drapen 320x240" matches.
    std::optional<std::string> id = run_to_end(xdotool_, {"search", "--sync", "--name", "^drapen " + size + "$"}, env_);
    if (!id || id->empty()) return ::testing::AssertionFailure() << "no window named \"drapen " << size << "\"";
    // The search prints one id to a line; the first is the window used from here on.
    window_id_ = id->substr(0, id->find('\n'));
    // X sends key events to the window with the focus, so tests that type need this done before
    // start() returns.
    if (!xdotool({"windowfocus", "--sync", window_id_})) return ::testing::AssertionFailure() << "no focus";
    return ::testing::AssertionSuccess();
}

// The one file drapen-window made under its TMPDIR.
std::optional<Image> Desktop::framebuffer() const {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return std::nullopt;
    std::string fb;
    while (dirent* e = ::readdir(d))
        if (std::string(e->d_name).starts_with("drapen-window-")) fb = dir_ + "/" + e->d_name + "/fb0";
    ::closedir(d);
    const std::string bytes = read_file(fb);
    // Only a complete picture of the expected size is accepted. This also covers a missing file,
    // which reads as empty.
    if (bytes.size() != size_t{width_} * height_ * 4) return std::nullopt;
    Image p{width_, height_, std::vector<uint32_t>(size_t{width_} * height_)};
    for (size_t i = 0; i < p.pixels.size(); ++i) {
        uint32_t v;
        std::memcpy(&v, &bytes[i * 4], 4);
        // The same mask as in read_xwd(), so that pixels from the two sources can be compared
        // directly.
        p.pixels[i] = v & 0xFFFFFF;
    }
    return p;
}

std::optional<Image> Desktop::window_picture(std::string& why) {
    // Each picture overwrites the last one in the test's own directory, which the destructor
    // removes.
    const std::string file = dir_ + "/window.xwd";
    if (!run_to_end(xwd_, {"-silent", "-id", window_id_, "-out", file}, env_)) {
        why = "xwd failed";
        return std::nullopt;
    }
    return read_xwd(file, why);
}

::testing::AssertionResult Desktop::window_shows_framebuffer() {
    return window_until([&](const Image& win) -> std::string {
        // The framebuffer is read afresh on each attempt, next to a fresh window picture. A
        // repaint that falls between the two shows as a difference and is settled by a later
        // attempt.
        std::optional<Image> fb = framebuffer();
        if (!fb) return "no framebuffer under " + dir_;
        // The sizes must agree first, because the loop below uses one index for both pixel arrays.
        if (win.width != fb->width || win.height != fb->height)
            return "the window is " + std::to_string(win.width) + "x" + std::to_string(win.height);
        for (size_t i = 0; i < fb->pixels.size(); ++i) {
            if (win.pixels[i] == fb->pixels[i]) continue;
            char text[96];
            // The index is turned back into coordinates: at a width of 320, index 650 is pixel
            // (10, 2).
            std::snprintf(text, sizeof text, "pixel (%zu, %zu) is %06X in the window, %06X on the screen",
                          i % width_, i / width_, win.pixels[i], fb->pixels[i]);
            return text;
        }
        return {};
    });
}

::testing::AssertionResult Desktop::window_until(const std::function<std::string(const Image&)>& wrong) {
    // `wrong` returns an empty string when the picture is right and the reason when it is not.
    // Each attempt overwrites `why`, so the failure message describes the last picture taken.
    std::string why = "no picture";
    auto holds = [&] {
        std::optional<Image> win = window_picture(why);
        if (!win) return false;
        why = wrong(*win);
        return why.empty();
    };
    if (eventually(holds, DEFAULT_TIMEOUT, Timeout{50})) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
}

::testing::AssertionResult Desktop::window_pixel_is(uint32_t x, uint32_t y, uint32_t pixel) {
    return window_until([&](const Image& win) -> std::string {
        // The range is checked before pixel() is called, and a window that is too small is
        // reported by its size.
        if (x >= win.width || y >= win.height) return "the window is " + std::to_string(win.width) + "x" +
                                                      std::to_string(win.height);
        if (win.pixel(x, y) == pixel) return {};
        char text[80];
        std::snprintf(text, sizeof text, "the window's pixel (%u, %u) is %06X, not %06X", x, y, win.pixel(x, y),
                      pixel);
        return text;
    });
}

// Success depends on the exit status alone; a command that prints nothing still counts as done.
bool Desktop::xdotool(const std::vector<std::string>& args) { return run_to_end(xdotool_, args, env_).has_value(); }

bool Desktop::pointer_to(uint32_t x, uint32_t y) {
    // Wherever either pointer was, a move from the far corner to the near
    // one takes the server's to its corner too.
    auto move = [&](uint32_t to_x, uint32_t to_y) {
        return xdotool({"mousemove", "--window", window_id_, std::to_string(to_x), std::to_string(to_y)});
    };
    // For a 320x240 window the moves go to (319, 239), (0, 0) and then the target. Both pointers
    // leave from the same corner on the last move, so they end at the same place. A failed move
    // stops the sequence.
    return move(width_ - 1, height_ - 1) && move(0, 0) && move(x, y);
}

}  // namespace drapen::testkit
