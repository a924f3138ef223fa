// Tests on the machine's own /tmp, when the socket path holds what they may
// not clear: the run stops at once, with one line that says what holds it
// and how to mend it, instead of failing every test on the bind. Each case
// plays in this test's private /tmp, which the check, told to share /tmp,
// takes for the machine's.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "private_tmp.hpp"
#include "testkit.hpp"

namespace drapen::testkit {
namespace {

constexpr uid_t NOBODY = 65534;

Process check(bool as_nobody) {
    ProcessOptions options;
    if (as_nobody) {
        options.in_child = [] {
            gid_t nogroup = NOBODY;
            return ::setgroups(1, &nogroup) == 0 && ::setgid(NOBODY) == 0 && ::setuid(NOBODY) == 0;
        };
    }
    return Process(DRAPEN_TMP_CHECK_PATH, {}, {"DRAPEN_TEST_SHARED_TMP=1"}, std::move(options));
}

TEST(SharedTmp, AnotherUsersFileStopsTheRunWithTheFix) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to leave a file another user may not remove";
    std::ofstream(SOCKET_PATH) << "left by root's run";
    Process nobody = check(true);
    if (!nobody.started()) GTEST_SKIP() << "cannot become another user here";
    EXPECT_EQ(nobody.wait_exit(), TMP_HELD_STATUS);
    EXPECT_EQ(nobody.err(),
              "drapen tests: no private /tmp (DRAPEN_TEST_SHARED_TMP=1): taking turns on the machine's\n"
              "drapen tests: /tmp/drapen.sock is left there by user root, and these tests may not remove it; "
              "ask root to remove it (rm /tmp/drapen.sock), or run the tests where they get a private /tmp "
              "(user namespaces)\n");
    ::unlink(SOCKET_PATH);
}

TEST(SharedTmp, ALiveServerStopsTheRunAndOneLeftBehindIsCleared) {
    {
        Server server;
        ASSERT_TRUE(server.wait_listening());
        Process beside = check(false);
        EXPECT_EQ(beside.wait_exit(), TMP_HELD_STATUS);
        EXPECT_NE(beside.err().find("drapen tests: a server of user " + std::string(getpwuid(::geteuid())->pw_name) +
                                    " listens on /tmp/drapen.sock; the tests cannot run beside it: end it"),
                  std::string::npos)
            << beside.err();
        ASSERT_TRUE(server.kill(SIGKILL));
        ASSERT_TRUE(server.wait_exit());
    }
    // The killed server's socket is left behind; nobody listens on it.
    Process after = check(false);
    EXPECT_EQ(after.wait_exit(), 0) << after.err();
    EXPECT_NE(::access(SOCKET_PATH, F_OK), 0) << "the stale socket is still there";
}

}  // namespace
}  // namespace drapen::testkit
