// drapen-vm-tty: the console scenario's view of the guest's virtual
// terminals, through the terminals' own ioctls.
//
//   drapen-vm-tty state TTY        prints "display D keyboard K switching S"
//                                  (text|graphics, unicode|xlate|off|raw|
//                                  mediumraw, auto|process)
//   drapen-vm-tty break TTY        graphics mode and keyboard off, as a
//                                  server killed with SIGKILL leaves them
//   drapen-vm-tty hold TTY         holds TTY as a desktop's display server
//                                  does: graphics mode, switching under its
//                                  control (SIGUSR1 for both), every switch
//                                  allowed; prints "holding" once it does,
//                                  and gives TTY back and ends on SIGTERM
//   drapen-vm-tty hangup TTY       hangs TTY up, as systemd does before it
//                                  starts a login prompt there
//   drapen-vm-tty switch N         shows terminal N and waits until it is
//                                  shown (the holder of the current one
//                                  must allow it), for 10 s at most
//   drapen-vm-tty wait N           waits until terminal N is shown
//   drapen-vm-tty session TTY PROG ARG...
//                                  runs PROG in a new session whose
//                                  controlling terminal is TTY, with its
//                                  standard streams on it and SIGINT and
//                                  SIGQUIT at their default, as at a login
// Failures go to standard error with exit status 1.
#include <fcntl.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "drapen-vm-tty: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int open_tty(const char* path, int flags) {
    int fd = ::open(path, flags | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(path);
    return fd;
}

const char* keyboard_name(int mode) {
    switch (mode) {
    case K_RAW: return "raw";
    case K_XLATE: return "xlate";
    case K_MEDIUMRAW: return "mediumraw";
    case K_UNICODE: return "unicode";
    case K_OFF: return "off";
    }
    return "unknown";
}

int state(const char* path) {
    int fd = open_tty(path, O_RDONLY);
    int display = -1;
    int keyboard = -1;
    vt_mode mode{};
    if (::ioctl(fd, KDGETMODE, &display) != 0) fail("KDGETMODE");
    if (::ioctl(fd, KDGKBMODE, &keyboard) != 0) fail("KDGKBMODE");
    if (::ioctl(fd, VT_GETMODE, &mode) != 0) fail("VT_GETMODE");
    std::printf("display %s keyboard %s switching %s\n", display == KD_TEXT ? "text" : "graphics",
                keyboard_name(keyboard), mode.mode == VT_PROCESS ? "process" : "auto");
    return 0;
}

int break_tty(const char* path) {
    int fd = open_tty(path, O_RDWR);
    if (::ioctl(fd, KDSETMODE, KD_GRAPHICS) != 0) fail("KDSETMODE");
    if (::ioctl(fd, KDSKBMODE, K_OFF) != 0) fail("KDSKBMODE");
    return 0;
}

int hold(const char* path) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    int fd = open_tty(path, O_RDWR);
    vt_mode mode{};
    mode.mode = VT_PROCESS;
    mode.relsig = SIGUSR1;
    mode.acqsig = SIGUSR1;
    if (::ioctl(fd, KDSETMODE, KD_GRAPHICS) != 0) fail("KDSETMODE");
    if (::ioctl(fd, VT_SETMODE, &mode) != 0) fail("VT_SETMODE");
    std::printf("holding\n");
    std::fflush(stdout);
    for (int sig = 0; sigwait(&set, &sig) == 0 && sig == SIGUSR1;) {
        // One signal for both: a release when a switch away waits, else
        // the acquire.
        if (::ioctl(fd, VT_RELDISP, 1) != 0) (void)::ioctl(fd, VT_RELDISP, VT_ACKACQ);
    }
    mode.mode = VT_AUTO;
    if (::ioctl(fd, VT_SETMODE, &mode) != 0 || ::ioctl(fd, KDSETMODE, KD_TEXT) != 0) fail("give back");
    return 0;
}

int hang_up(const char* path) {
    int fd = open_tty(path, O_RDWR);
    if (::ioctl(fd, TIOCVHANGUP) != 0) fail("TIOCVHANGUP");
    return 0;
}

// Prints "active N" once terminal N is shown, within 10 s.
int wait_shown(int fd, int n) {
    for (int tenths = 0; tenths < 100; ++tenths) {
        vt_stat st{};
        if (::ioctl(fd, VT_GETSTATE, &st) != 0) fail("VT_GETSTATE");
        if (st.v_active == n) {
            std::printf("active %d\n", n);
            return 0;
        }
        ::usleep(100000);
    }
    std::fprintf(stderr, "drapen-vm-tty: terminal %d was not shown within 10 s\n", n);
    return 1;
}

int switch_to(const char* number, bool activate) {
    int n = std::atoi(number);
    int fd = open_tty("/dev/tty0", O_RDWR);
    if (activate && ::ioctl(fd, VT_ACTIVATE, n) != 0) fail("VT_ACTIVATE");
    return wait_shown(fd, n);
}

int session(const char* path, char** argv) {
    // A process group leader cannot start a session: run in a child then.
    if (::getpgrp() == ::getpid()) {
        pid_t child = ::fork();
        if (child < 0) fail("fork");
        if (child > 0) return 0;
    }
    if (::setsid() < 0) fail("setsid");
    // A shell ignores both for what it starts in the background.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    int fd = open_tty(path, O_RDWR);
    if (::ioctl(fd, TIOCSCTTY, 0) != 0) fail("TIOCSCTTY");
    for (int stream = 0; stream < 3; ++stream) {
        if (::dup2(fd, stream) < 0) fail("dup2");
    }
    ::execv(argv[0], argv);
    fail(argv[0]);
}

}  // namespace

int main(int argc, char** argv) {
    std::string_view verb = argc > 2 ? argv[1] : "";
    if (verb == "state" && argc == 3) return state(argv[2]);
    if (verb == "break" && argc == 3) return break_tty(argv[2]);
    if (verb == "hold" && argc == 3) return hold(argv[2]);
    if (verb == "hangup" && argc == 3) return hang_up(argv[2]);
    if (verb == "switch" && argc == 3) return switch_to(argv[2], true);
    if (verb == "wait" && argc == 3) return switch_to(argv[2], false);
    if (verb == "session" && argc > 3) return session(argv[2], argv + 3);
    std::fprintf(stderr, "usage: drapen-vm-tty state|break|hold|hangup TTY | switch|wait N | session TTY PROG ARG...\n");
    return 1;
}
