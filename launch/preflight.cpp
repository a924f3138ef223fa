// Pre-flight checks; see preflight.hpp.
#include "preflight.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <grp.h>
#include <linux/major.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "inventory.hpp"
#include "pixel_format.hpp"
#include "udev.hpp"

namespace drapen::launch {

// getpwuid gives null for a uid without an account; the number then stands in, as "uid 1000". The
// name is copied into the result, as a later lookup may overwrite the entry.
std::string user_name(uid_t uid) {
    if (const passwd* pw = getpwuid(uid)) return pw->pw_name;
    return "uid " + std::to_string(uid);
}

std::string group_name(gid_t gid) {
    if (const group* gr = getgrgid(gid)) return gr->gr_name;
    return "gid " + std::to_string(gid);
}

// Every answer starts with the same sentence and adds advice only where the cause is known. The
// tests go from the passing cause to the lasting one, so their order matters.
Problem access_problem(const std::string& what, const std::string& node, int err, gid_t group,
                       bool udev_pending, uid_t user) {
    std::string text = "may not open the " + what + " " + node + " (" + std::strerror(err) + ")";
    // Only a refused permission is cured by a group; any other error, such as ENODEV, is reported
    // without advice.
    if (err != EACCES && err != EPERM) return {text};
    // Tested before the group, because the group read from the node may still change while udev
    // has not handled it.
    if (udev_pending) return {text + ": its permissions are not set up yet: udev has not handled it"};
    if (group == 0) {
        // The exact word "framebuffer" in `what` selects the graphics rule; any other word gets
        // the input one, so callers must keep that wording.
        std::string rule = what == "framebuffer" ? R"(SUBSYSTEM=="graphics", GROUP="video")"
                                                 : R"(SUBSYSTEM=="input", GROUP="input")";
        return {text + ": it belongs to root alone, as no udev rule gives it a group; the rule " + rule +
                " would (as in the system's 50-udev-default.rules)"};
    }
    std::string g = group_name(group);
    std::string u = user_name(user);
    return {text + ": it belongs to group " + g + "; add " + u + " to it (adduser " + u + " " + g +
            ") and log in again"};
}

namespace {

// The DRM devices' cards, "card0", and the drivers behind them.
std::string drm_cards(const std::string& sys_drm) {
    // With ec, a directory that cannot be opened gives an empty range instead of an exception, and
    // so an empty list.
    std::error_code ec;
    std::string cards;
    for (const auto& e : std::filesystem::directory_iterator(sys_drm, ec)) {
        std::string name = e.path().filename().string();
        // Connectors carry a hyphen, as in "card0-HDMI-A-1"; render nodes such as "renderD128"
        // already fail the prefix test.
        if (!name.starts_with("card") || name.find('-') != std::string::npos) continue;  // not a connector
        // The link's last component is the driver's name. An unreadable link gives an empty path,
        // and the card is then listed without a driver.
        std::string driver = std::filesystem::read_symlink(e.path() / "device" / "driver", ec).filename().string();
        if (!cards.empty()) cards += ", ";
        cards += name + (driver.empty() ? "" : " (driver " + driver + ")");
    }
    return cards;
}

// The framebuffers the kernel has, "/dev/fb0, /dev/fb1", from the graphics
// class beside the DRM one. The class also holds the text console's own
// device, fbcon, wherever the console can draw on a framebuffer: only fbN
// are framebuffers.
std::string framebuffers(const std::string& sys_drm) {
    std::error_code ec;
    std::string list;
    // "/sys/class/drm" becomes "/sys/class/graphics". A trailing slash on sys_drm would make
    // parent_path strip only the slash.
    auto graphics = std::filesystem::path(sys_drm).parent_path() / "graphics";
    for (const auto& e : std::filesystem::directory_iterator(graphics, ec)) {
        std::string name = e.path().filename().string();
        // The size test keeps out a bare "fb", in which the search would find no wrong character
        // either. "fb10" passes; "fbcon" stops at its "c".
        bool numbered = name.size() > 2 && name.find_first_not_of("0123456789", 2) == std::string::npos;
        if (!name.starts_with("fb") || !numbered) continue;
        list += (list.empty() ? "/dev/" : ", /dev/") + name;
    }
    return list;
}

}  // namespace

Problem missing_framebuffer(const std::string& path, int err, const std::string& sys_drm) {
    std::string text = "no framebuffer at " + path + " (" + std::strerror(err) + ")";
    // A path that names no device while others exist is a wrong path, not
    // a driver without its framebuffer.
    if (std::string others = framebuffers(sys_drm); !others.empty()) return {text + "; the framebuffers here: " + others};
    std::string cards = drm_cards(sys_drm);
    if (cards.empty()) return {text + "; the machine needs a display driver with framebuffer support"};
    return {text + ": the DRM device " + cards + " is there, but its framebuffer emulation is off; the kernel " +
            "argument drm_kms_helper.fbdev_emulation=1 turns it on"};
}

// The layout is checked first, as the bytes per pixel used for the line length count only for an
// accepted format.
Found<std::string> framebuffer_mode(const fb_var_screeninfo& var, const fb_fix_screeninfo& fix, const std::string& path) {
    FormatCheck check = check_format(var, fix);
    if (!check.ok) {
        return {{}, {"the framebuffer " + path + " is " + check.found.data() + ", which the server cannot drive: " +
                     FORMAT_ADVICE}};
    }
    // Computed in 64 bits so that a huge width cannot wrap around. At 2 bytes per pixel, 1024
    // pixels need 2048 bytes: a line length of 2048 passes, 2047 does not. A length of 0 skips the
    // test.
    if (fix.line_length != 0 && uint64_t{var.xres} * check.format.bytes > fix.line_length) {
        return {{}, {"the framebuffer " + path + " has a line length of " + std::to_string(fix.line_length) +
                     " bytes, too short for " + std::to_string(var.xres) + " pixels"}};
    }
    return {std::to_string(var.xres) + "x" + std::to_string(var.yres) + ", " + std::to_string(var.bits_per_pixel) +
                " bpp " + check.name.data(),
            {}};
}

// Stops at the first problem but returns what was filled in until then: a device that may not be
// opened still has its path, rdev and name, while mode stays empty.
Found<Framebuffer> check_framebuffer(const std::string& path, uid_t user, const std::string& sys_drm) {
    Found<Framebuffer> found;
    Framebuffer& fb = found.value;
    fb.path = path;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        found.problem = missing_framebuffer(path, errno, sys_drm);
        return found;
    }
    // The major number tells a framebuffer from other character devices; rdev stays 0 for anything
    // else.
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != FB_MAJOR) {
        found.problem = {path + " is not a framebuffer device"};
        return found;
    }
    fb.rdev = st.st_rdev;
    // Looked up by device number, so it also works when path is a link. If the file cannot be
    // read, the name stays empty.
    std::ifstream name("/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                       std::to_string(minor(st.st_rdev)) + "/name");
    std::getline(name, fb.name);
    if (int err = try_open(path, O_RDWR)) {
        found.problem = access_problem("framebuffer", path, err, st.st_gid, udev_pending(st.st_rdev), user);
        return found;
    }
    // The trial open has closed its descriptor again, so the queries need one of their own.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    // The chain ends at the first failing call, so errno is that call's; it is saved before close
    // can change it.
    bool told = fd >= 0 && ioctl(fd, FBIOGET_VSCREENINFO, &var) == 0 && ioctl(fd, FBIOGET_FSCREENINFO, &fix) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    if (!told) {
        found.problem = {"cannot read the screen information of " + path + " (" + std::strerror(err) + ")"};
        return found;
    }
    auto mode = framebuffer_mode(var, fix, path);
    fb.mode = mode.value;
    found.problem = mode.problem;
    return found;
}

