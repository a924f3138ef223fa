// The example clients and the guide's C client against drapen-window on a
// real X server, as an author first tries them on a desktop: what each
// shows in the window (its picture through xwd), and the keys and clicks
// made in the window (through xdotool) that each acted on.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "example_screens.hpp"
#include "panel_check.hpp"
#include "testkit.hpp"

namespace drapen::testkit {
namespace {

constexpr uint32_t WIDTH = 320, HEIGHT = 240;

class InTheWindow : public DesktopTest {
protected:
    InTheWindow() : DesktopTest(DRAPEN_WINDOW_PATH, WIDTH, HEIGHT) {}

    // Keys typed in the window, by their X key names.
    bool type(const std::vector<std::string>& keys) {
        std::vector<std::string> args{"key"};
        args.insert(args.end(), keys.begin(), keys.end());
        return desktop_->xdotool(args);
    }

    // A left click in the window at (x, y) of the server's screen.
    bool click(uint32_t x, uint32_t y) { return desktop_->pointer_to(x, y) && desktop_->xdotool({"click", "1"}); }

    // Escape in the window ends its server, and with it the client.
    void end_with_escape(Process& client) {
        ASSERT_TRUE(type({"Escape"}));
        EXPECT_EQ(desktop_->window().wait_exit(), 0) << desktop_->window().err();
        EXPECT_EQ(client.wait_exit(), 0) << client.err();
    }
};

TEST_F(InTheWindow, TheStatusBoardCountsAndQuitsOnQ) {
    Process board(DRAPEN_STATUS_BOARD_PATH, {"--ticks", "1"}, {});
    ASSERT_TRUE(board.wait_output("status-board: shown\n")) << board.err();
    auto digits_are = [](const std::string& want) {
        return [want](const Image& win) -> std::string {
            if (win.pixel(BOARD_X + 80, BOARD_Y + 5) != TITLE) return "no title";
            std::string shown = digits_shown(win);
            return shown == want ? "" : "the board shows " + shown;
        };
    };
    EXPECT_TRUE(desktop_->window_until(digits_are("000")));
    ASSERT_TRUE(board.wait_output("status-board: tick 1\n", Timeout{10000}));
    EXPECT_TRUE(desktop_->window_until(digits_are("001")));

    ASSERT_TRUE(type({"w", "q"}));
    EXPECT_EQ(board.wait_exit(), 0);
    EXPECT_EQ(board.out(), "status-board: shown\nstatus-board: tick 1\nstatus-board: q typed, quitting\n");
    EXPECT_EQ(board.err(), "");
}

// Nothing when the window shows a whole frame of the animation, the same
// as the screen; else what it shows.
std::string whole_frame(const Image& win, const std::optional<Image>& fb, uint32_t& background) {
    if (read_frame(win, background) != Shown::frame) return "no whole frame";
    if (!fb || fb->pixels != win.pixels) return "not what is on the screen";
    return {};
}

// The animation moves on in the window, and each time it is stopped the
// window settles on the whole frame that the server showed last.
TEST_F(InTheWindow, TheStoppedAnimationShowsAWholeFrame) {
    Process animation(DRAPEN_ANIMATION_PATH, {}, {});
    uint32_t last = 0;
    for (int stop = 0; stop < 3; ++stop) {
        SCOPED_TRACE("stop " + std::to_string(stop));
        EXPECT_TRUE(desktop_->window_until([&](const Image& win) -> std::string {
            uint32_t background = 0;
            return read_frame(win, background) != Shown::nothing && background != last ? "" : "no other frame";
        }));
        ASSERT_TRUE(animation.kill(SIGSTOP));
        EXPECT_TRUE(desktop_->window_until(
            [&](const Image& win) { return whole_frame(win, desktop_->framebuffer(), last); }));
        ASSERT_TRUE(animation.kill(SIGCONT));
    }
    ASSERT_TRUE(type({"q"}));
    EXPECT_EQ(animation.wait_exit(), 0);
    EXPECT_NE(animation.out().find(" frames, q typed\n"), std::string::npos) << animation.out();
    EXPECT_EQ(animation.err(), "");
}

// The window copies the framebuffer only between the server's passes: a
// copy made while the next pass draws would show two frames, the newer
// above.
TEST_F(InTheWindow, TheRunningAnimationShowsOnlyWholeFrames) {
    Process animation(DRAPEN_ANIMATION_PATH, {}, {});
    int mixed = 0, pictures = 0;
    auto taken = [&] {
        std::string why;
        std::optional<Image> win = desktop_->window_picture(why);
        uint32_t background = 0;
        Shown shown = win ? read_frame(*win, background) : Shown::nothing;
        pictures += shown != Shown::nothing;
        mixed += shown == Shown::mixed;
        return pictures >= 200;
    };
    EXPECT_TRUE(eventually(taken, Timeout{30000}, Timeout{0})) << pictures << " pictures of the animation";
    EXPECT_EQ(mixed, 0) << "of " << pictures << " pictures of the animation";
}

// The guide's client as built against the installed library.
TEST_F(InTheWindow, TheGuidesClientShowsItsSurfaceAndWhatIsTypedAndClicked) {
    Process client(DRAPEN_CLIENT_WORK "/client-pc", {}, {});
    ASSERT_TRUE(client.wait_output("surface 1 is on the screen\n")) << client.err();
    EXPECT_TRUE(desktop_->window_pixel_is(20, 10, 0x3060C0));
    EXPECT_TRUE(desktop_->window_pixel_is(83, 57, 0x3060C0));
    EXPECT_TRUE(desktop_->window_pixel_is(84, 58, 0x203040));  // the background

    ASSERT_TRUE(type({"a"}));
    EXPECT_TRUE(client.wait_output("key 30 typed 'a'\n")) << client.out();
    ASSERT_TRUE(click(30, 20));
    const std::string said = "surface 1 is on the screen\nkey 30 typed 'a'\nbutton 0x110 at 10,10\n";
    EXPECT_TRUE(client.wait_output(said)) << client.out();
    EXPECT_TRUE(desktop_->window_shows_framebuffer());
    end_with_escape(client);
    EXPECT_EQ(client.out(), said);
    EXPECT_EQ(client.err(), "");
}

struct PanelCase {
    const char* name;
    std::vector<std::string> args;  // after the script's path
    std::vector<std::string> keys;  // X key names, typed one after another
    std::vector<std::string> texts;  // the field after each, as the panel says it
};

void PrintTo(const PanelCase& c, std::ostream* os) { *os << c.name; }

class PanelInTheWindow : public InTheWindow, public ::testing::WithParamInterface<PanelCase> {};

// The button turns green when clicked in the window, and what is typed
// there shows in the field, in the layout the panel asked for.
TEST_P(PanelInTheWindow, ButtonAndFieldFollowTheWindowsInput) {
    if (std::string(DRAPEN_PYTHON3).empty()) GTEST_SKIP() << "python3 is missing (Debian package python3)";
    const PanelCase& c = GetParam();
    std::vector<std::string> args{DRAPEN_PANEL_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process panel(DRAPEN_PYTHON3, args,
                  python_env({"PYTHONPATH=" DRAPEN_PYTHON_MODULE_DIR, "DRAPEN_CLIENT_LIBRARY=" DRAPEN_CLIENT_LIBRARY_PATH}));
    ASSERT_TRUE(panel.wait_output("panel: shown\n")) << panel.err();
    EXPECT_TRUE(desktop_->window_pixel_is(PANEL_X + 12, PANEL_Y + 12, BUTTON_OFF));

    ASSERT_TRUE(click(PANEL_X + 40, PANEL_Y + 25));
    EXPECT_TRUE(panel.wait_output("panel: button on\n")) << panel.out() << panel.err();
    EXPECT_TRUE(desktop_->window_pixel_is(PANEL_X + 12, PANEL_Y + 12, BUTTON_ON));

    ASSERT_TRUE(type(c.keys));
    std::string said = "panel: shown\npanel: button on\n";
    for (const std::string& text : c.texts) said += "panel: text '" + text + "'\n";
    EXPECT_TRUE(panel.wait_output(said)) << panel.out() << panel.err();
    EXPECT_TRUE(desktop_->window_until([](const Image& win) -> std::string {
        int ink = 0;
        field(win, ink);
        return ink > 0 ? "" : "no text in the field";
    }));
    EXPECT_TRUE(desktop_->window_shows_framebuffer());
    end_with_escape(panel);
    EXPECT_EQ(panel.out(), said + "panel: server gone\n");
    EXPECT_EQ(panel.err(), "");
}

// The window sends the keys' positions: in German the key that types z in
// US English types y, and the semicolon's key an umlaut.
INSTANTIATE_TEST_SUITE_P(
    Layouts, PanelInTheWindow,
    ::testing::Values(PanelCase{"us", {}, {"z", "y"}, {"z", "zy"}},
                      PanelCase{"de", {"--layout", "de"}, {"y", "z"}, {"z", "zy"}},
                      PanelCase{"de_umlaut",
                                {"--layout", "de"},
                                {"semicolon", "BackSpace", "y", "2"},
                                {"\xc3\xb6", "", "z", "z2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace drapen::testkit
