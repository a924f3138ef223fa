// What udev has done with a device; see udev.hpp.
#include "udev.hpp"

#include <fstream>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace drapen::launch {

namespace {

// Any failure of stat counts as absence, not just a missing file.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

// Without a running udev no entry will ever come, so nothing is pending. Device 13:67 has the
// entry "c13:67".
bool udev_pending(dev_t rdev, const UdevPaths& udev) {
    if (rdev == 0 || !exists(udev.control)) return false;
    return !exists(udev.data + "/c" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
}

std::string udev_property(dev_t rdev, const std::string& name, const UdevPaths& udev) {
    std::ifstream data(udev.data + "/c" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
    // The closing "=" keeps ID_INPUT from matching the line of ID_INPUT_MOUSE.
    std::string line, key = "E:" + name + "=";
    while (std::getline(data, line))
        if (line.starts_with(key)) return line.substr(key.size());
    return {};
}

bool udev_busy(const UdevPaths& udev) { return exists(udev.control) && exists(udev.queue); }

}  // namespace drapen::launch
