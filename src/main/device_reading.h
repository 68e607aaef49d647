#pragma once
// The device's current state as the page shows it and /api/device answers it.
#include <string>

namespace kvm {

/// One reading of the device, each part as the compact JSON text the page
/// puts into its script: `info` the DeviceProfile, `gpiochips` the GPIO chip
/// map, `nets` the network interface map.
struct DeviceReading {
    std::string info;
    std::string gpiochips;
    std::string nets;
};

/// Reads the device afresh: the package listing (dpkg) beside the GPIO chips
/// (sysfs) and then the network interfaces (nmcli). Waits for the host
/// programs; never fails (each part is what could be read, "{}" at worst).
DeviceReading read_device();

/// The reading as one JSON object, `{"identity":…,"gpio":…,"nets":…}`, whose
/// members are exactly the texts of `reading` (info, gpiochips, nets).
std::string device_json(const DeviceReading& reading);

}  // namespace kvm
