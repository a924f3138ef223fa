// The server's side of the window: a virtual display (vdisplay/start.hpp)
// and the unchanged drapen started on it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "start.hpp"

namespace drapen::window {

// Which FIFO stands for which device.
enum Device : int { KEYBOARD = 0, MOUSE = 1 };

class VirtualDisplay {
public:
    // Makes the devices for a width x height screen and starts `server`
    // with `layer` preloaded and `args` after its name. On failure, error()
    // says what failed and nothing is left behind. The server ends, by
    // SIGTERM, when the thread that made this object ends with its process,
    // however that ends.
    VirtualDisplay(uint32_t width, uint32_t height, const std::string& server, const std::string& layer,
                   const std::vector<std::string>& args);
    // Ends the server if it still runs, and removes the devices.
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] const std::string& error() const { return error_; }
    // The directory that holds the devices.
    [[nodiscard]] const std::string& dir() const { return devices_.dir(); }

    [[nodiscard]] uint32_t width() const { return devices_.screen().width; }
    [[nodiscard]] uint32_t height() const { return devices_.screen().height; }
    [[nodiscard]] uint32_t stride() const { return devices_.screen().stride(); }
    // The screen as the server left it: rows of stride() bytes.
    [[nodiscard]] const void* pixels() const { return devices_.framebuffer(); }
    // A copy of pixels() is a whole frame when made between whole_screen(),
    // which gives nothing while the server may be drawing, and a true
    // still_whole() (vdisplay::Devices).
    [[nodiscard]] std::optional<uint64_t> whole_screen() const { return devices_.whole_screen(); }
    [[nodiscard]] bool still_whole(uint64_t count) const { return devices_.still_whole(count); }

    // Readable with one or more bytes after each pass of the server that may
    // have repainted; at its end once the server has gone.
    [[nodiscard]] int repaint_fd() const { return repaint_fd_; }

    // Writes one input_event record to a device. An event that does not fit
    // while the server is not reading is dropped, as an evdev queue drops.
    void send(Device device, uint16_t type, uint16_t code, int32_t value);

    // Waits for the server's end: its exit status, or 1 if a signal ended it.
    int wait();
    // Asks the server to end with SIGTERM.
    void terminate();

private:
    bool spawn(const std::string& server, const std::string& layer, const std::vector<std::string>& args,
               int repaint_writer);
    void fail(const std::string& what);

    vdisplay::Devices devices_;
    std::string error_;
    int repaint_fd_ = -1;
    pid_t pid_ = -1;
};

}  // namespace drapen::window
