// The input devices of this machine as the launcher sees them: every event
// device the kernel lists, with its capabilities and classes, its device
// node, its stable name under by-id or by-path, and whether this user may
// open it. The tree is given by Roots, so tests can hand in a stand-in for
// /sys/class/input and /dev/input.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

#include "caps.hpp"
#include "classify.hpp"
#include "problem.hpp"

namespace drapen::launch {

struct Roots {
    std::string sys_input = "/sys/class/input";
    std::string dev_input = "/dev/input";
};

struct InputDevice {
    int number = -1;           // N of eventN
    std::string node;          // dev_input/eventN
    std::string stable;        // a by-id or else by-path name, or empty
    Caps caps;
    uint32_t classes = 0;
    Motion motion = Motion::NONE;
    dev_t rdev = 0;            // the device number the kernel gives it
    bool node_ok = false;      // node is a character device with that number
    int open_error = 0;        // errno of a trial open, 0 when it opened
    gid_t group = 0;           // the node's group
};

// Every event device, in the kernel's numbering order.
[[nodiscard]] std::vector<InputDevice> scan_input(const Roots& roots);

// The index of the device that path (a node, or a link to one such as a
// by-id name) is; -1 and the reason when it is none of them.
Found<int> find_named(const std::vector<InputDevice>& devices, const std::string& path);

// The trial open that tells whether a user may use a device: 0 or an errno.
[[nodiscard]] int try_open(const std::string& path, int flags);

}  // namespace drapen::launch
