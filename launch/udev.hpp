// What udev has done with a device. The kernel makes each device node for
// root alone; udev then gives it its group and mode, and records the device
// in its database. At boot the kiosk may start before udev is done, and a
// node owned by root then means "not yet", never "join group root".
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace drapen::launch {

struct UdevPaths {
    std::string control = "/run/udev/control";  // there while udev runs
    std::string data = "/run/udev/data";        // an entry per handled device
    std::string queue = "/run/udev/queue";      // there while events wait
};

// True while udev runs and has not yet handled the character device rdev.
[[nodiscard]] bool udev_pending(dev_t rdev, const UdevPaths& udev = {});

// True while udev runs and has events still to handle: devices may yet
// appear, or be given their groups.
[[nodiscard]] bool udev_busy(const UdevPaths& udev = {});

// The value of a property udev recorded for the character device rdev
// ("LIBINPUT_CALIBRATION_MATRIX"), or empty when it recorded none.
[[nodiscard]] std::string udev_property(dev_t rdev, const std::string& name, const UdevPaths& udev = {});

// How long the launcher waits for udev to finish with the devices it may
// use before it says what stands in the way.
inline constexpr std::chrono::milliseconds UDEV_PATIENCE{5000};

}  // namespace drapen::launch
