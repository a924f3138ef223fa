// The choice of terminal, the takeover, the switching and the give-back, on
// a stand-in for the kernel's virtual terminals: what each terminal's modes
// are while the server holds it and after, and what is printed.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <linux/input.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>

#include "console.hpp"

namespace drapen {
namespace {

constexpr int PTY = 0;      // a terminal that is no virtual terminal
constexpr int SERIAL = 64;  // ttyS0 shares the virtual terminals' major

struct Vt {
    int kd = KD_TEXT;
    int kb = K_UNICODE;
    int mode = VT_AUTO;
    int flushes = 0;
    int relsig = 0, acqsig = 0;  // of the process that holds switching
    int lock = -1;  // the descriptor holding the lock; OTHER: another process's
};

constexpr int OTHER = 1000;

// The kernel as far as the console handling sees it. Opening a path gives
// the terminal named in `ctty` or `tty0` (a number, PTY or SERIAL), or
// fails with the negated error number given there; /dev/ttyN gives N, or
// fails with `by_name` when that is an error number.
struct Kernel {
    int ctty = -ENXIO;
    int tty0 = -ENOENT;
    int by_name = 0;
    std::set<int> hung_up;  // descriptors opened before their terminal was hung up
    int active = 1;
    int switch_to = 0;  // a switch waiting for the holder's answer
    unsigned long refuse = 0;
    std::array<Vt, SERIAL + 1> vts{};
    std::map<int, int> open;  // descriptor -> terminal
    int next_fd = 10;
    int calls = 0;

    int opened(int what) {
        if (what < 0) {
            errno = -what;
            return -1;
        }
        open[next_fd] = what;
        return next_fd++;
    }

    int open_path(const std::string& path) {
        if (path == "/dev/tty") return opened(ctty);
        if (path == "/dev/tty0") return opened(tty0);
        return opened(by_name < 0 ? by_name : std::stoi(path.substr(8)));
    }

    int close(int fd) {
        for (Vt& vt : vts)
            if (vt.lock == fd) vt.lock = -1;
        hung_up.erase(fd);
        return open.erase(fd) == 1 ? 0 : -1;
    }

    int lock(int fd) {
        Vt& vt = vts.at(open.at(fd));
        if (vt.lock >= 0 && vt.lock != fd) {
            errno = EWOULDBLOCK;
            return -1;
        }
        vt.lock = fd;
        return 0;
    }

    void hang_up(int n) {
        for (auto [fd, what] : open)
            if (what == n) hung_up.insert(fd);
    }

