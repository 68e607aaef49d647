#pragma once
// NetworkManager checkpoints: a snapshot of devices and their connection
// profiles that NetworkManager restores by itself when the checkpoint's time
// runs out, unless it is destroyed first. Made through `busctl` on the system
// bus, one short run per call.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kvm {

/// The D-Bus object path in busctl's answer line `o "PATH"` (the only line of
/// a call that returns one object path); nothing when the answer is not of
/// that form or the path holds characters a D-Bus path may not.
std::optional<std::string> parse_object_path_answer(std::string_view busctl_output);

/// Creates a checkpoint of the network device `device` (an interface name)
/// that NetworkManager rolls back after `seconds`; its object path. A Failure
/// with one line from busctl (for example a device already held by another
/// checkpoint) when it could not be made.
Result<std::string> create_checkpoint(const std::string& device, unsigned seconds);

/// Destroys the checkpoint at `path` so that nothing is rolled back; a
/// Failure when it could not be (for example one that no longer exists).
Result<> destroy_checkpoint(const std::string& path);

/// Rolls back to the checkpoint at `path` now, or a Failure.
Result<> roll_back_checkpoint(const std::string& path);

}  // namespace kvm
