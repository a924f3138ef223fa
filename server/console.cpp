// The virtual terminal beneath the screen; see console.hpp.
//
// The kernel keeps the display mode, the keyboard mode and the switching
// mode per terminal, so the other terminals are never touched. Switching
// under the server's control means the kernel sends SIGUSR1 before it
// switches away and waits for the server to allow it, and SIGUSR2 once the
// terminal is shown again. Those and the terminating signals are blocked
// and read from a signalfd in the poll set, so they are handled between two
// passes and never in the middle of one.
#include "console.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace drapen {

namespace {

int system_open(const char* path) { return ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC); }
int system_close(int fd) { return ::close(fd); }
int system_ioctl(int fd, unsigned long request, uintptr_t arg) { return ::ioctl(fd, request, arg); }
int system_lock(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

}  // namespace

const ConsoleSystem SYSTEM_CONSOLE = {system_open, system_close, system_ioctl, system_lock};

namespace {

constexpr unsigned VT_MAJOR = 4;  // minors 1 to 63 are the virtual terminals
constexpr unsigned LAST_VT = 63;
constexpr int RELEASE_SIGNAL = SIGUSR1;
constexpr int ACQUIRE_SIGNAL = SIGUSR2;
constexpr std::array ENDING_SIGNALS = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Modifier keys held on the input devices, one bit each.
enum Modifier : uint8_t { LEFT_CTRL = 1, RIGHT_CTRL = 2, LEFT_ALT = 4, RIGHT_ALT = 8 };

struct Terminal {
    const ConsoleSystem* sys = nullptr;
    int fd = -1;  // -1: nothing held; /dev/ttyN itself where it may be opened, and then locked
    int vt = 0;
    bool locked = false;
    int keyboard_mode = K_UNICODE;  // given back at the end
    bool away = false;
    uint8_t held = 0;  // Modifier bits
};

Terminal term;
int signal_fd = -1;

// An ioctl through the console system (the kernel, or a test standing in for it).
int vt_ioctl(int fd, unsigned long request, uintptr_t arg) { return term.sys->ioctl(fd, request, arg); }

int vt_ioctl(int fd, unsigned long request, void* arg) { return vt_ioctl(fd, request, reinterpret_cast<uintptr_t>(arg)); }

bool open_by_number();

// An ioctl on the terminal held. A terminal hung up under the server (as when
// a login prompt is started on it) fails every call on the descriptors
// opened before the hang-up with EIO; a descriptor opened after it works.
int terminal_ioctl(unsigned long request, uintptr_t arg) {
    int result = vt_ioctl(term.fd, request, arg);
    if (result == 0 || errno != EIO || !open_by_number()) return result;
    return vt_ioctl(term.fd, request, arg);
}

int terminal_ioctl(unsigned long request, void* arg) { return terminal_ioctl(request, reinterpret_cast<uintptr_t>(arg)); }

// The number of the virtual terminal that fd is, or 0 for any other
// terminal (a pseudo-terminal, a serial line) or a file.
int vt_number(int fd) {
    unsigned int dev = 0;
    if (vt_ioctl(fd, TIOCGDEV, &dev) != 0) return 0;
    unsigned n = ::minor(dev);
    return ::major(dev) == VT_MAJOR && n >= 1 && n <= LAST_VT ? static_cast<int>(n) : 0;
}

// Opens path and keeps it when it is a virtual terminal. The server may not
// open /dev/tty0 (an ordinary user, over ssh) or it is not there: that is
// no terminal of the server's, and nothing is said.
bool open_vt(const char* path) {
    int fd = term.sys->open(path);
    if (fd < 0) return false;
    int vt = vt_number(fd);
    if (vt == 0) {
        (void)term.sys->close(fd);
        return false;
    }
    term.fd = fd;
    term.vt = vt;
    return true;
}

// Opens the terminal held anew by its own name and makes that the one held,
// locked: a live server holds the lock on its terminal for as long as it
// holds the terminal, and the kernel lets go of it when the server is gone,
// however it ended. False, with the terminal as it was, when the name may
// not be opened (a user who reached the terminal only as the controlling
// one) or is another terminal.
bool open_by_number() {
    char path[16];
    std::snprintf(path, sizeof path, "/dev/tty%d", term.vt);
    int fd = term.sys->open(path);
    if (fd < 0) return false;
    if (vt_number(fd) != term.vt) {
        (void)term.sys->close(fd);
        return false;
    }
    (void)term.sys->close(term.fd);  // first: its lock would stand in the way
    term.fd = fd;
    term.locked = term.sys->lock(fd) == 0;
    return true;
}

int active_vt() {
    vt_stat state{};
    return terminal_ioctl(VT_GETSTATE, &state) == 0 ? state.v_active : 0;
}

// Whether another live process holds the terminal: a server whose lock is
// on it, or another program that holds its switching. A program that holds
// switching is told apart from a server by the signals it asked for, as a
// server's is told apart from a gone one by its lock: the kernel names
// neither holder. Switching held with a server's signals and no lock was
// left by a server that was killed; graphics mode without switching held,
// by a program that no longer draws. Both are taken and repaired.
bool held_by_another() {
    if (open_by_number() && !term.locked && (errno == EWOULDBLOCK || errno == EAGAIN)) return true;
    vt_mode mode{};
    if (terminal_ioctl(VT_GETMODE, &mode) != 0 || mode.mode != VT_PROCESS) return false;
    return mode.relsig != RELEASE_SIGNAL || mode.acqsig != ACQUIRE_SIGNAL;
}

// A keyboard found off or raw (left so by a server or a program that was
// killed) would leave the terminal's reader unable to type: it goes back in
// the kernel's default mode instead.
int working_keyboard(int found) { return found == K_XLATE || found == K_UNICODE ? found : K_UNICODE; }

void say_refused(const char* step, int error) {
    std::fprintf(stderr, "drapen: cannot take tty%d (%s: %s); the console may draw over the picture\n",
                 term.vt, step, std::strerror(error));
}

Takeover let_go() {
    (void)term.sys->close(term.fd);
    term.fd = -1;
    return Takeover::refused;
}

Takeover refuse(const char* step) {
    say_refused(step, errno);
    return let_go();
}

// The terminal's suspend key (its keyboard is on when no input device
// opened) and a background server's use of its terminal would stop the
// server while it holds the terminal: switching would then hang, and the
// console stay dark, until someone typed fg blind. They are ignored while
// it is held, and set back as they were found when it is given back.
constexpr std::array STOP_SIGNALS = {SIGTSTP, SIGTTIN, SIGTTOU};
std::array<struct sigaction, STOP_SIGNALS.size()> stop_actions_before{};

void ignore_stop_signals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) ::sigaction(STOP_SIGNALS[i], &ignore, &stop_actions_before[i]);
}

