#pragma once
// What the kernel holds on a network device now: its IPv4 addresses and its
// default gateway. Read without NetworkManager, so it tells the truth also
// while NetworkManager is stopped or restarting (the kernel keeps a device's
// addresses when NetworkManager exits).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

struct DeviceAddressing {
    bool exists = false;                 ///< the kernel has a device of that name
    std::vector<std::string> addresses;  ///< its IPv4 addresses, dotted, in the kernel's order
    std::string gateway;                 ///< its IPv4 default route's gateway, dotted; "" when none
};

/// The gateway of the first default route through `device` in the text of
/// /proc/net/route; "" when there is none.
std::string parse_default_gateway(std::string_view proc_net_route, std::string_view device);

/// What the kernel holds on `device` now (getifaddrs and /proc/self/net/route).
DeviceAddressing read_device_addressing(const std::string& device);

}  // namespace kvm
