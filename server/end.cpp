// How the server ends; see end.hpp.
#include "end.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "console.hpp"
#include "framebuffer.hpp"
#include "log.hpp"

namespace drapen {
namespace {

// What differs between the ends, and nothing else: everything that is
// given back at every end is in give_back below.
struct EndRule {
    int status;                // the exit status
    bool removes_socket_path;  // after a failure or a signal the next start-up removes it
    bool by_signal;            // the signal's own action ends the process, as if never caught
};
constexpr std::array<EndRule, 3> END_RULES = {{
    /* asked */ {0, true, false},
    /* failed */ {1, false, false},
    /* signalled */ {128, false, true},  // 128 + the signal, should its action not end the process
}};

// The fatal line, held until the terminal is given back: standard error
// may be a terminal that nobody reads, and a write to it must not keep the
// console in graphics mode with its keyboard off.
std::array<char, 512> last_words{};

const char* socket_path = nullptr;
struct stat bound_socket {};

bool path_still_ours() {
    struct stat now {};
    return socket_path != nullptr && bound_socket.st_ino != 0 && ::stat(socket_path, &now) == 0 &&
           now.st_dev == bound_socket.st_dev && now.st_ino == bound_socket.st_ino;
}

// What every end gives back, in this order: the framebuffer's pan offset
// before the terminal, so that the console draws where it shows, and the
// terminal before the log, so the user has a working console even if the
// log's output hangs.
void give_back() {
    restore_framebuffer();
    give_back_terminal();
    finish_log();
}

// The signal's own action, now that it is no longer caught: it is still
// blocked, so it stays pending until unblocked.
[[noreturn]] void end_as_signal(int sig, int status) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::_exit(status);  // not reached: the signal ends the process on unblocking
}

}  // namespace

void claim_socket_path(const char* path) {
    socket_path = path;
    if (::stat(path, &bound_socket) != 0) bound_socket = {};
}

void end_server(Ending how, int sig) {
    const EndRule& rule = END_RULES[static_cast<int>(how)];
    give_back();
    if (last_words[0] != '\0') std::fputs(last_words.data(), stderr);
    if (rule.removes_socket_path && path_still_ours()) ::unlink(socket_path);
    if (rule.by_signal) end_as_signal(sig, rule.status + sig);
    std::exit(rule.status);
}

void die(const char* what) {
    int error = errno;  // before anything else can change it
    std::snprintf(last_words.data(), last_words.size(), "drapen: %s: %s\n", what, std::strerror(error));
    end_server(Ending::failed);
}

void fail(const char* fmt, ...) {
    int n = std::snprintf(last_words.data(), last_words.size(), "drapen: ");
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(last_words.data() + n, last_words.size() - static_cast<size_t>(n), fmt, args);
    va_end(args);
    end_server(Ending::failed);
}

}  // namespace drapen
