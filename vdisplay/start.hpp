// Starting a program on the virtual display, from the side that runs it: the
// devices it is given (a framebuffer file and input FIFOs in a directory of
// the caller's own) and the environment that points the layer at them. With
// the layer itself this is the one place that knows the layer's variables;
// the tests, drapen-window and tools/demo (through drapen-vdisplay) all
// start the server by it.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drapen::vdisplay {

// The geometry the framebuffer reports. A line length of 0 means width * 4;
// `zero_line_length` makes the device report 0 itself.
struct Screen {
    uint32_t width = 320, height = 240, bpp = 32, line_length = 0;
    bool zero_line_length = false;
    // "red_offset/length,green_offset/length,blue_offset/length"; empty for
    // the depth's usual layout.
    std::string channels{};
    // The pan state found at start; a virtual height of 0 is the height.
    // A fixed device refuses to pan.
    uint32_t xoffset = 0, yoffset = 0, yres_virtual = 0;
    bool fixed_pan = false;
    std::string id{};  // the driver's name; empty for the layer's own

    // Rows in the framebuffer file: the virtual height.
    [[nodiscard]] uint32_t rows() const { return std::max(height, yres_virtual); }

    // The line length the device reports, and the file's row length.
    [[nodiscard]] uint32_t stride() const {
        if (zero_line_length) return 0;
        return line_length ? line_length : width * 4;
    }
};

// Which devices the display has, and how they start.
struct Wanted {
    bool fb = true, event0 = true, event1 = true;
    // A screen-information request ("FBIOGET_VSCREENINFO" or
    // "FBIOGET_FSCREENINFO") that the framebuffer refuses.
    std::string fail_ioctl{};
    uint8_t fill = 0;  // every byte of the fresh framebuffer
    // The directory to make, which must not exist yet; empty for a fresh
    // one, `name` and a random ending, under $TMPDIR or /tmp. Either way it
    // is mode 0700, so no other user can read the screen or type into it.
    std::string dir{};
    std::string name = "drapen-vdisplay";
    // Each input device's absolute axis ranges, "x_min,x_max,y_min,y_max";
    // empty for a device that reports none.
    std::array<std::string, 2> abs_range{};
    // A pass counter shared with the program (see Devices::whole_screen).
    bool passes = false;
};

class Devices {
public:
    // On failure error() says what failed and nothing is left behind.
    Devices(const Screen& screen, const Wanted& wanted);
    // Closes the FIFOs' writers and removes the devices and the directory.
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] const Screen& screen() const { return screen_; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

    // The framebuffer file, mapped: stride() * rows() bytes as the program
    // left them; null without a framebuffer or with a zero line length.
    [[nodiscard]] const uint8_t* framebuffer() const { return map_; }
    [[nodiscard]] size_t framebuffer_size() const { return map_ ? size_ : 0; }

    // Reading the screen whole, between the program's passes, with the
    // pass counter (Wanted::passes): whole_screen() gives the count to copy
    // under, or nothing while the program may be drawing; once the copy is
    // made, still_whole(count) says whether the program stayed waiting all
    // the while. Without a counter the screen always counts as whole.
    [[nodiscard]] std::optional<uint64_t> whole_screen() const;
    [[nodiscard]] bool still_whole(uint64_t count) const;

    // Every pan the program asked for and the device made, one "x,y" line
    // each, in order.
    [[nodiscard]] std::string pans() const;

    // The write end of device 0's or 1's FIFO, the only one: each FIFO has
    // a writer from the start, since one that never had any reads as an
    // unplugged device. -1 for a missing or hung-up device.
    [[nodiscard]] int writer(int device) const;
    // Writes one 24-byte input_event record, waiting up to `wait` while the
    // FIFO is full (a record goes in whole or not at all).
    bool send(int device, uint16_t type, uint16_t code, int32_t value,
              std::chrono::milliseconds wait = {});
    // Closes the writer: the reader sees POLLHUP, and its reads fail with
    // ENODEV, as after unplugging a real device.
    bool hang_up(int device);

    // The whole environment of a program on this display: `base` less any
    // variable of the layer's, LD_PRELOAD with `layer` ahead of the preloads
    // in `base`, the devices' variables, and DRAPEN_VD_REPAINT_FD when
    // `repaint_fd` (a descriptor the program inherits) is given.
    // DRAPEN_VD_PASSES names the pass counter's file when there is one.
    [[nodiscard]] std::vector<std::string> environment(const std::vector<std::string>& base,
                                                       const std::string& layer,
                                                       int repaint_fd = -1) const;

private:
    bool make(const Wanted& wanted);
    bool make_passes();
    void remove();
    void fail(const std::string& what);

    Screen screen_;
    std::string error_, dir_, fb_path_, pan_log_path_, passes_path_, fail_ioctl_;
    std::array<std::string, 2> abs_range_;
    std::string event_paths_[2];
    int writers_[2]{-1, -1};
    const uint8_t* map_ = nullptr;
    size_t size_ = 0;
    uint64_t* passes_ = nullptr;  // mapped from passes_path_
};

// LD_PRELOAD, or one of the layer's own variables: what a program started
// on a display of its own must not inherit.
[[nodiscard]] bool layer_variable(std::string_view var);

// "WxH" with both sides from 1 to max_side.
[[nodiscard]] bool parse_size(const char* text, uint32_t max_side, uint32_t& width, uint32_t& height);

}  // namespace drapen::vdisplay
