// The virtual display behind the window and the server process on it.
#include "virtual_display.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace drapen::window {

VirtualDisplay::VirtualDisplay(uint32_t width, uint32_t height, const std::string& server,
                               const std::string& layer, const std::vector<std::string>& args)
    : devices_(vdisplay::Screen{.width = width, .height = height}, vdisplay::Wanted{.name = "drapen-window", .passes = true}) {
    if (!devices_.error().empty()) {
        error_ = devices_.error();
        return;
    }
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
    if (repaint_fd_ >= 0) ::close(repaint_fd_);
}

void VirtualDisplay::fail(const std::string& what) {
    if (error_.empty()) error_ = what + ": " + std::strerror(errno);
}

// The server gets this program's environment with the layer's variables
// in place of any of its own.
bool VirtualDisplay::spawn(const std::string& server, const std::string& layer,
                           const std::vector<std::string>& args, int repaint_writer) {
    std::vector<std::string> base;
    for (char** e = environ; *e; ++e) base.emplace_back(*e);
    std::vector<std::string> env = devices_.environment(base, layer, repaint_writer);

    std::vector<std::string> argv_text{server};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string cannot_run = "drapen-window: cannot run " + server + "\n";
    const pid_t parent = ::getpid();
    // Other threads may run by now: the child calls only what is safe
    // after fork() until its exec.
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        // A server whose window is gone would serve a screen nobody sees,
        // with no input to end it by. The signal comes when this thread
        // ends; a parent gone before the request was made is seen at once.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(1);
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
    (void)devices_.send(device, type, code, value);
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
