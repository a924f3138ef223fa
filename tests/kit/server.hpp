// The end-to-end fixture: runs the real, unchanged drapen binary on virtual
// devices and lets a test look at its screen, feed its input devices and read
// its output. The one process launcher of the tests and benchmarks.
//
// The virtual display layer (vdisplay/) is preloaded into the server. It
// turns "/dev/fb0" into a regular file of this fixture and the two input
// devices into FIFOs, made and named by vdisplay/start.hpp; the server
// itself reads no environment variable.
//
//   VirtualDevices  the framebuffer file, its geometry and the input FIFOs
//   Process         any program: started (traced, or with a step of its own
//                   before the exec), its output and its exit
//   Server          both, for the drapen binary; on a failed test it saves
//                   the screen as a PNG and prints what the server said
//
// Typical use:
//   Server server;                       // 320 x 240, both devices present
//   ASSERT_TRUE(server.wait_listening());
//   auto client = Client::connect();     // client.hpp
//   ASSERT_TRUE(client && client->sync());  // the first frame is painted
//   EXPECT_EQ(server.pixel(0, 0), BACKGROUND);
//   server.rel(0, REL_X, 5);
#pragma once

#include <linux/input-event-codes.h>  // EV_*, KEY_*, REL_*, ABS_* for the tests
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"  // Timeout, DEFAULT_TIMEOUT, Fd
#include "picture.hpp"  // UNTOUCHED
#include "start.hpp"

namespace drapen::testkit {

// The exit status of a started program that a sanitizer report ended: one
// that no test expects. Such a report on its standard error fails the test.
inline constexpr int SANITIZER_EXIT_STATUS = 66;

// The geometry the virtual framebuffer reports (320 x 240 unless a test
// says otherwise).
using vdisplay::Screen;

class VirtualDevices {
public:
    // fb, event0, event1: whether the device exists. `fail_ioctl` names a
    // screen-information request ("FBIOGET_VSCREENINFO" or
    // "FBIOGET_FSCREENINFO") that the device refuses.
    // `abs_range`: each input device's absolute axis ranges (see Wanted).
    VirtualDevices(const Screen& screen, bool fb, bool event0, bool event1,
                   std::string fail_ioctl = {}, std::array<std::string, 2> abs_range = {});

    // LD_PRELOAD and the layer's variables, as "NAME=value"; with
    // `repaint_fd`, an inherited descriptor for the repaint notices.
    [[nodiscard]] std::vector<std::string> environment(int repaint_fd = -1) const;
    [[nodiscard]] const Screen& screen() const { return devices_.screen(); }

    // The visible pixels as the program left them, read from the shared
    // mapping of the framebuffer file; rows are read at the device's line
    // length, so padding behind each row is skipped. Pixels beyond the
    // file are UNTOUCHED.
    [[nodiscard]] uint32_t pixel(uint32_t x, uint32_t y) const;
    [[nodiscard]] std::vector<uint32_t> pixels() const;
    // The whole framebuffer file, padding included.
    [[nodiscard]] std::vector<uint8_t> raw() const;
    [[nodiscard]] bool save_png(const std::string& path) const;
    // Every pan the program made, one "x,y" line each.
    [[nodiscard]] std::string pans() const { return devices_.pans(); }

    // Writes one 24-byte input_event record to device 0 or 1. Fails once the
    // device is hung up, or after a time-out while its FIFO is full.
    bool send_event(int device, uint16_t type, uint16_t code, int32_t value) {
        return devices_.send(device, type, code, value, DEFAULT_TIMEOUT);
    }
    bool key(int device, uint16_t code, int32_t value) { return send_event(device, EV_KEY, code, value); }
    bool rel(int device, uint16_t code, int32_t value) { return send_event(device, EV_REL, code, value); }
    bool abs(int device, uint16_t code, int32_t value) { return send_event(device, EV_ABS, code, value); }
    // Closes the only writer of the device's FIFO: its reader sees POLLHUP,
    // and its reads fail with ENODEV, as after unplugging a real device.
    bool hang_up(int device) { return devices_.hang_up(device); }

private:
    vdisplay::Devices devices_;
};

// How a Process is started, beyond its command line and environment.
struct ProcessOptions {
    // Runs in the child between fork and exec (to change user, say); false
    // there means the program is not started. Only async-signal-safe calls.
    std::function<bool()> in_child{};
    // Stopped at its exec under ptrace, for stop_at_syscall().
    bool traced = false;
    // stdout and stderr go to files instead of pipes read by threads, so no
    // thread of this process wakes for each line the program writes (for
    // benchmarks). out() and err() read the files.
    bool output_to_files = false;
};

class Process {
public:
    // Starts `program` (looked up in PATH when it has no slash) with `args`
    // (argv[0] is added), the test's own
    // environment less any preloaded layer, and `extra_env` on top. stdin is
    // /dev/null; stdout and stderr are collected in the background, so the
    // program never blocks on a full pipe. SIGPIPE and the signal mask are
    // the default, whatever this process has set.
    Process(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env, ProcessOptions options = {});
    // Kills the program if it still runs and reaps it. A sanitizer report
    // on its stderr fails the test.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] std::string out() const;
    [[nodiscard]] std::string err() const;

