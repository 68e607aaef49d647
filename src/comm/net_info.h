#pragma once
// The network interfaces as NetworkManager sees them.
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "fixed_values.h"

namespace kvm {

/// One interface: "wifi", "connected", "connection", "auto", "ip", "gw", each
/// present only when NetworkManager's output gave it, in the order first set.
using NetInfo = boost::json::object;

/// The network interface map as compact JSON: every interface listed in
/// <sysfs_root>/sys/class/net except "lo" and names beginning with "docker",
/// "br-" or "can", in ascending name order, each with the NetInfo built from
/// `nmcli device show NAME` (and, once the device shows itself connected
/// with a connection, that connection's IPv4 method from
/// `nmcli connection show id CONNECTION`). An interface whose device
/// output cannot be had is left out; never fails, "{}" at worst.
/// Writes "[Debug] found net device: NAME" and "[Debug] net info: RECORD"
/// to standard output.
std::string get_net_info(std::string_view sysfs_root = kvm::sysfs_root);

}  // namespace kvm
