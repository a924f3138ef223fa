// The server's private view of /dev: a mount namespace of the launcher's
// own in which the chosen keyboard is /dev/input/event0, the chosen pointer
// /dev/input/event1 and the chosen framebuffer /dev/fb0. Everything else
// (the file system, /tmp and its socket, System V IPC, the terminal) stays
// the system's, so clients outside connect as usual.
#pragma once

#include <string>

#include <sys/types.h>

#include "problem.hpp"

namespace drapen::launch {

struct ViewPlan {
    std::string keyboard;     // the node to show as event0
    std::string pointer;      // the node to show as event1, or empty for none
    std::string framebuffer;  // the node to show as fb0
};

// True when the system's own /dev already shows the plan, so no namespace
// is needed.
[[nodiscard]] bool view_is_system(const ViewPlan& plan);

// Moves this process into the view. As root a mount namespace is enough;
// an ordinary user first enters a user namespace that maps only their own
// uid and gid, so they keep exactly their own rights to every file and
// device.
Problem enter_view(const ViewPlan& plan);

}  // namespace drapen::launch