    // True once `text` has appeared on stdout (stderr); false at the time-out
    // or when the stream ended without it.
    bool wait_output(const std::string& text, Timeout timeout = DEFAULT_TIMEOUT);
    bool wait_err(const std::string& text, Timeout timeout = DEFAULT_TIMEOUT);
    // True once stdout holds `lines` whole lines.
    bool wait_lines(int lines, Timeout timeout = DEFAULT_TIMEOUT);

    // The exit status, or minus the signal number for a program a signal
    // ended; nothing while it still runs at the time-out. Once it returns a
    // status, out() and err() hold everything the program wrote.
    std::optional<int> wait_exit(Timeout timeout = DEFAULT_TIMEOUT);
    bool kill(int sig);

    // Traced only. Runs the program to its next system-call stop (an entry
    // or an exit), passing on any signal meant for it; false once it has
    // ended or at the time-out.
    bool next_syscall_stop(Timeout timeout = DEFAULT_TIMEOUT);
    // Runs it to the entry of system call `nr`.
    bool stop_at_syscall(long nr, Timeout timeout = DEFAULT_TIMEOUT);
    // Lets it go on untraced; the call it is stopped at goes ahead.
    void release();

private:
    struct Stream {
        Fd fd;
        std::string path;  // with output_to_files
        std::string text;
        bool ended = false;
        std::thread reader;
    };
    bool start(const std::string& program, std::vector<std::string> argv_text, std::vector<std::string> env,
               const ProcessOptions& options);
    void collect(Stream& s);
    [[nodiscard]] std::string text_of(const Stream& s) const;
    template <class Done>
    bool wait_for(const Stream& s, Timeout timeout, Done done);
    bool wait_streams_end(Timeout timeout);
    std::optional<int> wait_status(Timeout timeout);

    std::string program_;
    std::string dir_;  // with output_to_files
    pid_t pid_ = -1;
    bool traced_ = false;
    std::optional<int> status_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Stream out_, err_;
};

struct ServerOptions {
    Screen screen;
    std::vector<std::string> args{};  // command line after the program name
    bool fb = true;
    bool event0 = true;
    bool event1 = true;
    std::string fail_ioctl{};  // see VirtualDevices
    std::array<std::string, 2> abs_range{};  // see VirtualDevices
    bool output_to_files = false;  // see ProcessOptions
};

class Server {
public:
    static constexpr size_t OUTPUT_LINES_SHOWN = 200;

    explicit Server(ServerOptions options = {});
    // On a failed test: saves the screen as a PNG and prints the end of the
    // server's output (at most OUTPUT_LINES_SHOWN lines of each stream).
    // Then kills and reaps the server.
    ~Server();

    // Waits for "drapen: listening on /tmp/drapen.sock"; false if the server
    // exits or the time-out passes first.
    bool wait_listening(Timeout timeout = DEFAULT_TIMEOUT);

    VirtualDevices& devices() { return devices_; }
    Process& process() { return process_; }

    [[nodiscard]] pid_t pid() const { return process_.pid(); }
    [[nodiscard]] std::string out() const { return process_.out(); }
    [[nodiscard]] std::string err() const { return process_.err(); }
    bool wait_output(const std::string& text, Timeout timeout = DEFAULT_TIMEOUT) {
        return process_.wait_output(text, timeout);
    }
    bool wait_err(const std::string& text, Timeout timeout = DEFAULT_TIMEOUT) {
        return process_.wait_err(text, timeout);
    }
    std::optional<int> wait_exit(Timeout timeout = DEFAULT_TIMEOUT) { return process_.wait_exit(timeout); }
    bool kill(int sig) { return process_.kill(sig); }

    [[nodiscard]] uint32_t pixel(uint32_t x, uint32_t y) const { return devices_.pixel(x, y); }
    [[nodiscard]] std::vector<uint32_t> pixels() const { return devices_.pixels(); }
    // Saves the screen; with no path, under the name of the running test in
    // the screenshot directory (see screenshot_path). Prints the path.
    bool save_png(const std::string& path = {}) const;

    bool send_event(int device, uint16_t type, uint16_t code, int32_t value) {
        return devices_.send_event(device, type, code, value);
    }
    bool key(int device, uint16_t code, int32_t value) { return devices_.key(device, code, value); }
    bool rel(int device, uint16_t code, int32_t value) { return devices_.rel(device, code, value); }
    bool abs(int device, uint16_t code, int32_t value) { return devices_.abs(device, code, value); }
    bool hang_up(int device) { return devices_.hang_up(device); }

private:
    VirtualDevices devices_;
    Process process_;
};

// The last `n` lines of `text`, after a line saying how many were left out.
[[nodiscard]] std::string last_lines(const std::string& text, size_t n);

// Where screenshots go: $DRAPEN_TEST_SCREENS, or the working directory (the
// private /tmp disappears with the test process), named after the running
// test.
[[nodiscard]] std::string screenshot_path();

// Paths of the binaries the fixture runs, fixed at build time.
[[nodiscard]] const char* drapen_binary();
[[nodiscard]] const char* vdisplay_layer();

}  // namespace drapen::testkit
