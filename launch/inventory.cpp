// The input device inventory; see inventory.hpp.
//
// The kernel's own list (sysfs) is the authority: it names every event
// device with its device number, and every user may read it. A node in
// /dev/input counts only if it is a character device with that number, so
// a stray file there is never taken for a device.
#include "inventory.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace drapen::launch {

namespace fs = std::filesystem;

namespace {

// "13:67" as the kernel writes it in a device's dev file.
bool read_dev_number(const std::string& path, dev_t& out) {
    std::ifstream in(path);
    unsigned major_n = 0, minor_n = 0;
    char colon = 0;
    if (!(in >> major_n >> colon >> minor_n) || colon != ':') return false;
    out = makedev(major_n, minor_n);
    return true;
}

int event_number(const std::string& name) {
    if (name.rfind("event", 0) != 0 || name.size() == 5 || name.size() > 10) return -1;
    int n = 0;
    for (char c : name.substr(5)) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// The first link, in name order, under dev_input/SUB that leads to the
// device; by-id names survive replugging into another port, so they come
// first.
std::string stable_name(const Roots& roots, dev_t rdev) {
    for (const char* sub : {"by-id", "by-path"}) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(roots.dev_input + "/" + sub, ec)) {
            names.push_back(e.path().string());
        }
        std::sort(names.begin(), names.end());
        for (const auto& n : names) {
            struct stat st {};
            if (stat(n.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) return n;
        }
    }
    return {};
}

void check_node(InputDevice& d) {
    struct stat st {};
    if (stat(d.node.c_str(), &st) != 0) return;
    d.node_ok = S_ISCHR(st.st_mode) && st.st_rdev == d.rdev;
    d.group = st.st_gid;
    if (d.node_ok) d.open_error = try_open(d.node, O_RDONLY | O_NONBLOCK);
}

}  // namespace

int try_open(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

std::vector<InputDevice> scan_input(const Roots& roots) {
    std::vector<InputDevice> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(roots.sys_input, ec)) {
        InputDevice d;
        d.number = event_number(e.path().filename().string());
        if (d.number < 0) continue;
        std::string sys = e.path().string();
        auto caps = read_caps(sys + "/device");
        if (!caps || !read_dev_number(sys + "/dev", d.rdev)) continue;
        d.caps = std::move(*caps);
        d.classes = classify(d.caps);
        d.motion = pointer_motion(d.caps, d.classes);
        d.node = roots.dev_input + "/event" + std::to_string(d.number);
        check_node(d);
        if (d.node_ok) d.stable = stable_name(roots, d.rdev);
        out.push_back(std::move(d));
    }
    std::sort(out.begin(), out.end(),
              [](const InputDevice& a, const InputDevice& b) { return a.number < b.number; });
    return out;
}

Found<int> find_named(const std::vector<InputDevice>& devices, const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {-1, {path + ": " + std::strerror(errno)}};
    if (!S_ISCHR(st.st_mode)) return {-1, {path + " is not a character device"}};
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (devices[i].node_ok && devices[i].rdev == st.st_rdev) return {static_cast<int>(i), {}};
    }
    return {-1, {path + " is not an input event device"}};
}

}  // namespace drapen::launch
