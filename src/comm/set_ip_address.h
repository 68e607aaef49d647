#pragma once
// Changing the IPv4 addressing of a NetworkManager connection.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvm {

/// Takes the work that applies a change to `device` to run it later (true),
/// or leaves it to be run now (false). The work returns whether the change
/// was applied (a guarded change that could not be is rolled back by then).
using DeferApply = std::function<bool(const std::string& device, std::function<bool()> apply)>;

/// An IPv4 addressing asked for a connection.
struct AddressChange {
    std::string connection{};
    /// The static address, dotted; exactly "0.0.0.0" asks for automatic
    /// addressing (`prefix` and `gw` are then not used).
    std::string ip{};
    std::string gw{};
    /// The static address's prefix length, 1 to 32.
    unsigned prefix = 24;
    /// The profile's name servers (dotted IPv4, at most 3), replacing those
    /// it stores; an empty list clears them; nothing leaves them as they are.
    /// With automatic addressing they are used beside those of the lease.
    std::optional<std::vector<std::string>> dns{};
};

/// Sets `change.connection` to the static address `ip`/`prefix` with gateway
/// `gw`, or, when `ip` is exactly "0.0.0.0", to automatic addressing with its
/// stored addresses and gateway cleared in the same modification (so that the
/// device ends with its lease only); with `dns`, its name servers too. The
/// texts are passed to nmcli unchecked, each as one argument (the name
/// servers as one, joined with commas); the static case first writes "nmcli
/// con mod '{connection}' ipv4.addresses {ip}/{prefix} ipv4.gateway {gw}
/// ipv4.method manual" to standard output, followed by " ipv4.dns {a,b}"
/// (" ipv4.dns ''" when cleared) when the name servers change.
///
/// Only when nmcli changed the profile is it applied: when the connection is
/// active on a device, `nmcli device reapply DEVICE` makes the device hold
/// exactly the new configuration at once (old address and routes gone); an
/// inactive connection takes it when next brought up. A change nmcli refused
/// (a malformed address, a connection it does not know) left everything as it
/// was. Succeeds when the change was made and applied; otherwise the Failure
/// is the failing program's one-line message (see run_for_effect). Failures
/// are also logged as run_command logs them.
///
/// `defer_apply`, when given, is asked with the device and the work that
/// applies the change: when it takes the work (returns true) it runs it
/// later, and the result only says that the profile was changed. For a
/// client whose own connection runs through that device: it must get its
/// answer before the address moves.
Result<> set_ip_address(const AddressChange& change, const DeferApply& defer_apply = {});

/// Whether the kernel holds the IPv4 address `ipv4` (dotted) on `device`.
bool device_has_address(const std::string& device, const std::string& ipv4);

/// How a connection was addressed before a guarded change, as the page showed
/// it: its device, its IPv4 method, and the device's address and gateway
/// ("" where the device showed none).
struct AddressBefore {
    std::string device;
    bool is_auto = false;
    std::string ip;
    std::string gw;
};

/// A change made by set_ip_address_with_rollback: what was there before, and
/// the NetworkManager checkpoint that restores it unless it is destroyed.
struct GuardedChange {
    AddressBefore before;
    std::string checkpoint;
};

/// The change of set_ip_address, guarded: first a checkpoint of the device the
/// connection is active on, which NetworkManager rolls back by itself (kernel
/// and the whole stored profile, prefix and name servers too) after `seconds`, even if this service is gone by then;
/// then the modification and its reapplication. A connection that is not
/// active on any device is refused (there would be nothing to roll back to),
/// and so is a device that another checkpoint already holds. When the
/// modification is refused the checkpoint is destroyed, when the reapply
/// fails it is rolled back at once, so a failure leaves everything as it was.
/// A Failure, its reason one line, when the change was not made. With
/// `defer_apply` as for set_ip_address; a deferred reapply that fails rolls
/// back at once as well.
Result<GuardedChange> set_ip_address_with_rollback(const AddressChange& change, unsigned seconds,
                                                   const DeferApply& defer_apply = {});

/// The device named on the first "GENERAL.DEVICES:" line of `nmcli connection
/// show` output: "" when there is none or it shows "--" (the connection is not
/// active).
std::string parse_active_device(std::string_view connection_output);

}  // namespace kvm
