// drapen-window: the unchanged drapen on a virtual display, shown live in a
// window on an X or Wayland desktop, so that clients can be written and
// tried without a framebuffer console.
//
//   drapen-window [--size WxH] [drapen arguments]
//
// The window's keyboard is the server's first input device and its mouse
// the second: keys arrive as key events with Linux key codes, motion as
// relative motion, buttons as button events. Escape ends the server as it
// does on a console, and closing the window sends that Escape. The window
// repaints only when the server has finished a pass that may have changed
// the screen (the layer's repaint notice), so an idle server costs nothing
// here, and shows only what it copied while the server was waiting (the
// layer's pass counter), so never half of the next pass. The exit status is
// the server's.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <SDL2/SDL.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <unistd.h>

#include "keymap.hpp"
#include "virtual_display.hpp"

namespace drapen::window {
namespace {

constexpr uint32_t DEFAULT_WIDTH = 1024, DEFAULT_HEIGHT = 768;
constexpr uint32_t MAX_SIDE = 8192;
// How long the server has to end after the Escape that closing the window
// sends, before it is terminated.
constexpr Uint32 CLOSE_GRACE_MS = 2000;
// How soon a copy that the server's drawing spoilt is made again. The
// server's next notice may never come: a wait that ends by its time-out
// counts a pass but sends none.
constexpr int RETRY_MS = 1;

struct Options {
    uint32_t width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
    std::vector<std::string> server_args;
};

// "--size WxH" is the window's own; every other argument goes to drapen.
std::optional<Options> parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--size") != 0) {
            o.server_args.emplace_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc || !vdisplay::parse_size(argv[i + 1], MAX_SIDE, o.width, o.height)) {
            std::fprintf(stderr, "drapen-window: --size wants WIDTHxHEIGHT, each 1 to %u, e.g. --size 1024x768\n",
                         MAX_SIDE);
            return std::nullopt;
        }
        ++i;
    }
    return o;
}

// The directory of this program, from which the server and the layer are
// found: beside it once installed, or in the build tree.
std::string own_directory() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string dir(path);
    return dir.substr(0, dir.rfind('/'));
}

struct Programs {
    std::string server, layer;
};

std::optional<Programs> find_programs() {
    const std::string dir = own_directory();
    const Programs candidates[] = {
        {dir + "/" DRAPEN_WINDOW_INSTALLED_SERVER, dir + "/" DRAPEN_WINDOW_INSTALLED_LAYER},
        {dir + "/" DRAPEN_WINDOW_BUILD_SERVER, dir + "/" DRAPEN_WINDOW_BUILD_LAYER},
    };
    for (const Programs& p : candidates)
        if (::access(p.server.c_str(), X_OK) == 0 && ::access(p.layer.c_str(), R_OK) == 0) return p;
    std::fprintf(stderr, "drapen-window: no drapen and virtual display layer beside %s (looked for %s and %s)\n",
                 dir.c_str(), candidates[0].server.c_str(), candidates[0].layer.c_str());
    return std::nullopt;
}

// Events the repaint watcher posts to the window's queue.
struct Notices {
    Uint32 repaint = 0, server_gone = 0;
};

// Turns the layer's repaint notices into window events, at most one waiting
// at a time, and posts server_gone when the server has closed its end.
void watch_repaints(int fd, Notices notices, std::atomic<bool>& pending) {
    char buf[64];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        SDL_Event e{};
        if (n > 0) {
            if (pending.exchange(true)) continue;
            e.type = notices.repaint;
        } else {
            e.type = notices.server_gone;
        }
        if (SDL_PushEvent(&e) <= 0 && n > 0) pending = false;  // a full queue: the next notice retries
        if (n <= 0) return;
    }
}

// What the window shows, kept to find the rows a repaint changed: the layer
// cannot say which part changed, and copying only those rows to the window
// costs a fraction of a whole screen. A copy reaches the window only when
// the server drew nothing while it was made, so the window never shows two
// frames at once.
class Shown {
public:
    explicit Shown(const VirtualDisplay& display)
        : display_(display), rows_(size_t{display.stride()} * display.height()) {}

    // Copies the rows that differ from what is shown (all of them when
    // `all`) into the window. False when the server may have drawn
    // meanwhile: then nothing has been shown and the update is to be tried
    // again.
    bool update(SDL_Window* window, bool all) {
        if (all) mark(0, static_cast<int>(display_.height()) - 1);
        std::optional<uint64_t> count = display_.whole_screen();
        if (!count) return false;
        copy_changed();
        if (!display_.still_whole(*count)) return false;
        present(window);
        return true;
    }

private:
    void mark(int first, int last) {
        first_ = first_ < 0 ? first : std::min(first_, first);
        last_ = std::max(last_, last);
    }

