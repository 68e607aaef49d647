#pragma once
// Changing the IPv4 addressing of a NetworkManager connection.
#include <string>

namespace kvm {

/// Sets `connection` to the static address `ip`/24 with gateway `gw`, or,
/// when `ip` is exactly "0.0.0.0", back to automatic addressing (leaving
/// its stored addresses alone), then restarts NetworkManager in either case.
/// The texts are passed to nmcli unchecked, each as one argument; the static
/// case first writes "nmcli con mod '{connection}' ipv4.addresses {ip}/24
/// ipv4.gateway {gw} ipv4.method manual" to standard output. Command failures
/// are only logged; the result is always true.
bool set_ip_address(const std::string& connection, const std::string& ip, const std::string& gw);

}  // namespace kvm
