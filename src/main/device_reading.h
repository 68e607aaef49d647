#pragma once
// The device's current state as the page shows it and /api/device answers it.
#include <string>
#include <string_view>
#include <vector>

#include "fixed_values.h"

namespace kvm {

/// Something a reading could not read: `part` is the JSON Pointer (RFC 6901)
/// of the member of device_json's answer that is missing because of it
/// ("/identity": the whole identity; "/nets/eth0": that interface's record;
/// "/nets/eth0/auto": that member of it), `reason` the line logged for it,
/// without its "[Error] " (the host program's message as its first line).
struct ReadFailure {
    std::string part;
    std::string reason;
};

/// One reading of the device, each part as the compact JSON text the page
/// puts into its script: `info` the DeviceProfile, `gpiochips` the GPIO chip
/// map, `nets` the network interface map; `errors` what could not be read,
/// in the order of the reading's steps.
struct DeviceReading {
    std::string info;
    std::string gpiochips;
    std::string nets;
    std::vector<ReadFailure> errors;
};

/// The version of device_json's schema: raised when a member is removed or
/// changes its meaning, not when one is added.
inline constexpr int device_json_version = 1;

/// Reads the device afresh: the package listing (dpkg), the GPIO chips
/// (sysfs) and the network interfaces (nmcli), with all the host programs
/// run side by side from the calling thread (a SubprocessSet). Waits for
/// them; never fails (each part is what could be read, "{}" at worst, and
/// each host program run that failed is one of `errors`). The
/// log lines come out as get_device_profile, get_gpiochips and get_net_info
/// called in that order would write them. sysfs is read under `sysfs_root`.
DeviceReading read_device(std::string_view sysfs_root = kvm::sysfs_root);

/// The reading as one JSON object,
/// `{"version":1,"identity":…,"gpio":…,"nets":…,"errors":{…}}`, whose
/// identity, gpio and nets are exactly the texts of `reading` (info,
/// gpiochips, nets) and whose errors map each ReadFailure's part to its
/// reason ({} when everything was read).
std::string device_json(const DeviceReading& reading);

/// `name` as one reference token of a JSON Pointer: "~" written "~0", "/"
/// written "~1".
std::string json_pointer_token(std::string_view name);

}  // namespace kvm
