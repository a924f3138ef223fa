// Log lines and fatal errors. Every progress line goes to standard output,
// begins "drapen: " and is flushed at once, so it shows up in order also when
// standard output is a pipe or a file.
#pragma once

namespace drapen {

// Prints one progress line: "drapen: " followed by the formatted text.
[[gnu::format(printf, 1, 2)]] void log_line(const char* fmt, ...);

// Ends the server after a failed start-up step or poll: writes
// "drapen: <what>: <system text of errno>" to standard error, exit status 1.
[[noreturn]] void die(const char* what);

}  // namespace drapen
