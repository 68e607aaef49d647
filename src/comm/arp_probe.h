#pragma once
// Whether another device on a link answers to an IPv4 address: ARP probes
// (sender address 0.0.0.0, so that no neighbour learns anything from them)
// sent on the link, and any answer from the address counts. Needs CAP_NET_RAW
// (a packet socket): the service has none, and runs this through the one-shot
// unit keltran-vexa-manager-probe@.service (see address_probe.h).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvm {

/// A device and an address to probe, as the probe unit's instance names them
/// ("eth0/192.168.10.77").
struct ProbeTarget {
    std::string device;
    std::string ipv4;
};

/// Whether `device` is a name this service accepts for a network interface:
/// 1 to 15 bytes, not "." or "..", with no "/", ":", blank or control byte
/// (the kernel's rule, less control bytes). Anything else is never put into
/// a unit name or handed to the probe.
bool is_probe_device_name(std::string_view device);

/// Whether `ipv4` is an address worth probing: four decimal numbers 0-255
/// without leading zeros, neither 0.0.0.0 nor a multicast, broadcast or
/// loopback address.
bool is_probe_address(std::string_view ipv4);

/// The target named by "DEVICE/ADDRESS" when both parts pass the checks above.
std::optional<ProbeTarget> parse_probe_target(std::string_view text);

/// How often and how long the probe asks.
struct ProbeTiming {
    int probes = 3;
    std::chrono::milliseconds interval{250};
    /// From the first probe until the answer "free".
    std::chrono::milliseconds wait{1000};
};

/// What the link answered.
struct ProbeAnswer {
    bool taken = false;
    /// The hardware address that answered ("52:54:00:12:34:56"), when taken.
    std::string mac{};
};

/// Sends `timing.probes` ARP probes for `target.ipv4` on `target.device` and
/// listens until `timing.wait` has passed since the first: taken at the first
/// ARP packet whose sender is that address from a hardware address other than
/// the device's own. A Failure when it could not ask (no such device, a
/// device that is down or has no link, no permission).
Result<ProbeAnswer> arp_probe(const ProbeTarget& target, const ProbeTiming& timing = {});

}  // namespace kvm
