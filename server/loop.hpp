// One pass of the server loop: the poll set, at most one accept, the input
// devices drained, each ready client served once, and at most one repaint.
// The pass reports how it ended and main acts on it, so both ends of the
// server (Escape and the frame limit) are seen in main; drapen and the
// session fuzz target run exactly this pass.
#pragma once

#include <array>
#include <cstdint>

#include "input.hpp"

namespace drapen {

inline constexpr int POLL_TIMEOUT_MS = 100;
inline constexpr int MAX_INPUT_PER_PASS = 256;

// The descriptors the loop waits on besides the clients.
struct Loop {
    int listen_fd = -1;
    std::array<int, INPUT_DEVICES> devices{-1, -1};  // -1: missing, or given up
    int console_fd = -1;  // the virtual terminal's signals; -1 without one
};

enum class PassEnd {
    idle,         // nothing was ready: the wait timed out
    interrupted,  // a signal ended the wait; nothing was done
    served,       // something was handled, and nothing changed on the screen
    repainted,    // composite ran: one more frame
    quit,         // Escape was pressed; events behind it are left unread
};

// Waits up to timeout_ms for anything to do, then does it. Ends the
// process through die() when poll fails for another reason than a signal.
[[nodiscard]] PassEnd run_pass(Loop& loop, int timeout_ms);

}  // namespace drapen
