// What udev has done with a device; see udev.hpp.
#include "udev.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace drapen::launch {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool udev_pending(dev_t rdev, const UdevPaths& udev) {
    if (rdev == 0 || !exists(udev.control)) return false;
    return !exists(udev.data + "/c" + std::to_string(major(rdev)) + ":" + std::to_string(minor(rdev)));
}

bool udev_busy(const UdevPaths& udev) { return exists(udev.control) && exists(udev.queue); }

}  // namespace drapen::launch
