#pragma once
// Changing the IPv4 addressing of a NetworkManager connection.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvm {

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

/// A change made to a connection's stored profile and not yet applied to
/// its device: apply_change applies it, now or after the answer to the one
/// who asked.
struct ProvisionalChange {
    /// The device the connection is active on; "" when it is not active (the
    /// profile is used when it next is: there is nothing to apply).
    std::string device{};
    /// The NetworkManager checkpoint that guards the change; "" when none.
    std::string checkpoint{};
};

/// The first step of a change: modifies the stored profile of
/// `change.connection` to the static address `ip`/`prefix` with gateway `gw`,
/// or, when `ip` is exactly "0.0.0.0", to automatic addressing with its
/// stored addresses and gateway cleared in the same modification (so that the
/// device ends with its lease only); with `dns`, its name servers too. The
/// texts are passed to nmcli unchecked, each as one argument (the name
/// servers as one, joined with commas); the static case first writes "nmcli
/// con mod '{connection}' ipv4.addresses {ip}/{prefix} ipv4.gateway {gw}
/// ipv4.method manual" to standard output, followed by " ipv4.dns {a,b}"
/// (" ipv4.dns ''" when cleared) when the name servers change. Then learns
/// the device the connection is active on.
///
/// A change nmcli refused (a malformed address, a connection it does not
/// know) left everything as it was: the Failure is the failing program's
/// one-line message (see run_for_effect), also logged as run_command logs it.
Result<ProvisionalChange> make_change(const AddressChange& change);

/// The second step: applies a change made by make_change or
/// make_guarded_change to its device, so that the device holds exactly the
/// new configuration at once (`nmcli device reapply DEVICE`: old address and
/// routes gone); nothing to do for a connection that is not active. A guarded
/// change whose reapply fails is rolled back to its checkpoint at once. A
/// Failure, the failing program's one-line message, when it could not be
/// applied. Since the address may move, a client whose own connection runs
/// through that device must have its answer before this runs.
Result<> apply_change(const ProvisionalChange& change);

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

/// A change made by make_guarded_change: what was there before, and the
/// NetworkManager checkpoint that restores it unless it is destroyed.
struct GuardedChange {
    AddressBefore before;
    std::string checkpoint;

    /// The change as apply_change takes it.
    ProvisionalChange provisional() const { return {before.device, checkpoint}; }
};

/// The first step of make_change, guarded: first a checkpoint of the device
/// the connection is active on, which NetworkManager rolls back by itself
/// (kernel and the whole stored profile, prefix and name servers too) after
/// `seconds`, even if this service is gone by then; then the modification. A
/// connection that is not active on any device is refused (there would be
/// nothing to roll back to), and so is a device that another checkpoint
/// already holds. When the modification is refused the checkpoint is
/// destroyed, so a failure leaves everything as it was. A Failure, its reason
/// one line, when the change was not made.
Result<GuardedChange> make_guarded_change(const AddressChange& change, unsigned seconds);

/// Before a change of `connection`: whether the device it is active on is
/// held by a NetworkManager checkpoint other than `own_checkpoint` (the one
/// this service's pending change holds, "" for none), made elsewhere or by
/// this service before it lost track of it. That checkpoint's rollback
/// would undo the change, so the change must not be made: the sentence
/// that says so, naming the device (the checkpoint's object path goes to
/// the log only). Nothing when no other checkpoint holds it, the connection
/// is not active, or NetworkManager is not running (it holds none then). A
/// Failure, one line, when NetworkManager could not be asked.
Result<std::optional<std::string>> other_rollback_pending(const std::string& connection,
                                                          const std::string& own_checkpoint);

/// The device named on the first "GENERAL.DEVICES:" line of `nmcli connection
/// show` output: "" when there is none or it shows "--" (the connection is not
/// active).
std::string parse_active_device(std::string_view connection_output);

}  // namespace kvm
