// The installed library as its users get it: the C client of the author's
// guide, built with a C compiler every way the install offers, and the
// Python panel with nothing but the installed module, on the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel_check.hpp"
#include "testkit.hpp"

namespace drapen::testkit {
namespace {

// The guide's client shows its surface and says what was typed and
// clicked: `said` after the first line, the key and the click.
void guides_client(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& typed, const std::string& clicked) {
    Server server;
    ASSERT_TRUE(server.wait_listening());
    Process client(program, args, env);
    ASSERT_TRUE(client.wait_output("surface 1 is on the screen\n")) << client.err();
    EXPECT_EQ(server.pixel(20, 10), 0x3060C0u);
    EXPECT_EQ(server.pixel(83, 57), 0x3060C0u);
    EXPECT_EQ(server.pixel(84, 58), 0x203040u);  // the background
    // The two devices are read in turn: one line at a time keeps the order.
    ASSERT_TRUE(server.key(1, KEY_A, 1) && server.key(1, KEY_A, 0));
    EXPECT_TRUE(client.wait_output(typed)) << client.out();
    ASSERT_TRUE(server.abs(0, ABS_X, 30) && server.abs(0, ABS_Y, 20));
    ASSERT_TRUE(server.key(0, BTN_LEFT, 1) && server.key(0, BTN_LEFT, 0));
    const std::string said = "surface 1 is on the screen\n" + typed + clicked;
    EXPECT_TRUE(client.wait_output(said)) << client.out();
    ASSERT_TRUE(server.kill(SIGTERM));
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), said);
    EXPECT_EQ(client.err(), "");
}

TEST(InstalledClientLibrary, TheGuidesCClientShowsItsSurfaceAndWhatIsTyped) {
    for (const char* build : {"client-pc", "client-pc-static", "client-cmake", "client-cmake-static"}) {
        SCOPED_TRACE(build);
        guides_client(std::string(DRAPEN_CLIENT_WORK) + "/" + build, {}, {}, "key 30 typed 'a'\n",
                      "button 0x110 at 10,10\n");
    }
}

TEST(InstalledClientLibrary, TheGuidesPythonClientRunsWithTheInstalledModuleAlone) {
    if (std::string(DRAPEN_PYTHON3).empty()) GTEST_SKIP() << "python3 is missing (Debian package python3)";
    guides_client(DRAPEN_PYTHON3, {DRAPEN_CLIENT_WORK "/client.py"},
                  python_env({"PYTHONPATH=" DRAPEN_CLIENT_WORK "/prefix/" DRAPEN_PYTHON_DIR}), "typed 'a'\n",
                  "button at 10,10\n");
}

TEST(InstalledClientLibrary, ThePanelRunsWithTheInstalledModuleAlone) {
    panel_in_two_layouts(DRAPEN_CLIENT_WORK "/prefix/" DRAPEN_DOCDIR "/examples/panel.py",
                         {"PYTHONPATH=" DRAPEN_CLIENT_WORK "/prefix/" DRAPEN_PYTHON_DIR});
}

}  // namespace
}  // namespace drapen::testkit
