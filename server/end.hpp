// How the server ends. Every end goes one way, end_server: the terminal is
// given back, the log is given its short while to go out, and then the
// process ends. What differs between the ends (exit status, whether the
// socket path is removed, whether a signal ends the process) is a row of
// one table in end.cpp.
#pragma once

namespace drapen {

enum class Ending {
    asked,      // the frame limit or Escape: exit status 0
    failed,     // a failed start-up step or poll, through die: exit status 1
    signalled,  // a terminating signal caught while the terminal is held
};

// Records the socket file just bound, so that an orderly end removes the
// path only while it is still this server's: a server started after this
// one has taken the path (as it must) and keeps it.
void claim_socket_path(const char* path);

// Ends the server. `sig` is the signal of a signalled end, which then ends
// the process as the signal would have; it is ignored for the others.
[[noreturn]] void end_server(Ending how, int sig = 0);

// Ends the server as failed and then writes "drapen: <what>: <system text
// of errno>" to standard error: after the terminal is given back, so that
// an output nobody reads cannot keep the console held.
[[noreturn]] void die(const char* what);

// As die, with "drapen: " and the formatted text: for a refusal that no
// error number explains.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char* fmt, ...);

}  // namespace drapen
