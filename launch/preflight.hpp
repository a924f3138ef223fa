// The checks made before the server starts, each giving the plain sentence
// a user needs: which device may not be opened and which group would let
// them, a framebuffer that is none, a socket path held by another user.
#pragma once

#include <string>

#include <sys/types.h>

#include "problem.hpp"

namespace drapen::launch {

// Why this user may not open a device (err from the trial open), naming the
// group that owns it and how to join it. A node of group root is not one to
// join: either udev has not set it up yet (`udev_pending`), or no rule gives
// it a group, and the sentence names the rule that would.
Problem access_problem(const std::string& what, const std::string& node, int err, gid_t group,
                       bool udev_pending, uid_t user);

struct Framebuffer {
    std::string path;
    std::string name;       // the driver's name, when the kernel gives one
    dev_t rdev = 0;
};

// Checks that path is a framebuffer device this user may open for reading
// and writing.
Found<Framebuffer> check_framebuffer(const std::string& path, uid_t user);

// The socket path is the server's to take unless another user's file sits
// there (the server may not remove it from a sticky /tmp) or a server
// already listens on it.
Problem socket_problem(const std::string& path, uid_t user);

[[nodiscard]] std::string user_name(uid_t uid);
[[nodiscard]] std::string group_name(gid_t gid);

}  // namespace drapen::launch
