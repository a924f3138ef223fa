// Finding the definition a preloaded function stands in front of.
//
// Every interposer of the layer forwards what it does not handle to the next
// definition of the same symbol, normally the C library's. The lookup is made
// once per symbol and cached by the caller in a function-local static.
#pragma once

#include <cerrno>
#include <cstring>

#include <dlfcn.h>

namespace drapen::vdisplay {

template <class Fn>
[[nodiscard]] Fn next_symbol(const char* name) {
    void* sym = ::dlsym(RTLD_NEXT, name);
    Fn fn;
    static_assert(sizeof fn == sizeof sym);
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

}  // namespace drapen::vdisplay
