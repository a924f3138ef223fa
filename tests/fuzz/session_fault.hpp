// How the session target and its stand-ins report a fault: one line on
// standard error, then abort, which libFuzzer takes as a crash and keeps the
// input of.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace drapen::fuzz {

[[noreturn, gnu::format(printf, 1, 2)]] inline void fault(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::fputs("session fault: ", stderr);
    std::vfprintf(stderr, fmt, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

}  // namespace drapen::fuzz
