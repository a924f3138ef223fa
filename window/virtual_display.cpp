// The virtual display behind the window and the server process on it. The
// directory is the user's own (mode 0700 under $TMPDIR or /tmp), so no other
// user can read the screen or type into it.
#include "virtual_display.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace drapen::window {

VirtualDisplay::VirtualDisplay(uint32_t width, uint32_t height, const std::string& server,
                               const std::string& layer, const std::vector<std::string>& args)
    : width_(width), height_(height) {
    if (!make_devices()) return;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fail("pipe");
        return;
    }
    repaint_fd_ = pipe_fds[0];
    bool spawned = spawn(server, layer, args, pipe_fds[1]);
    // Only the server holds the write end now, so its end is the pipe's.
    ::close(pipe_fds[1]);
    if (!spawned) fail("start " + server);
}

VirtualDisplay::~VirtualDisplay() {
    if (pid_ > 0) {
        terminate();
        (void)wait();
    }
    if (pixels_) ::munmap(pixels_, size_);
    for (int fd : fifos_)
        if (fd >= 0) ::close(fd);
    if (repaint_fd_ >= 0) ::close(repaint_fd_);
    for (const std::string& p : fifo_paths_)
        if (!p.empty()) ::unlink(p.c_str());
    if (!fb_path_.empty()) ::unlink(fb_path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
}

void VirtualDisplay::fail(const std::string& what) {
    if (error_.empty()) error_ = what + ": " + std::strerror(errno);
}

bool VirtualDisplay::make_devices() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/drapen-window-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        fail("mkdtemp " + pattern);
        return false;
    }
    dir_ = pattern;

    fb_path_ = dir_ + "/fb0";
    size_ = size_t{stride()} * height_;
    int fb = ::open(fb_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fb < 0 || ::ftruncate(fb, static_cast<off_t>(size_)) != 0) {
        fail("create " + fb_path_);
        if (fb >= 0) ::close(fb);
        return false;
    }
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fb, 0);
    ::close(fb);
    if (map == MAP_FAILED) {
        fail("mmap " + fb_path_);
        return false;
    }
    pixels_ = map;

    // Opened read-write, each FIFO has a writer from the start: a FIFO that
    // never had one reads as an unplugged device to the server.
    for (int d : {KEYBOARD, MOUSE}) {
        std::string& path = fifo_paths_[static_cast<size_t>(d)];
        path = dir_ + "/event" + std::to_string(d);
        if (::mkfifo(path.c_str(), 0600) != 0) {
            fail("mkfifo " + path);
            path.clear();
            return false;
        }
        int& fd = fifos_[static_cast<size_t>(d)];
        if ((fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
            fail("open " + path);
            return false;
        }
    }
    return true;
}

// The server gets this program's environment with the layer's variables
// in place of any of its own.
bool VirtualDisplay::spawn(const std::string& server, const std::string& layer,
                           const std::vector<std::string>& args, int repaint_writer) {
    std::vector<std::string> env;
    std::string preload = "LD_PRELOAD=" + layer;
    for (char** e = environ; *e; ++e) {
        std::string var = *e;
        if (var.starts_with("DRAPEN_VD_")) continue;
        if (var.starts_with("LD_PRELOAD=")) {
            if (var.size() > 11) preload += ":" + var.substr(11);
            continue;
        }
        env.push_back(var);
    }
    env.push_back(preload);
    env.push_back("DRAPEN_VD_FB=" + fb_path_);
    env.push_back("DRAPEN_VD_GEOMETRY=" + std::to_string(width_) + "," + std::to_string(height_) + ",32," +
                  std::to_string(stride()));
    env.push_back("DRAPEN_VD_EVENT0=" + fifo_paths_[KEYBOARD]);
    env.push_back("DRAPEN_VD_EVENT1=" + fifo_paths_[MOUSE]);
    env.push_back("DRAPEN_VD_REPAINT_FD=" + std::to_string(repaint_writer));

    std::vector<std::string> argv_text{server};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string cannot_run = "drapen-window: cannot run " + server + "\n";
    // Other threads may run by now: the child calls only what is safe
    // after fork() until its exec.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // The write end is the one descriptor the server inherits beyond
        // the standard three.
        int flags = ::fcntl(repaint_writer, F_GETFD);
        if (flags >= 0) ::fcntl(repaint_writer, F_SETFD, flags & ~FD_CLOEXEC);
        ::signal(SIGPIPE, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        (void)!::write(2, cannot_run.data(), cannot_run.size());
        ::_exit(1);
    }
    pid_ = pid;
    return true;
}

void VirtualDisplay::send(Device device, uint16_t type, uint16_t code, int32_t value) {
    input_event ev{};
    ::gettimeofday(&ev.time, nullptr);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    // A FIFO takes a record this small whole or not at all.
    (void)!::write(fifos_[static_cast<size_t>(device)], &ev, sizeof ev);
}

int VirtualDisplay::wait() {
    if (pid_ <= 0) return 1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

void VirtualDisplay::terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
}

}  // namespace drapen::window
