// Log lines. Every progress line goes to standard output
// and begins "drapen: ".
//
// The loop never waits on its log. A line is written as soon as the output
// takes it; while the output takes nothing (a pipe nobody reads, a terminal
// whose reader stalls, a slow serial console, a full file system) lines
// wait, whole and in order, in a bounded buffer, and the loop polls the
// output for room (a file is tried again with the next line). When the
// buffer is full, lines are
// dropped, and once the output has taken everything before them one line
// says how many: "drapen: N log lines dropped".
#pragma once

namespace drapen {

// Chooses how to write standard output without waiting on it; called once
// at start-up. Until then lines are written plainly.
void open_log();

// Prints one progress line: "drapen: " followed by the formatted text.
[[gnu::format(printf, 1, 2)]] void log_line(const char* fmt, ...);

// The descriptor to poll for room while lines wait; -1 when none wait or
// the output is a regular file, which poll reports ready at all times.
[[nodiscard]] int log_waiting_fd();

// Writes what the output takes now of the lines that wait.
void flush_log();

// At an end: gives the output a short while to take what waits.
void finish_log();

}  // namespace drapen
