#pragma once
// NetworkManager checkpoints: a snapshot of devices and their connection
// profiles that NetworkManager restores by itself when the checkpoint's time
// runs out, unless it is destroyed first. Made through `busctl` on the system
// bus, one short run per call.
//
// A failing call is logged as busctl printed it (run_for_effect's "[Error]
// busctl: ..." line); its Failure is a clause of this service's own for the
// person who asked, such as "the device is already held by another
// NetworkManager checkpoint", never busctl's or D-Bus's text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace kvm {

/// The D-Bus object path in busctl's answer line `o "PATH"` (the only line of
/// a call that returns one object path); nothing when the answer is not of
/// that form or the path holds characters a D-Bus path may not.
std::optional<std::string> parse_object_path_answer(std::string_view busctl_output);

/// The object paths of busctl's answer `ao N "PATH"...` (a property holding
/// an array of object paths; `ao 0` for none); nothing when the answer is not
/// of that form, N does not count the paths, or a path is not valid.
std::optional<std::vector<std::string>> parse_object_path_list_answer(std::string_view busctl_output);

/// What a failed busctl call to NetworkManager came to, in this service's
/// words (a clause without a final full stop): e.g. "NetworkManager is not
/// running", "the device is already held by another NetworkManager
/// checkpoint". `busctl_reason` is the first line busctl printed.
std::string checkpoint_failure_clause(std::string_view busctl_reason);

/// checkpoint_failure_clause's clause for a NetworkManager that is not on the
/// bus: it holds no checkpoint then (it keeps them in memory only).
inline constexpr std::string_view nm_not_running = "NetworkManager is not running";

/// checkpoint_failure_clause's clause for a checkpoint that NetworkManager
/// no longer holds.
inline constexpr std::string_view checkpoint_gone = "NetworkManager no longer holds the checkpoint";

/// Creates a checkpoint of the network device `device` (an interface name)
/// that NetworkManager rolls back after `seconds`; its object path. A Failure
/// (checkpoint_failure_clause) when it could not be made, for example for a
/// device already held by another checkpoint.
Result<std::string> create_checkpoint(const std::string& device, unsigned seconds);

/// Destroys the checkpoint at `path` so that nothing is rolled back; a
/// Failure when it could not be (for example one that no longer exists).
Result<> destroy_checkpoint(const std::string& path);

/// Rolls back to the checkpoint at `path` now, or a Failure.
Result<> roll_back_checkpoint(const std::string& path);

/// The object path of NetworkManager's device `iface` (an interface name),
/// or a Failure (checkpoint_failure_clause).
Result<std::string> device_object_path(const std::string& iface);

/// The devices (their object paths) that the checkpoint at `path` holds,
/// asked with the time limit of list_checkpoints; a Failure
/// (checkpoint_failure_clause) when it could not be asked, checkpoint_gone
/// for one that is gone.
Result<std::vector<std::string>> checkpoint_devices(const std::string& path);

/// The checkpoints NetworkManager holds now (its `Checkpoints` property),
/// asked with a time limit of a few seconds; a Failure when NetworkManager
/// could not be asked or did not answer in time. A NetworkManager that was
/// restarted holds none of the checkpoints made before.
Result<std::vector<std::string>> list_checkpoints();

}  // namespace kvm