    // A row copied by a try that came to nothing is marked still: the next
    // try finds it the same as the screen, yet the window lacks it.
    void copy_changed() {
        const auto* screen = static_cast<const unsigned char*>(display_.pixels());
        const size_t stride = display_.stride();
        for (int y = 0; y < static_cast<int>(display_.height()); ++y) {
            const size_t at = static_cast<size_t>(y) * stride;
            if (std::memcmp(&rows_[at], screen + at, stride) == 0) continue;
            std::memcpy(&rows_[at], screen + at, stride);
            mark(y, y);
        }
    }

    void present(SDL_Window* window) {
        SDL_Surface* surface = first_ < 0 ? nullptr : SDL_GetWindowSurface(window);
        if (!surface) return;
        const int w = std::min(static_cast<int>(display_.width()), surface->w);
        const int h = std::min(last_ + 1, surface->h) - first_;
        if (h > 0) {
            const size_t stride = display_.stride();
            SDL_ConvertPixels(w, h, SDL_PIXELFORMAT_RGB888, &rows_[static_cast<size_t>(first_) * stride],
                              static_cast<int>(stride), surface->format->format,
                              static_cast<unsigned char*>(surface->pixels) + first_ * surface->pitch, surface->pitch);
            const SDL_Rect changed{0, first_, w, h};
            SDL_UpdateWindowSurfaceRects(window, &changed, 1);
        }
        first_ = last_ = -1;
    }

    const VirtualDisplay& display_;
    std::vector<unsigned char> rows_;
    int first_ = -1, last_ = -1;  // the rows copied and not yet shown
};

// One event and the report that ends its packet, as a real device sends.
void send_report(VirtualDisplay& display, Device device, uint16_t type, uint16_t code, int32_t value) {
    display.send(device, type, code, value);
    display.send(device, EV_SYN, SYN_REPORT, 0);
}

// Hands one window event to the server's devices.
void forward(const SDL_Event& e, VirtualDisplay& display) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            uint16_t code = linux_key(e.key.keysym.scancode);
            if (code == 0) return;
            int32_t value = e.type == SDL_KEYUP ? 0 : e.key.repeat ? 2 : 1;
            send_report(display, KEYBOARD, EV_KEY, code, value);
            return;
        }
        case SDL_MOUSEMOTION:
            if (e.motion.xrel == 0 && e.motion.yrel == 0) return;
            if (e.motion.xrel != 0) display.send(MOUSE, EV_REL, REL_X, e.motion.xrel);
            if (e.motion.yrel != 0) display.send(MOUSE, EV_REL, REL_Y, e.motion.yrel);
            display.send(MOUSE, EV_SYN, SYN_REPORT, 0);
            return;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            uint16_t code = linux_button(e.button.button);
            if (code != 0) send_report(display, MOUSE, EV_KEY, code, e.type == SDL_MOUSEBUTTONDOWN ? 1 : 0);
            return;
        }
        case SDL_MOUSEWHEEL: {
            const int32_t sign = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1 : 1;
            if (e.wheel.y != 0) send_report(display, MOUSE, EV_REL, REL_WHEEL, sign * e.wheel.y);
            if (e.wheel.x != 0) send_report(display, MOUSE, EV_REL, REL_HWHEEL, sign * e.wheel.x);
            return;
        }
        default:
            return;
    }
}

// Shows the screen and forwards input until the server has gone.
void run(SDL_Window* window, VirtualDisplay& display, Notices notices, std::atomic<bool>& pending) {
    Shown shown(display);
    std::optional<Uint32> closing_since;
    bool again = false;  // an update to try again
    for (;;) {
        SDL_Event e;
        if (!SDL_WaitEventTimeout(&e, again ? RETRY_MS : closing_since ? 100 : -1)) {
            if (again) again = !shown.update(window, false);
            if (closing_since && SDL_GetTicks() - *closing_since > CLOSE_GRACE_MS) display.terminate();
            continue;
        }
        if (e.type == notices.server_gone) return;
        if (e.type == notices.repaint) {
            pending = false;
            again = !shown.update(window, false);
        } else if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_EXPOSED) {
            again = !shown.update(window, true);
        } else if (e.type == SDL_QUIT) {
            if (closing_since) continue;
            closing_since = SDL_GetTicks();
            send_report(display, KEYBOARD, EV_KEY, KEY_ESC, 1);
            send_report(display, KEYBOARD, EV_KEY, KEY_ESC, 0);
        } else {
            forward(e, display);
        }
    }
}

