// Log lines and fatal errors; see log.hpp.
#include "log.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.hpp"

namespace drapen {

void log_line(const char* fmt, ...) {
    std::fputs("drapen: ", stdout);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(stdout, fmt, args);
    va_end(args);
    std::fflush(stdout);
}

void die(const char* what) {
    int error = errno;  // before anything else can change it
    std::fprintf(stderr, "drapen: %s: %s\n", what, std::strerror(error));
    give_back_terminal();
    std::exit(1);
}

}  // namespace drapen