namespace {

// Tells a live server from a socket file left behind, which refuses the connection. Any other
// failure also counts as nobody listening.
bool someone_listens(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most 107 bytes are copied into the zeroed field, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bool up = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return up;
}

}  // namespace

Problem socket_problem(const std::string& path, uid_t user) {
    struct stat st {};
    // lstat looks at the entry itself, not at a link's target, as the entry is what would have to
    // be removed.
    if (lstat(path.c_str(), &st) != 0) return {};
    std::string owner = user_name(st.st_uid);
    // Asked before ownership, since a running server stands in the way even of its own user and of
    // root.
    if (S_ISSOCK(st.st_mode) && someone_listens(path)) {
        return {"a server of user " + owner + " already listens on " + path + "; end it first"};
    }
    if (user == 0 || st.st_uid == user) return {};
    // In a sticky directory only the owner (or root) may remove the file.
    struct stat dir {};
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (stat(parent.c_str(), &dir) == 0 && !(dir.st_mode & S_ISVTX)) return {};
    // Avoids "root or root" when the file is root's own.
    std::string who = st.st_uid == 0 ? "root" : owner + " or root";
    return {path + " is left there by user " + owner + ", and the server may not remove it; " +
            "ask " + who + " to remove it (rm " + path + ")"};
}

}  // namespace drapen::launch
