// The private view of /dev; see device_view.hpp.
//
// A fresh tmpfs over /dev/input holds only event0 and event1, each a bind
// mount of the chosen node, so the server can see no other input device.
// The sources are opened by O_PATH after entering the namespace (a bind
// source must be a mount of the caller's own namespace) and before the
// tmpfs hides them, and are bound from /proc/self/fd. The framebuffer is
// bound over /dev/fb0 itself. Every mount is private, so nothing of it is
// seen outside or outlives the server.
#include "device_view.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace drapen::launch {

namespace {

constexpr char EVENT0[] = "/dev/input/event0";
constexpr char EVENT1[] = "/dev/input/event1";
constexpr char FB0[] = "/dev/fb0";

Problem failed(const std::string& step) { return {step + ": " + std::strerror(errno)}; }

// Whether the system's node at path is the character device rdev.
bool is_device(const char* path, dev_t rdev) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev;
}

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

bool write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

Problem enter_namespace() {
    if (geteuid() == 0) return unshare(CLONE_NEWNS) == 0 ? Problem{} : failed("unshare(CLONE_NEWNS)");
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return {"this kernel does not let an ordinary user make the private view of /dev (" +
                failed("unshare").text +
                "); ask root to allow user namespaces (sysctl user.max_user_namespaces, and "
                "kernel.unprivileged_userns_clone where there is one) or run drapen-launch as root"};
    }
    // An unprivileged map needs setgroups denied first; the supplementary
    // groups (video, input) stay in force, they just cannot be changed.
    if (!write_file("/proc/self/setgroups", "deny")) return failed("/proc/self/setgroups");
    if (!write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"))
        return failed("/proc/self/uid_map");
    if (!write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
        return failed("/proc/self/gid_map");
    return {};
}

// Binds the node open at fd onto target, which is created as an empty file.
Problem bind_onto(int fd, const char* target, bool create) {
    if (create) {
        int t = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (t < 0) return failed(std::string("create ") + target);
        close(t);
    }
    std::string source = "/proc/self/fd/" + std::to_string(fd);
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        return failed(std::string("bind mount onto ") + target);
    return {};
}

struct PathFd {
    int fd = -1;
    explicit PathFd(const std::string& path) : fd(path.empty() ? -1 : open(path.c_str(), O_PATH | O_CLOEXEC)) {}
    ~PathFd() { if (fd >= 0) close(fd); }
    PathFd(const PathFd&) = delete;
    PathFd& operator=(const PathFd&) = delete;
};

// The planned node, opened; its problem when it cannot be opened or is no
// longer the device that was checked.
Problem open_planned(const PlannedNode& node, const char* target, PathFd& opened) {
    if (opened.fd < 0) return failed("open " + node.path);
    struct stat st {};
    if (fstat(opened.fd, &st) != 0) return failed("stat " + node.path);
    if (!S_ISCHR(st.st_mode) || st.st_rdev != node.rdev)
        return {node.path + " changed after it was checked; not showing it as " + target};
    return {};
}

}  // namespace

bool view_is_system(const ViewPlan& plan) {
    bool no_pointer = plan.pointer.path.empty();
    bool pointer_ok = no_pointer ? !exists(EVENT1) : is_device(EVENT1, plan.pointer.rdev);
    return is_device(EVENT0, plan.keyboard.rdev) && pointer_ok && is_device(FB0, plan.framebuffer.rdev) &&
           (no_pointer || plan.keyboard.rdev != plan.pointer.rdev);
}

Problem enter_view(const ViewPlan& plan) {
    bool own_fb = !is_device(FB0, plan.framebuffer.rdev);
    if (own_fb && !exists(FB0))
        return {"no " + std::string(FB0) + " to show " + plan.framebuffer.path + " as"};
    if (auto e = enter_namespace()) return e;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("make the mounts private");

    // One device for both: the server must not read each event twice.
    bool own_pointer = !plan.pointer.path.empty() && plan.pointer.rdev != plan.keyboard.rdev;
    PathFd keyboard(plan.keyboard.path);
    PathFd pointer(own_pointer ? plan.pointer.path : std::string());
    PathFd fb(own_fb ? plan.framebuffer.path : std::string());
    if (auto e = open_planned(plan.keyboard, EVENT0, keyboard)) return e;
    if (own_pointer) {
        if (auto e = open_planned(plan.pointer, EVENT1, pointer)) return e;
    }
    if (own_fb) {
        if (auto e = open_planned(plan.framebuffer, FB0, fb)) return e;
    }

    if (mount("tmpfs", "/dev/input", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=16k") != 0)
        return failed("mount a tmpfs on /dev/input");
    if (auto e = bind_onto(keyboard.fd, EVENT0, true)) return e;
    if (own_pointer) {
        if (auto e = bind_onto(pointer.fd, EVENT1, true)) return e;
    }
    if (own_fb) {
        if (auto e = bind_onto(fb.fd, FB0, false)) return e;
    }
    return {};
}

}  // namespace drapen::launch