void restore_stop_signals() {
    for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) ::sigaction(STOP_SIGNALS[i], &stop_actions_before[i], nullptr);
}

// A server in the background of the shell on its own terminal would be
// stopped by SIGTTOU for flushing it, and never end; with the signal
// blocked the kernel flushes without it.
void discard_queued_input() {
    sigset_t ttou;
    sigset_t before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    ::sigprocmask(SIG_BLOCK, &ttou, &before);
    (void)terminal_ioctl(TCFLSH, uintptr_t{TCIFLUSH});
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace

Takeover take_terminal(const ConsoleSystem& sys, bool keyboard) {
    term = Terminal{&sys};
    if (!open_vt("/dev/tty") && !open_vt("/dev/tty0")) return Takeover::none;
    if (held_by_another()) {
        std::fprintf(stderr, "drapen: tty%d is held by another program; running without a terminal\n", term.vt);
        return let_go();
    }
    // The display always goes back to text mode: graphics mode found on the
    // server's own terminal was left by a program that no longer draws.
    int found_display = KD_TEXT;
    int found_keyboard = K_UNICODE;
    if (terminal_ioctl(KDGETMODE, &found_display) != 0) return refuse("KDGETMODE");
    if (terminal_ioctl(KDGKBMODE, &found_keyboard) != 0) return refuse("KDGKBMODE");
    term.keyboard_mode = working_keyboard(found_keyboard);

    // Graphics first: from here on the console draws nothing.
    if (terminal_ioctl(KDSETMODE, uintptr_t{KD_GRAPHICS}) != 0) return refuse("KDSETMODE");
    int keys = keyboard ? K_OFF : term.keyboard_mode;
    if (keys != found_keyboard && terminal_ioctl(KDSKBMODE, static_cast<uintptr_t>(keys)) != 0) {
        (void)terminal_ioctl(KDSETMODE, uintptr_t{KD_TEXT});
        return refuse("KDSKBMODE");
    }
    vt_mode mode{};
    mode.mode = VT_PROCESS;
    mode.relsig = RELEASE_SIGNAL;
    mode.acqsig = ACQUIRE_SIGNAL;
    if (terminal_ioctl(VT_SETMODE, &mode) != 0) {
        (void)terminal_ioctl(KDSKBMODE, static_cast<uintptr_t>(term.keyboard_mode));
        (void)terminal_ioctl(KDSETMODE, uintptr_t{KD_TEXT});
        return refuse("VT_SETMODE");
    }
    ignore_stop_signals();
    // Started on a terminal that is not shown: draw once it is.
    term.away = active_vt() != term.vt;
    return Takeover::taken;
}

void give_back_terminal() {
    if (term.fd < 0) return;
    vt_mode mode{};
    mode.mode = VT_AUTO;
    // Nothing more can be done about a failure at the end.
    (void)terminal_ioctl(VT_SETMODE, &mode);
    (void)terminal_ioctl(KDSKBMODE, static_cast<uintptr_t>(term.keyboard_mode));
    // Back in text mode the console redraws its own text.
    (void)terminal_ioctl(KDSETMODE, uintptr_t{KD_TEXT});
    discard_queued_input();
    (void)term.sys->close(term.fd);
    term.fd = -1;
    term.away = false;
    restore_stop_signals();
}

bool console_away() { return term.away; }

// Nothing is drawn between the request and the answer: the loop is here.
// The kernel refuses a release that nobody asked for (a stray SIGUSR1), and
// then the terminal is still shown. A release read while already away
// belongs to a switch back and away again whose acquire is still unread.
void console_release() {
    if (term.fd < 0) return;
    if (terminal_ioctl(VT_RELDISP, uintptr_t{1}) == 0) term.away = true;
}

// Standard signals are read lowest number first, not in the order sent, so
// the release of a later switch may come before this acquire: only the
// terminal shown now counts.
bool console_acquire() {
    if (term.fd < 0 || !term.away || active_vt() != term.vt) return false;
    (void)terminal_ioctl(VT_RELDISP, uintptr_t{VT_ACKACQ});
    term.away = false;
    return true;
}

namespace {

uint8_t modifier_of(uint16_t code) {
    switch (code) {
    case KEY_LEFTCTRL: return LEFT_CTRL;
    case KEY_RIGHTCTRL: return RIGHT_CTRL;
    case KEY_LEFTALT: return LEFT_ALT;
    case KEY_RIGHTALT: return RIGHT_ALT;
    }
    return 0;
}

// The terminal a function key stands for; 0 for any other key.
int terminal_of(uint16_t code) {
    if (code >= KEY_F1 && code <= KEY_F10) return code - KEY_F1 + 1;
    if (code == KEY_F11 || code == KEY_F12) return code - KEY_F11 + 11;
    return 0;
}

}  // namespace

void console_key(uint16_t code, int32_t value) {
    if (term.fd < 0) return;
    if (uint8_t bit = modifier_of(code)) {
        term.held = static_cast<uint8_t>(value != 0 ? term.held | bit : term.held & ~bit);
        return;
    }
    bool chord = (term.held & (LEFT_CTRL | RIGHT_CTRL)) && (term.held & (LEFT_ALT | RIGHT_ALT));
    int n = terminal_of(code);
    if (value != 1 || !chord || term.away || n == 0 || n == term.vt) return;
    // The kernel then asks for the release like for any other switch.
    (void)terminal_ioctl(VT_ACTIVATE, static_cast<uintptr_t>(n));
}

namespace {

sigset_t blocked_before;

// A terminating signal that was ignored when the server started stays
// ignored, so only those with their default action are caught.
sigset_t console_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, RELEASE_SIGNAL);
    sigaddset(&set, ACQUIRE_SIGNAL);
    for (int sig : ENDING_SIGNALS) {
        struct sigaction action{};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) sigaddset(&set, sig);
    }
    return set;
}

}  // namespace

// The signals are blocked before the terminal is taken, so that a switch
// requested at once cannot end the server with SIGUSR1's default action;
// what comes before the descriptor is made waits for it.
void take_console(bool keyboard) {
    sigset_t set = console_signals();
    if (::sigprocmask(SIG_BLOCK, &set, &blocked_before) != 0) return;
    if (take_terminal(SYSTEM_CONSOLE, keyboard) == Takeover::taken) {
        signal_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (signal_fd >= 0) return;
        int error = errno;
        give_back_terminal();
        say_refused("signalfd", error);
    }
    ::sigprocmask(SIG_SETMASK, &blocked_before, nullptr);
}

int console_fd() { return signal_fd; }

ConsoleNews handle_console() {
    bool repaint = false;
    signalfd_siginfo info{};
    while (::read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        int sig = static_cast<int>(info.ssi_signo);
        if (sig == RELEASE_SIGNAL) console_release();
        else if (sig == ACQUIRE_SIGNAL) repaint |= console_acquire();
        else return {.ending_signal = sig};
    }
    // A switch away and back within one read leaves the terminal shown.
    return {.repaint = repaint && !term.away};
}

}  // namespace drapen
