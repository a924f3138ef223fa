// drapen-window on a real X server (Xvfb) for the tests, driven the way a
// user drives it: xwd takes the window's picture, xdotool types and moves
// the pointer through the XTEST extension. Owns the X server, the window
// program and the directory the window makes its virtual display in.
//
// Typical use, in a fixture made of DesktopTest:
//   ASSERT_TRUE(desktop_->xdotool({"key", "a"}));
//   EXPECT_TRUE(desktop_->window_shows_framebuffer());
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server.hpp"

namespace drapen::testkit {

// A picture in 0x00RRGGBB pixels, row by row.
struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint32_t> pixels;
    [[nodiscard]] uint32_t pixel(uint32_t x, uint32_t y) const { return pixels[size_t{y} * width + x]; }
};

// The first executable `name` in PATH.
[[nodiscard]] std::optional<std::string> find_program(const std::string& name);

// Reads an xwd file of a 32-bit true-colour window; `why` says what is
// wrong with one that cannot be read.
[[nodiscard]] std::optional<Image> read_xwd(const std::string& path, std::string& why);

// Runs a command to its end; its standard output, or nothing (and a failed
// test) if it failed.
std::optional<std::string> run_to_end(const std::string& program, const std::vector<std::string>& args,
                                      const std::vector<std::string>& env);

class Desktop {
public:
    // Which of the programs the desktop needs are missing, as the reason to
    // skip; empty when all are there.
    [[nodiscard]] static std::string missing();

    Desktop(std::string window_program, uint32_t width, uint32_t height);
    // Ends the window program, then the X server, and removes the directory.
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // Starts the X server and the window program on it, and waits for its
    // server to listen and its window to be there, with the keyboard's focus.
    ::testing::AssertionResult start();

    // The virtual framebuffer the window shows.
    [[nodiscard]] std::optional<Image> framebuffer() const;
    // What the window shows now.
    std::optional<Image> window_picture(std::string& why);
    // Until the window shows exactly the framebuffer: the window repaints
    // soon after the server, not at the same instant. The first differing
    // pixel explains a failure.
    ::testing::AssertionResult window_shows_framebuffer();
    // Until `wrong` finds nothing wrong with the window's picture: it says
    // what is wrong, or nothing. What it said last explains a failure.
    ::testing::AssertionResult window_until(const std::function<std::string(const Image&)>& wrong);
    // Until the window's pixel at (x, y) is `pixel`.
    ::testing::AssertionResult window_pixel_is(uint32_t x, uint32_t y, uint32_t pixel);

    bool xdotool(const std::vector<std::string>& args);
    // Puts the server's pointer at (x, y) of its screen. The window sends
    // relative motion only, so the pointer is first pushed against the
    // screen's top left corner, where the server's and the window's meet.
    bool pointer_to(uint32_t x, uint32_t y);

    Process& window() { return *window_; }
    [[nodiscard]] const Process& window() const { return *window_; }
    Process& x() { return *x_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }
    [[nodiscard]] const std::string& window_id() const { return window_id_; }
    [[nodiscard]] const std::vector<std::string>& env() const { return env_; }

private:
    std::string window_program_;
    uint32_t width_, height_;
    std::string xdotool_, xwd_;
    std::string dir_, window_id_;
    std::vector<std::string> env_;
    std::optional<Process> x_, window_;
};

// The fixture of tests on the desktop: the window program started on it at
// its size, or the test skipped where the desktop's programs are missing.
// A fixture made of it that has a SetUp of its own calls this one first,
// and goes on only if ready().
class DesktopTest : public ::testing::Test {
protected:
    DesktopTest(std::string window_program, uint32_t width, uint32_t height)
        : window_program_(std::move(window_program)), width_(width), height_(height) {}

    void SetUp() override {
        if (std::string why = Desktop::missing(); !why.empty()) GTEST_SKIP() << why;
        desktop_.emplace(window_program_, width_, height_);
        ASSERT_TRUE(desktop_->start());
    }
    [[nodiscard]] bool ready() const { return !IsSkipped() && !HasFatalFailure(); }

    std::optional<Desktop> desktop_;

private:
    std::string window_program_;
    uint32_t width_, height_;
};

}  // namespace drapen::testkit
