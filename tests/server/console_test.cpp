// The choice of terminal, the takeover, the switching and the give-back, on
// a stand-in for the kernel's virtual terminals: what each terminal's modes
// are while the server holds it and after, and what is printed.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <map>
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
};

// The kernel as far as the console handling sees it. Opening a path gives
// the terminal named in `ctty` or `tty0` (a number, PTY or SERIAL), or
// fails with the negated error number given there.
struct Kernel {
    int ctty = -ENXIO;
    int tty0 = -ENOENT;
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

    int ioctl(int fd, unsigned long request, uintptr_t arg) {
        ++calls;
        Vt& vt = vts.at(open.at(fd));
        int* value = reinterpret_cast<int*>(arg);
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
        case VT_SETMODE: vt.mode = reinterpret_cast<vt_mode*>(arg)->mode; return 0;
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
    [](const char* path) { return kernel.opened(std::string(path) == "/dev/tty" ? kernel.ctty : kernel.tty0); },
    [](int fd) { return kernel.open.erase(fd) == 1 ? 0 : -1; },
    [](int fd, unsigned long request, uintptr_t arg) { return kernel.ioctl(fd, request, arg); },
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
