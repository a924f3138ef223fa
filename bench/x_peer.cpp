// The X server on its virtual framebuffer (Xvfb) as a peer of drapen: a
// 1920 x 1080 screen of depth 24 at 32 bits per pixel, one window per
// client, its pixels put from a shared-memory segment with MIT-SHM. A commit
// is XShmPutImage into the window; XSync after it is the round trip that
// the server answers once the pixels are on its screen.
#include "peer.hpp"

#ifndef DRAPEN_BENCH_X11

namespace drapen::bench {

std::unique_ptr<PeerServer> start_x_peer(std::string& why) {
    why = "not measured: built without Xlib and MIT-SHM (libx11-dev, libxext-dev)";
    return nullptr;
}

}  // namespace drapen::bench

#else

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

extern char** environ;

namespace drapen::bench {
namespace {

using Clock = std::chrono::steady_clock;

class XClient : public PeerClient {
public:
    XClient(Display* display, uint32_t width, uint32_t height, int32_t x, int32_t y)
        : display_(display), width_(width), height_(height) {
        int screen = DefaultScreen(display_);
        window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), x, y, width, height, 0, 0, 0);
        XMapWindow(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        image_ = XShmCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, nullptr, &shm_, width,
                                 height);
        if (image_ == nullptr) return;
        size_t bytes = size_t(image_->bytes_per_line) * height;
        shm_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_.shmid < 0) return;
        void* at = shmat(shm_.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return;
        shm_.shmaddr = image_->data = static_cast<char*>(at);
        shm_.readOnly = False;
        attached_ = XShmAttach(display_, &shm_) != 0;
        completion_ = XShmGetEventBase(display_) + ShmCompletion;
        XSync(display_, False);
        shmctl(shm_.shmid, IPC_RMID, nullptr);  // gone once both sides let go
    }
    ~XClient() override {
        if (attached_) XShmDetach(display_, &shm_);
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
        XCloseDisplay(display_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    [[nodiscard]] bool ready() const { return attached_; }

    // The server answers XSync once it has handled everything before it,
    // the put included: there is no earlier answer to a put.
    bool commit() override { return commit_until_shown(); }
    bool commit_until_shown() override {
        XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, width_, height_, False);
        return XSync(display_, False) != 0;
    }
    // The put asks for a ShmCompletion event, sent once the server has
    // read the segment; the client waits for that event alone.
    bool commit_with_completion() override {
        XShmPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, width_, height_, True);
        XEvent ev;
        XIfEvent(display_, &ev, is_completion, reinterpret_cast<XPointer>(&completion_));
        return true;
    }

private:
    static Bool is_completion(Display*, XEvent* ev, XPointer type) {
        return ev->type == *reinterpret_cast<int*>(type);
    }

    Display* display_;
    uint32_t width_, height_;
    int completion_ = -1;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

class XServer : public PeerServer {
public:
    XServer() = default;
    ~XServer() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);  // lets it remove its socket and lock file
            while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool start(std::string& why);
    pid_t pid() const override { return pid_; }

    std::optional<double> connect_and_greet() override {
        auto start = Clock::now();
        Display* d = XOpenDisplay(name_.c_str());
        auto took = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        if (d == nullptr) return std::nullopt;
        XCloseDisplay(d);
        return took;
    }

    std::unique_ptr<PeerClient> client(uint32_t width, uint32_t height, int32_t x, int32_t y) override {
        Display* d = XOpenDisplay(name_.c_str());
        if (d == nullptr) return nullptr;
        auto c = std::make_unique<XClient>(d, width, height, x, y);
        return c->ready() ? std::move(c) : nullptr;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The display number that Xvfb writes to -displayfd once it listens.
std::string read_display(int fd) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    size_t end = text.find('\n');
    if (end == std::string::npos) return "";
    text.resize(end);
    return text.insert(0, 1, ':');
}

bool refuse(std::string& why, const char* text) {
    why = text;
    return false;
}

bool XServer::start(std::string& why) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return refuse(why, "not measured: no pipe");
    std::vector<std::string> text{"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                  "-noreset"};
    std::vector<char*> argv;
    for (std::string& t : text) argv.push_back(t.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/tmp/drapen-bench-xvfb.log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (rc != 0) {
        pid_ = -1;
        close(ready[0]);
        return refuse(why, "not measured: Xvfb not installed");
    }
    name_ = read_display(ready[0]);
    close(ready[0]);
    if (name_.empty()) return refuse(why, "not measured: Xvfb did not start");
    Display* d = XOpenDisplay(name_.c_str());
    if (d == nullptr) return refuse(why, "not measured: no connection to Xvfb");
    int major = 0, minor = 0;
    Bool pixmaps = False;
    bool shm = XShmQueryVersion(d, &major, &minor, &pixmaps) != 0;
    XCloseDisplay(d);
    if (!shm) return refuse(why, "not measured: Xvfb without MIT-SHM");
    return true;
}

}  // namespace

std::unique_ptr<PeerServer> start_x_peer(std::string& why) {
    XInitThreads();  // client threads run at once, each on a display of its own
    auto server = std::make_unique<XServer>();
    if (!server->start(why)) return nullptr;
    return server;
}

}  // namespace drapen::bench

#endif
