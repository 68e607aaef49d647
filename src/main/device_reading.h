#pragma once
// The device's current state as the page shows it and /api/device answers it.
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "comm/device_profile_record.h"
#include "comm/gpio_chip_record.h"
#include "comm/net_info_record.h"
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

/// One reading of the device: `identity` from the package listing, `gpio`
/// the GPIO chips, `nets` the network interfaces; `errors` what could not be
/// read, in the order of the reading's steps. The page puts each part's JSON
/// form into its script; /api/device answers the whole (device_json).
struct DeviceReading {
    DeviceProfile identity;
    GpioChipMap gpio;
    NetInterfaceMap nets;
    std::vector<ReadFailure> errors;
};

/// The version of device_json's schema: raised when a member is removed or
/// changes its meaning, not when one is added.
inline constexpr int device_json_version = 1;

/// Reads the device afresh: the package listing (dpkg), the GPIO chips
/// (sysfs) and the network interfaces (nmcli), with all the host programs
/// run side by side from the calling thread (a SubprocessSet). Waits for
/// them; never fails (each part is what could be read, empty at worst, and
/// each host program run that failed is one of `errors`). The
/// log lines come out as get_device_profile, get_gpiochips and get_net_info
/// called in that order would write them. sysfs is read under `sysfs_root`.
DeviceReading read_device(std::string_view sysfs_root = kvm::sysfs_root);

/// The JSON form of a reading is the answer of /api/device, one object:
///
///   "version"   device_json_version
///   "identity"  the DeviceProfile
///   "gpio"      the GPIO chip map
///   "nets"      the network interface map
///   "errors"    an object from each ReadFailure's part to its reason, {}
///               when everything was read
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DeviceReading& reading);

/// The JSON form of `reading` as compact text.
std::string device_json(const DeviceReading& reading);

/// `name` as one reference token of a JSON Pointer: "~" written "~0", "/"
/// written "~1".
std::string json_pointer_token(std::string_view name);

}  // namespace kvm
