// How every step of the launcher says that the server must not start: the
// sentence a user needs to mend it, or nothing. Every check returns one, or
// what it found together with one, so a caller tests them all the same way
// and the compiler refuses to let one go unread.
#pragma once

#include <string>

namespace drapen::launch {

struct [[nodiscard]] Problem {
    std::string text;  // empty when nothing stands in the way

    explicit operator bool() const { return !text.empty(); }
    bool operator==(const Problem&) const = default;
};

// What a step found, and what stands in the way of using it.
template <class T>
struct [[nodiscard]] Found {
    T value{};
    Problem problem;
};

}  // namespace drapen::launch
