// The example clients end to end on the virtual display: what each shows
// on the screen and which events it acted on. The animation runs beside a
// server stopped at each of its polls, when a pass has finished writing
// the framebuffer, so every read there is of a whole repaint.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <thread>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "example_screens.hpp"
#include "panel_check.hpp"
#include "testkit.hpp"

namespace drapen::testkit {
namespace {

// A seccomp filter that stops the server, traced, at each poll and nowhere
// else: between two stops it runs at full speed, as it does untraced.
bool stop_at_each_poll() {
    static sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_poll, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    static sock_fprog program{sizeof filter / sizeof filter[0], filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs the server to the entry of its next poll, when the pass before has
// written all it draws.
bool to_next_poll(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + DEFAULT_TIMEOUT;
    int pass_on = 0;
    for (;;) {
        if (::ptrace(PTRACE_CONT, pid, nullptr, pass_on) != 0) return false;
        int st = 0;
        while (::waitpid(pid, &st, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        if (!WIFSTOPPED(st)) return false;
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_SECCOMP << 8))) return true;
        pass_on = WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st);
    }
}

TEST(StatusBoard, CountsSecondsInItsCounterAndQuitsOnQ) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Process board(DRAPEN_STATUS_BOARD_PATH, {"--ticks", "2"}, {});
    ASSERT_TRUE(board.wait_output("status-board: shown\n"));
    EXPECT_EQ(digits_shown(server), "000");
    EXPECT_EQ(server.pixel(BOARD_X + 80, BOARD_Y + 5), TITLE);
    ASSERT_TRUE(board.wait_output("status-board: tick 2\n", Timeout{10000}));
    EXPECT_EQ(digits_shown(server), "002");
    EXPECT_EQ(server.pixel(BOARD_X + 80, BOARD_Y + 5), TITLE);

    ASSERT_TRUE(server.key(1, KEY_W, 1));  // typed, but not the one it waits for
    ASSERT_TRUE(server.key(1, KEY_Q, 1));
    EXPECT_EQ(board.wait_exit(), 0);
    EXPECT_EQ(board.out(),
              "status-board: shown\nstatus-board: tick 1\nstatus-board: tick 2\n"
              "status-board: q typed, quitting\n");
    EXPECT_EQ(board.err(), "");
}

TEST(Animation, WaitingForTheCommitReplyShowsNoHalfDrawnFrame) {
    VirtualDevices screen(Screen{640, 480}, true, true, true);
    Process server(drapen_binary(), {}, screen.environment(), {.in_child = stop_at_each_poll, .traced = true});
    if (!server.started() ||
        ::ptrace(PTRACE_SETOPTIONS, server.pid(), nullptr, PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL) != 0)
        GTEST_SKIP() << "ptrace or seccomp is not available here";
    Process animation(DRAPEN_ANIMATION_PATH, {}, {});
    int frames = 0, mixed = 0;
    std::set<uint32_t> backgrounds;
    for (int stop = 0; stop < 10000 && frames < 1000; ++stop) {
        ASSERT_TRUE(to_next_poll(server.pid())) << "the server ended: " << server.err();
        uint32_t background = 0;
        Shown shown = read_frame(screen, background);
        frames += shown == Shown::frame;
        mixed += shown == Shown::mixed;
        if (shown == Shown::frame) backgrounds.insert(background);
    }
    EXPECT_EQ(frames, 1000);
    EXPECT_EQ(mixed, 0) << "of " << frames + mixed << " reads of a frame";
    EXPECT_EQ(backgrounds.size(), BACKGROUNDS.size()) << "the animation moves on";

    // The filter stays with the server: it runs on to each poll until the end.
    ASSERT_TRUE(screen.key(1, KEY_Q, 1));
    while (!animation.wait_exit(Timeout{0}) && to_next_poll(server.pid())) {
    }
    EXPECT_EQ(animation.wait_exit(), 0);
    EXPECT_NE(animation.out().find(" frames, q typed\n"), std::string::npos) << animation.out();
    EXPECT_EQ(animation.err(), "");
}

TEST(Panel, ButtonChangesColourWhenClickedAndTheFieldShowsWhatIsTyped) {
    panel_in_two_layouts(DRAPEN_PANEL_PATH, {"PYTHONPATH=" DRAPEN_PYTHON_MODULE_DIR,
                                             "DRAPEN_CLIENT_LIBRARY=" DRAPEN_CLIENT_LIBRARY_PATH});
}

// The Python module's failures: exceptions with the error number, never a
// crash, also for a surface used after it was given up.
TEST(PythonModule, FailuresAreErrorsWithTheirNumber) {
    if (std::string(DRAPEN_PYTHON3).empty()) GTEST_SKIP() << "python3 is missing (Debian package python3)";
    const std::string script = R"(
import errno, os, sys, drapen
def fails(what, call):
    try:
        call()
    except drapen.Error as e:
        print(what, errno.errorcode[e.errno])
fails("connect", lambda: drapen.connect())
print("waiting", flush=True)
conn = drapen.connect(wait=5.0)
fails("size", lambda: conn.create_surface(0, 0, 0, 10))
s = conn.create_surface(0, 0, 4, 3)
s[1, 2] = 0x123456
conn.commit(s)
fails("keymap", lambda: conn.set_keymap("no-such-layout"))
s.destroy()
fails("fill", lambda: s.fill(0))
fails("commit", lambda: conn.commit(s))
conn.close()
fails("closed", lambda: conn.dispatch())
)";
    std::vector<std::string> env{"PYTHONPATH=" DRAPEN_PYTHON_MODULE_DIR,
                                 "DRAPEN_CLIENT_LIBRARY=" DRAPEN_CLIENT_LIBRARY_PATH};
    Process python(DRAPEN_PYTHON3, {"-c", script}, python_env(env));
    ASSERT_TRUE(python.wait_output("waiting\n")) << python.err();
    Server server;
    EXPECT_EQ(python.wait_exit(), 0) << python.err();
    EXPECT_EQ(python.out(),
              "connect ENOENT\nwaiting\nsize EINVAL\nkeymap ENOENT\nfill EBADF\ncommit EBADF\nclosed EBADF\n");
    EXPECT_EQ(python.err(), "");
}

}  // namespace
}  // namespace drapen::testkit
