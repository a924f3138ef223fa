// Python programs of the tests: the environment they run in, and the panel
// (examples/panel.py) run on the virtual display and typed at in two
// layouts, from the sources or from an install.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "example_screens.hpp"
#include "testkit.hpp"

namespace drapen::testkit {

// `env` for python3, which in the sanitized tree loads a sanitized library:
// the sanitizers' runtimes go first, and the interpreter's own memory left
// at its exit is no leak of ours.
inline std::vector<std::string> python_env(std::vector<std::string> env) {
#ifdef DRAPEN_SANITIZED
    env.push_back(DRAPEN_SANITIZER_PRELOAD);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
    return env;
}

struct PanelRun {
    std::vector<std::string> args;   // after the script's path
    std::vector<uint16_t> keys;      // pressed and released one after another
    std::vector<std::string> texts;  // the field after each, as the panel says it
};

// Runs a panel, clicks its button and types; returns the field's pixels.
inline std::vector<uint32_t> run_panel(const std::string& script, const std::vector<std::string>& env,
                                const PanelRun& run) {
    Server server;
    EXPECT_TRUE(server.wait_listening());
    std::vector<std::string> args{script};
    args.insert(args.end(), run.args.begin(), run.args.end());
    Process panel(DRAPEN_PYTHON3, args, python_env(env));
    EXPECT_TRUE(panel.wait_output("panel: shown\n")) << panel.err();
    // Up and left of the pointer's hot spot, which is drawn down and right.
    EXPECT_EQ(server.pixel(PANEL_X + 12, PANEL_Y + 12), BUTTON_OFF);
    int ink = 0;
    field(server, ink);
    EXPECT_EQ(ink, 0);

    EXPECT_TRUE(server.abs(0, ABS_X, PANEL_X + 40) && server.abs(0, ABS_Y, PANEL_Y + 25));
    EXPECT_TRUE(server.key(0, BTN_LEFT, 1) && server.key(0, BTN_LEFT, 0));
    EXPECT_TRUE(panel.wait_output("panel: button on\n")) << panel.out() << panel.err();
    EXPECT_EQ(server.pixel(PANEL_X + 12, PANEL_Y + 12), BUTTON_ON);

    for (uint16_t key : run.keys) EXPECT_TRUE(server.key(1, key, 1) && server.key(1, key, 0));
    std::string said = "panel: shown\npanel: button on\n";
    for (const auto& text : run.texts) said += "panel: text '" + text + "'\n";
    EXPECT_TRUE(panel.wait_output(said)) << panel.out() << panel.err();
    auto shown = field(server, ink);
    EXPECT_GT(ink, 0) << "the text shows in the field";
    EXPECT_TRUE(server.kill(SIGTERM));
    EXPECT_EQ(panel.wait_exit(), 0);
    EXPECT_EQ(panel.out(), said + "panel: server gone\n");
    EXPECT_EQ(panel.err(), "");
    return shown;
}

// Runs the panel `script` with python3 and `env`, typed at in two layouts: "zy" takes other keys in German and
// shows the same on the screen; there the semicolon's key types an umlaut.
inline void panel_in_two_layouts(const std::string& script, const std::vector<std::string>& env) {
    if (std::string(DRAPEN_PYTHON3).empty()) GTEST_SKIP() << "python3 is missing (Debian package python3)";
    auto us = run_panel(script, env, {{}, {KEY_Z, KEY_Y}, {"z", "zy"}});
    auto de = run_panel(script, env, {{"--layout", "de"}, {KEY_Y, KEY_Z}, {"z", "zy"}});
    EXPECT_EQ(us, de);
    run_panel(script, env,
              {{"--layout", "de"}, {KEY_SEMICOLON, KEY_BACKSPACE, KEY_Y, KEY_2}, {"\xc3\xb6", "", "z", "z2"}});
}

}  // namespace drapen::testkit
