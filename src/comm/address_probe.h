#pragma once
// Asking whether another device on a link already answers to an IPv4
// address, before a change moves a connection there. The service holds no
// capability to send ARP itself: it asks systemd to start the package's
// one-shot unit keltran-vexa-manager-probe@DEVICE-ADDRESS.service (polkit
// grants its user that start and nothing more), which runs the probe
// program with CAP_NET_RAW alone and writes its verdict into a file of the
// service's runtime folder, where the service reads it.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "comm/arp_probe.h"

namespace kvm {

/// The probe unit's instance for `device` and `ipv4`, escaped as
/// `systemd-escape` escapes "DEVICE/ADDRESS" ("eth0-192.168.10.77",
/// "br\x2dlan-10.0.0.1"); nothing when the device name or the address is not
/// one the probe takes (is_probe_device_name, is_probe_address), so that no
/// text of a request ever shapes a unit name.
std::optional<std::string> probe_instance(std::string_view device, std::string_view ipv4);

/// The unit started for `instance`: "keltran-vexa-manager-probe@INSTANCE.service".
std::string probe_unit(std::string_view instance);

/// What the probe program writes as its only line, and so the verdict file
/// holds: "free", "taken MAC" or "error REASON".
std::string probe_verdict_line(const Result<ProbeAnswer>& answer);

/// What the link said about an address.
struct ProbeVerdict {
    enum class Is { free, taken, unknown };
    Is is = Is::unknown;
    /// The hardware address that answered, when taken and the probe saw it.
    std::string mac{};
    /// Why it is unknown: one line for the person who asked.
    std::string reason{};
};

/// The verdict from the start of the unit (`started`: systemctl's output,
/// or its one-line Failure) and the verdict file's text (nothing when it
/// could not be read). Only a start that succeeded and a file that says
/// "free" or "taken" give an answer; everything else is unknown, with the
/// probe's own reason when its file gives one, else systemctl's.
ProbeVerdict decode_probe_verdict(const Result<std::string>& started, const std::optional<std::string>& file);

/// Probes `ipv4` on `device` through the probe unit and decodes the verdict.
/// The verdict file is read from the first folder of RUNTIME_DIRECTORY and
/// removed. Blocks for the probe's time (about a second for a free address).
ProbeVerdict probe_address(const std::string& device, const std::string& ipv4);

/// The reason to refuse a change that would move `device` to `ipv4`, or
/// nothing when the address is free there. Names the address, the device
/// and, when known, the hardware address that answers.
std::optional<std::string> probe_refusal(const std::string& device, const std::string& ipv4,
                                         const ProbeVerdict& verdict);

/// What the link says about `ipv4` before connection `connection` is moved
/// there, and on which device. Nothing is probed, and the verdict is free,
/// for automatic addressing ("0.0.0.0") and any address is_probe_address
/// refuses (a malformed one is then refused by nmcli), a connection active on no device
/// (its profile alone changes), a device that holds the address already, and
/// a connection nmcli cannot show (the change then fails with nmcli's own
/// reason).
struct AddressCheck {
    std::string device{};
    ProbeVerdict verdict{ProbeVerdict::Is::free};
};
AddressCheck check_address_free(const std::string& connection, const std::string& ipv4);

}  // namespace kvm
