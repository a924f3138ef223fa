// One pass of the server loop: the poll set, at most one accept, the input
// devices drained, each ready client served once, and at most one repaint.
// The pass reports how it ended and main acts on it, so the ends of the
// server (Escape, the frame limit, a terminating signal) are seen in main; drapen and the
// session fuzz target run exactly this pass.
#pragma once

#include <array>
#include <cstdint>

#include "input.hpp"

namespace drapen {

inline constexpr int POLL_TIMEOUT_MS = 100;
inline constexpr int MAX_INPUT_PER_PASS = 256;
inline constexpr int ACCEPT_PAUSE_MS = 100;

// The descriptors the loop waits on besides the clients.
struct Loop {
    int listen_fd = -1;
    std::array<int, INPUT_DEVICES> devices{-1, -1};  // -1: missing, or given up
    int console_fd = -1;  // the virtual terminal's signals; -1 without one
    // Kept open on /dev/null, and given up for a moment to accept and close
    // a connection when the process has no descriptor left for it.
    int spare_fd = -1;
    // While accepting fails, the listener is left out of the poll set until
    // this time (CLOCK_MONOTONIC, ms; 0 before the first pause): the
    // connection stays queued, and poll would otherwise report it at once,
    // pass after pass.
    int64_t listener_back_ms = 0;
    // The terminating signal of a pass that ended PassEnd::signalled.
    int ending_signal = 0;
};

// A descriptor for Loop::spare_fd, or -1.
[[nodiscard]] int open_spare_descriptor();

// Called first at start-up: raises the descriptor limit, as far as the hard
// limit allows, to what the server and a full client table need. False,
// after one line on standard error, when too few remain for the server's
// own descriptors and one client: without them input devices would be
// missing and connections never accepted.
[[nodiscard]] bool enough_descriptors();

// The frame limit of --frames: the repaints counted so far, the first frame
// included. Without a limit nothing is counted, so however long the server
// runs the count cannot overflow; with one it stops at the limit.
struct FrameLimit {
    int32_t max = 0;  // 0: no limit
    int32_t frames = 1;

    // Counts one repaint; true when the limit is reached.
    [[nodiscard]] bool count() {
        if (max == 0) return false;
        return ++frames >= max;
    }
};

enum class PassEnd {
    idle,         // nothing was ready: the wait timed out
    interrupted,  // a signal ended the wait; nothing was done
    served,       // something was handled, and nothing changed on the screen
    repainted,    // composite ran: one more frame
    quit,         // Escape was pressed; events behind it are left unread
    signalled,    // a terminating signal came (Loop::ending_signal); nothing else was done
};

// Repaints the damage with the surface table and the pointer as they are,
// and clears it.
void repaint();

// Waits up to timeout_ms for anything to do, then does it. Ends the
// process through die() when poll fails for another reason than a signal.
[[nodiscard]] PassEnd run_pass(Loop& loop, int timeout_ms);

}  // namespace drapen