    int ioctl(int fd, unsigned long request, uintptr_t arg) {
        ++calls;
        Vt& vt = vts.at(open.at(fd));
        int* value = reinterpret_cast<int*>(arg);
        if (hung_up.contains(fd)) {
            errno = EIO;
            return -1;
        }
        if (request == refuse) {
            errno = EPERM;
            return -1;
        }
        switch (request) {
        case TIOCGDEV: {
            int n = open.at(fd);
            *reinterpret_cast<unsigned*>(arg) = static_cast<unsigned>(n == PTY ? makedev(136, 3) : makedev(4, n));
            return 0;
        }
        case KDGETMODE: *value = vt.kd; return 0;
        case KDGKBMODE: *value = vt.kb; return 0;
        case KDSETMODE: vt.kd = static_cast<int>(arg); return 0;
        case KDSKBMODE: vt.kb = static_cast<int>(arg); return 0;
        case VT_SETMODE: {
            const auto* m = reinterpret_cast<vt_mode*>(arg);
            vt.mode = m->mode;
            vt.relsig = m->relsig;
            vt.acqsig = m->acqsig;
            return 0;
        }
        case VT_GETMODE: {
            auto* m = reinterpret_cast<vt_mode*>(arg);
            *m = vt_mode{};
            m->mode = static_cast<char>(vt.mode);
            m->relsig = static_cast<short>(vt.relsig);
            m->acqsig = static_cast<short>(vt.acqsig);
            return 0;
        }
        case VT_GETSTATE: reinterpret_cast<vt_stat*>(arg)->v_active = static_cast<unsigned short>(active); return 0;
        case TCFLSH: ++vt.flushes; return 0;
        case VT_ACTIVATE: switch_to = static_cast<int>(arg); return 0;  // then asks the holder
        case VT_RELDISP:
            if (arg == 1 && switch_to != 0) {
                active = switch_to;
                switch_to = 0;
                return 0;
            }
            if (arg == VT_ACKACQ) return 0;
            errno = EINVAL;
            return -1;
        }
        errno = ENOTTY;
        return -1;
    }
};

Kernel kernel;

const ConsoleSystem STAND_IN = {
    [](const char* path) { return kernel.open_path(path); },
    [](int fd) { return kernel.close(fd); },
    [](int fd, unsigned long request, uintptr_t arg) { return kernel.ioctl(fd, request, arg); },
    [](int fd) { return kernel.lock(fd); },
};

struct Modes {
    int kd, kb, mode;
    bool operator==(const Modes&) const = default;
};

void PrintTo(const Modes& m, std::ostream* os) { *os << "kd " << m.kd << " kb " << m.kb << " vt mode " << m.mode; }

Modes modes_of(int vt) { return {kernel.vts[vt].kd, kernel.vts[vt].kb, kernel.vts[vt].mode}; }

constexpr Modes TEXT = {KD_TEXT, K_UNICODE, VT_AUTO};
constexpr Modes HELD = {KD_GRAPHICS, K_OFF, VT_PROCESS};

struct TakeCase {
    const char* name;
    int ctty, tty0;
    Modes found;  // of the terminal that is looked at
    bool keyboard;
    unsigned long refuse;
    Takeover result;
    int vt;  // the terminal looked at, 0 for none
    Modes held, after;
    const char* message;
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class Take : public ::testing::TestWithParam<TakeCase> {
protected:
    void SetUp() override {
        const TakeCase& c = GetParam();
        kernel = Kernel{};
        kernel.ctty = c.ctty;
        kernel.tty0 = c.tty0;
        kernel.refuse = c.refuse;
        if (c.vt != 0) {
            kernel.active = c.vt;
            kernel.vts[c.vt] = Vt{c.found.kd, c.found.kb, c.found.mode};
        }
    }
};

TEST_P(Take, HoldsAndGivesBack) {
    const TakeCase& c = GetParam();
    ::testing::internal::CaptureStderr();
    Takeover result = take_terminal(STAND_IN, c.keyboard);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    ASSERT_EQ(result, c.result);
    EXPECT_EQ(kernel.open.size(), result == Takeover::taken ? 1u : 0u) << "only a held terminal stays open";
    if (c.vt != 0) {
        EXPECT_EQ(modes_of(c.vt), c.held);
    }
    EXPECT_FALSE(console_away());

    ::testing::internal::CaptureStderr();
    give_back_terminal();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(kernel.open.empty());
    if (c.vt == 0) return;
    EXPECT_EQ(modes_of(c.vt), c.after);
    EXPECT_EQ(kernel.vts[c.vt].flushes, result == Takeover::taken ? 1 : 0) << "queued input discarded";
}

constexpr TakeCase TAKE_CASES[] = {
    // Without a virtual terminal nothing is touched and nothing is said.
    {"NoTerminal", -ENXIO, -ENOENT, TEXT, true, 0, Takeover::none, 0, {}, {}, ""},
    {"SshWithoutTty0", PTY, -EACCES, TEXT, true, 0, Takeover::none, 0, {}, {}, ""},
    {"SerialLine", SERIAL, -ENOENT, TEXT, true, 0, Takeover::none, SERIAL, TEXT, TEXT, ""},
    // The controlling terminal first, else the one in the foreground.
    {"ControllingVt", 1, -ENOENT, TEXT, true, 0, Takeover::taken, 1, HELD, TEXT, ""},
    {"ForegroundThroughTty0", PTY, 3, TEXT, true, 0, Takeover::taken, 3, HELD, TEXT, ""},
    {"SerialThenTty0", SERIAL, 2, TEXT, true, 0, Takeover::taken, 2, HELD, TEXT, ""},
    // Left by a server killed with SIGKILL: given back usable, not as found.
    {"FoundInGraphicsKeyboardOff", 1, -ENOENT, {KD_GRAPHICS, K_OFF, VT_AUTO}, true, 0, Takeover::taken, 1, HELD,
     TEXT, ""},
    {"FoundRaw", 1, -ENOENT, {KD_TEXT, K_MEDIUMRAW, VT_AUTO}, true, 0, Takeover::taken, 1, HELD, TEXT, ""},
    {"FoundTranslating", 1, -ENOENT, {KD_TEXT, K_XLATE, VT_AUTO}, true, 0, Takeover::taken, 1, HELD,
     {KD_TEXT, K_XLATE, VT_AUTO}, ""},
    // Without an input device the terminal's keyboard must still work.
    {"NoInputDevice", 1, -ENOENT, TEXT, false, 0, Takeover::taken, 1, {KD_GRAPHICS, K_UNICODE, VT_PROCESS}, TEXT, ""},
    {"NoInputDeviceKeyboardOff", 1, -ENOENT, {KD_TEXT, K_OFF, VT_AUTO}, false, 0, Takeover::taken, 1,
     {KD_GRAPHICS, K_UNICODE, VT_PROCESS}, TEXT, ""},
    // Found but refused: one line, and the terminal as it was.
    {"RefusedDisplayMode", 1, -ENOENT, TEXT, true, KDSETMODE, Takeover::refused, 1, TEXT, TEXT,
     "drapen: cannot take tty1 (KDSETMODE: Operation not permitted); the console may draw over the picture\n"},
    {"RefusedModesUnread", PTY, 4, TEXT, true, KDGETMODE, Takeover::refused, 4, TEXT, TEXT,
     "drapen: cannot take tty4 (KDGETMODE: Operation not permitted); the console may draw over the picture\n"},
    {"RefusedKeyboard", 1, -ENOENT, TEXT, true, KDSKBMODE, Takeover::refused, 1, TEXT, TEXT,
     "drapen: cannot take tty1 (KDSKBMODE: Operation not permitted); the console may draw over the picture\n"},
    {"RefusedSwitching", 1, -ENOENT, TEXT, true, VT_SETMODE, Takeover::refused, 1, TEXT, TEXT,
     "drapen: cannot take tty1 (VT_SETMODE: Operation not permitted); the console may draw over the picture\n"},
};

INSTANTIATE_TEST_SUITE_P(Table, Take, ::testing::ValuesIn(TAKE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether another live process holds the terminal, told from its switching
// and its lock; given back at the end only when it was taken.
struct HeldCase {
    const char* name;
    int ctty, tty0, by_name;
    Vt found;
    Takeover result;
    Modes after;
    const char* message;
};

void PrintTo(const HeldCase& c, std::ostream* os) { *os << c.name; }

constexpr Vt SERVER_HOLDS = {KD_GRAPHICS, K_OFF, VT_PROCESS, 0, SIGUSR1, SIGUSR2, OTHER};
constexpr Vt SERVER_GONE = {KD_GRAPHICS, K_OFF, VT_PROCESS, 0, SIGUSR1, SIGUSR2, -1};
constexpr Vt DESKTOP_HOLDS = {KD_GRAPHICS, K_OFF, VT_PROCESS, 0, SIGUSR1, SIGUSR1, -1};
constexpr Vt SESSION_MANAGER_HOLDS = {KD_GRAPHICS, K_OFF, VT_PROCESS, 0, 34, 35, -1};
constexpr Modes LEFT_HELD = {KD_GRAPHICS, K_OFF, VT_PROCESS};
constexpr char HELD_LINE[] = "drapen: tty2 is held by another program; running without a terminal\n";

class Held : public ::testing::TestWithParam<HeldCase> {};

TEST_P(Held, OnlyATerminalNobodyHoldsIsTaken) {
    const HeldCase& c = GetParam();
    kernel = Kernel{};
    kernel.ctty = c.ctty;
    kernel.tty0 = c.tty0;
    kernel.by_name = c.by_name;
    kernel.active = 2;
    kernel.vts[2] = c.found;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(take_terminal(STAND_IN, true), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    if (c.result == Takeover::taken) {
        EXPECT_EQ(modes_of(2), HELD);
        if (c.by_name == 0) {
            EXPECT_TRUE(kernel.open.contains(kernel.vts[2].lock)) << "held without the lock";
        }
    } else {
        EXPECT_EQ(modes_of(2), LEFT_HELD) << "touched while another holds it";
        EXPECT_TRUE(kernel.open.empty());
    }
    give_back_terminal();
    EXPECT_EQ(modes_of(2), c.after);
    EXPECT_TRUE(kernel.open.empty());
}

constexpr HeldCase HELD_CASES[] = {
    // A second server on the terminal of one that runs, from that terminal
    // or from outside.
    {"ServerOnItsOwnTerminal", 2, -ENOENT, 0, SERVER_HOLDS, Takeover::refused, LEFT_HELD, HELD_LINE},
    {"ServerInTheForeground", PTY, 2, 0, SERVER_HOLDS, Takeover::refused, LEFT_HELD, HELD_LINE},
    // A desktop's display server, and a session manager that switches for
    // its desktop, in the foreground.
    {"DesktopInTheForeground", PTY, 2, 0, DESKTOP_HOLDS, Takeover::refused, LEFT_HELD, HELD_LINE},
    {"SessionManagerInTheForeground", -ENXIO, 2, 0, SESSION_MANAGER_HOLDS, Takeover::refused, LEFT_HELD,
     HELD_LINE},
    // A server that was killed: its lock went with it.
    {"ServerGone", 2, -ENOENT, 0, SERVER_GONE, Takeover::taken, TEXT, ""},
    // Without the right to open the terminal by name nothing can be locked,
    // and switching with a server's signals is taken as left behind.
    {"ServerGoneNameNotOpened", 2, -ENOENT, -EACCES, SERVER_GONE, Takeover::taken, TEXT, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, Held, ::testing::ValuesIn(HELD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Hung up under the server (as a login prompt started on it does): every
// descriptor opened before fails, and the terminal is still switched and
// given back through one opened afterwards.
TEST(HungUp, SwitchedAndGivenBackThroughAFreshOpen) {
    for (int by_name : {0, -EACCES}) {
        kernel = Kernel{};
        kernel.ctty = 1;
        kernel.by_name = by_name;
        ASSERT_EQ(take_terminal(STAND_IN, true), Takeover::taken);
        kernel.hang_up(1);
        kernel.switch_to = 2;
        console_release();
        kernel.active = 1;
        (void)console_acquire();
        give_back_terminal();
        EXPECT_TRUE(kernel.open.empty());
        if (by_name != 0) {
            EXPECT_EQ(modes_of(1), HELD) << "nothing to open it by: nothing more can be done";
            continue;
        }
        EXPECT_EQ(kernel.active, 1) << "switched away and back";
        EXPECT_EQ(modes_of(1), TEXT);
        EXPECT_EQ(kernel.vts[1].flushes, 1);
    }
}

// The suspend key and a background server's use of its terminal must not
// stop a server that holds the terminal; afterwards they act as before.
TEST(StopSignals, IgnoredOnlyWhileHeld) {
    kernel = Kernel{};
    kernel.ctty = 1;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTSTP, nullptr, &before), 0);
    ASSERT_EQ(take_terminal(STAND_IN, false), Takeover::taken);
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        struct sigaction now {};
        ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, SIG_IGN) << strsignal(sig);
    }
    give_back_terminal();
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTSTP, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

class Switching : public ::testing::Test {
protected:
    void SetUp() override { kernel = Kernel{}; }
    void TearDown() override { give_back_terminal(); }

    void take(int ctty, int active) {
        kernel.ctty = ctty;
        kernel.active = active;
        ASSERT_EQ(take_terminal(STAND_IN, true), Takeover::taken);
    }
};

TEST_F(Switching, AwayAndBack) {
    take(1, 1);
    kernel.switch_to = 2;
    console_release();
    EXPECT_TRUE(console_away());
    EXPECT_EQ(kernel.active, 2) << "the switch is allowed";
    kernel.active = 1;
    EXPECT_TRUE(console_acquire()) << "back: repaint the whole screen";
    EXPECT_FALSE(console_away());
}

TEST_F(Switching, StartedWhileAnotherIsShown) {
    take(1, 2);
    EXPECT_TRUE(console_away());
    EXPECT_FALSE(console_acquire()) << "still not shown";
    kernel.active = 1;
    EXPECT_TRUE(console_acquire());
}

TEST_F(Switching, StraySignalsChangeNothing) {
    take(1, 1);
    console_release();  // no switch was asked for: the kernel refuses it
    EXPECT_FALSE(console_away());
    EXPECT_FALSE(console_acquire()) << "already shown: nothing to repaint";
}

// The acquire of a switch back is read after the release of the next switch
// away: the second release must still be answered, and the acquire ignored.
TEST_F(Switching, BackAndAwayAgainBeforeReading) {
    take(1, 1);
    kernel.switch_to = 2;
    console_release();
    kernel.active = 1;
    kernel.switch_to = 3;
    console_release();
    EXPECT_EQ(kernel.active, 3);
    EXPECT_FALSE(console_acquire());
    EXPECT_TRUE(console_away());
}

// Ctrl+Alt+Fn switches as the terminal's keyboard would, were it on.
TEST_F(Switching, KeyboardChords) {
    struct Key {
        uint16_t code;
        int32_t value;
    };
    struct Case {
        const char* name;
        std::vector<Key> keys;
        bool away;
        int switch_to;
    };
    const Case cases[] = {
        {"LeftCtrlLeftAltF2", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F2, 1}}, false, 2},
        {"RightCtrlRightAltF12", {{KEY_RIGHTCTRL, 1}, {KEY_RIGHTALT, 1}, {KEY_F12, 1}}, false, 12},
        {"F11", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F11, 1}}, false, 11},
        {"AltAlone", {{KEY_LEFTALT, 1}, {KEY_F2, 1}}, false, 0},
        {"CtrlReleasedFirst", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_LEFTCTRL, 0}, {KEY_F2, 1}}, false, 0},
        {"OnlyThePress", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F2, 0}, {KEY_F2, 2}}, false, 0},
        {"ItsOwnTerminal", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F1, 1}}, false, 0},
        {"NotAFunctionKey", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_A, 1}}, false, 0},
        // While away the shown terminal's own keyboard switches.
        {"Away", {{KEY_LEFTCTRL, 1}, {KEY_LEFTALT, 1}, {KEY_F3, 1}}, true, 0},
    };
    for (const Case& c : cases) {
        kernel = Kernel{};
        take(1, c.away ? 2 : 1);
        for (Key k : c.keys) console_key(k.code, k.value);
        EXPECT_EQ(kernel.switch_to, c.switch_to) << c.name;
        give_back_terminal();
    }
}

// A modifier released while away is not held on return.
TEST_F(Switching, ModifiersFollowedWhileAway) {
    take(1, 1);
    console_key(KEY_LEFTCTRL, 1);
    console_key(KEY_LEFTALT, 1);
    console_key(KEY_F2, 1);
    console_release();
    ASSERT_TRUE(console_away());
    console_key(KEY_LEFTCTRL, 0);
    console_key(KEY_LEFTALT, 0);
    kernel.active = 1;
    ASSERT_TRUE(console_acquire());
    console_key(KEY_LEFTALT, 1);
    console_key(KEY_F3, 1);
    EXPECT_EQ(kernel.switch_to, 0);
}

TEST_F(Switching, GivenBackOnceOnly) {
    take(1, 1);
    give_back_terminal();
    int calls = kernel.calls;
    give_back_terminal();
    console_release();
    EXPECT_EQ(kernel.calls, calls) << "nothing is held any more";
    EXPECT_EQ(modes_of(1), TEXT);
}

}  // namespace
}  // namespace drapen