// The window and the library behind it, closed in that order.
class Window {
public:
    Window(uint32_t width, uint32_t height) {
        // The window's surface goes straight to the desktop (shared memory
        // on X11) rather than through a renderer, which on a machine without
        // a GPU would redraw the whole window in software for every change.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            error_ = std::string("SDL_Init: ") + SDL_GetError();
            return;
        }
        initialised_ = true;
        // Without a desktop SDL falls back to drivers that show nothing;
        // only a user who names one (SDL_VIDEODRIVER) gets it.
        const std::string driver = SDL_GetCurrentVideoDriver();
        const char* asked = std::getenv("SDL_VIDEODRIVER");
        if ((driver == "offscreen" || driver == "dummy") && !(asked && driver == asked)) {
            error_ = "no desktop to open a window on (DISPLAY and WAYLAND_DISPLAY are unset)";
            return;
        }
        const std::string title = "drapen " + std::to_string(width) + "x" + std::to_string(height);
        window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   static_cast<int>(width), static_cast<int>(height), 0);
        if (!window_) {
            error_ = std::string("SDL_CreateWindow: ") + SDL_GetError();
            return;
        }
        // The server draws its own pointer; the desktop's would hide it.
        SDL_ShowCursor(SDL_DISABLE);
    }
    ~Window() {
        if (window_) SDL_DestroyWindow(window_);
        if (initialised_) SDL_Quit();
    }
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    [[nodiscard]] SDL_Window* get() const { return window_; }
    [[nodiscard]] const std::string& error() const { return error_; }

private:
    bool initialised_ = false;
    SDL_Window* window_ = nullptr;
    std::string error_;
};

// Removes the devices' directory once this program has ended, however it
// ends: by a signal, even SIGKILL, or through the window library's own exit
// when the desktop goes away. A process of its own, forked while this
// program still has one thread, is told the directory and then waits for
// the end of the pipe, which comes with this program's end. It sits in a
// process group of its own, so that the terminal's signals (Ctrl-C, a
// hang-up) that end this program leave it to do its work. Where this
// program ends in order, the directory is gone already. The server ends
// with this program by itself (VirtualDisplay: the parent's death signal).
class Sweeper {
public:
    Sweeper() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[1]);
            sweep(fds[0]);
        }
        ::close(fds[0]);
        if (pid > 0) fd_ = fds[1];
        else ::close(fds[1]);
    }
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // The directory to remove; the pipe stays open until this program ends.
    void sweep_after_me(const std::string& dir) {
        const std::string line = dir + "\n";
        if (fd_ >= 0) (void)!::write(fd_, line.data(), line.size());
    }

private:
    [[noreturn]] static void sweep(int from) {
        ::setpgid(0, 0);
        int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        std::string text;
        char buf[256];
        for (ssize_t n; (n = ::read(from, buf, sizeof buf)) != 0;)
            if (n > 0) text.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        const std::string dir = text.substr(0, text.find('\n'));
        // Never a link put in the directory's place: only what is in it.
        int dir_fd = dir.empty() ? -1 : ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (DIR* d = dir_fd < 0 ? nullptr : ::fdopendir(dir_fd)) {
            while (const dirent* e = ::readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                    ::unlinkat(::dirfd(d), e->d_name, 0);
            ::closedir(d);
            ::rmdir(dir.c_str());
        }
        ::_exit(0);
    }

    int fd_ = -1;
};

int window_main(int argc, char** argv) {
    std::optional<Options> options = parse_options(argc, argv);
    if (!options) return 1;
    std::optional<Programs> programs = find_programs();
    if (!programs) return 1;
    ::signal(SIGPIPE, SIG_IGN);
    Sweeper sweeper;  // first, while this is the only thread

    // The window first: without a desktop there is no point in a server.
    Window window(options->width, options->height);
    if (!window.get()) {
        std::fprintf(stderr, "drapen-window: %s\n", window.error().c_str());
        return 1;
    }
    VirtualDisplay display(options->width, options->height, programs->server, programs->layer,
                           options->server_args);
    if (!display.started()) {
        std::fprintf(stderr, "drapen-window: %s\n", display.error().c_str());
        return 1;
    }
    sweeper.sweep_after_me(display.dir());
    Uint32 first = SDL_RegisterEvents(2);
    Notices notices{first, first + 1};
    std::atomic<bool> pending{false};
    std::thread watcher(watch_repaints, display.repaint_fd(), notices, std::ref(pending));
    run(window.get(), display, notices, pending);
    watcher.join();
    return display.wait();
}

}  // namespace
}  // namespace drapen::window

int main(int argc, char** argv) { return drapen::window::window_main(argc, argv); }
