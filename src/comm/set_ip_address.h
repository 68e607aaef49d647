#pragma once
// Changing the IPv4 addressing of a NetworkManager connection.
#include <string>

namespace kvm {

/// Sets `connection` to the static address `ip`/24 with gateway `gw`, or,
/// when `ip` is exactly "0.0.0.0", back to automatic addressing (leaving
/// its stored addresses alone). The texts are passed to nmcli unchecked, each
/// as one argument; the static case first writes "nmcli con mod '{connection}'
/// ipv4.addresses {ip}/24 ipv4.gateway {gw} ipv4.method manual" to standard
/// output.
///
/// Only when nmcli changed the connection is NetworkManager restarted to
/// apply it; a change nmcli refused (a malformed address, a connection it does
/// not know) left everything as it was, so nothing is restarted. Returns true
/// when the change was made and applied; otherwise false with `reason` set to
/// the failing program's one-line message (see run_for_effect). Failures are
/// also logged as run_command logs them.
bool set_ip_address(const std::string& connection, const std::string& ip, const std::string& gw, std::string& reason);

}  // namespace kvm
