#pragma once
// The device's current state as the page shows it and /api/device answers it.
#include <string>
#include <string_view>

#include "fixed_values.h"

namespace kvm {

/// One reading of the device, each part as the compact JSON text the page
/// puts into its script: `info` the DeviceProfile, `gpiochips` the GPIO chip
/// map, `nets` the network interface map.
struct DeviceReading {
    std::string info;
    std::string gpiochips;
    std::string nets;
};

/// Reads the device afresh: the package listing (dpkg), the GPIO chips
/// (sysfs) and the network interfaces (nmcli), with all the host programs
/// run side by side from the calling thread (a SubprocessSet). Waits for
/// them; never fails (each part is what could be read, "{}" at worst). The
/// log lines come out as get_device_profile, get_gpiochips and get_net_info
/// called in that order would write them. sysfs is read under `sysfs_root`.
DeviceReading read_device(std::string_view sysfs_root = kvm::sysfs_root);

/// The reading as one JSON object, `{"identity":…,"gpio":…,"nets":…}`, whose
/// members are exactly the texts of `reading` (info, gpiochips, nets).
std::string device_json(const DeviceReading& reading);

}  // namespace kvm
