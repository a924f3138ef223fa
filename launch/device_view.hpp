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

// A node to show, with the device number it was checked to be: what is
// shown is that device, or nothing, whatever the path names by then.
struct PlannedNode {
    std::string path;  // empty for none
    dev_t rdev = 0;
};

struct ViewPlan {
    PlannedNode keyboard;     // to show as event0
    PlannedNode pointer;      // to show as event1; no path for none
    PlannedNode framebuffer;  // to show as fb0
};

// True when the system's own /dev already shows the plan, so no namespace
// is needed.
[[nodiscard]] bool view_is_system(const ViewPlan& plan);

// Moves this process into the view. As root a mount namespace is enough;
// an ordinary user first enters a user namespace that maps only their own
// uid and gid, so they keep exactly their own rights to every file and
// device. Each node is opened once and bound from that descriptor, and only
// if it is the character device planned: a path changed since its check
// (a link swapped to another file) is refused.
Problem enter_view(const ViewPlan& plan);

}  // namespace drapen::launch
