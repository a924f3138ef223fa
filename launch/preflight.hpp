// The checks made before the server starts, each giving the plain sentence
// a user needs: which device may not be opened and which group would let
// them, a framebuffer that is none, a socket path held by another user.
#pragma once

#include <string>

#include <linux/fb.h>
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
    std::string mode;       // as the server will drive it: "1024x768, 16 bpp RGB565"
};

// Checks that path is a framebuffer device this user may open for reading
// and writing, and that the server can drive its pixel layout, as the
// server checks it. Where there is none, says whether a DRM device under
// sys_drm could have given one.
Found<Framebuffer> check_framebuffer(const std::string& path, uid_t user, const std::string& sys_drm = "/sys/class/drm");

// The mode the server would drive for this screen information, or why it
// cannot drive it.
Found<std::string> framebuffer_mode(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, const std::string& path);

// Why there is no framebuffer at path (err from looking for it): a DRM
// device whose framebuffer emulation is off, or no display driver at all.
Problem missing_framebuffer(const std::string& path, int err, const std::string& sys_drm);

// The socket path is the server's to take unless another user's file sits
// there (the server may not remove it from a sticky /tmp) or a server
// already listens on it.
Problem socket_problem(const std::string& path, uid_t user);

[[nodiscard]] std::string user_name(uid_t uid);
[[nodiscard]] std::string group_name(gid_t gid);

}  // namespace drapen::launch
