#pragma once
// The controller's identity, read from its installed Debian packages.
#include <string_view>

#include "comm/device_profile_record.h"

namespace kvm {

/// Picks the identity out of a `dpkg -l` listing: "power" from the first
/// installed kt-codesys-NNN package, "firmware" from the first installed
/// kt-MODEL-firmware or kt-MODEL-bsp package (firmware tried first on each
/// line; MODEL extends to the last such suffix within the package name).
/// Only the name column is looked at, never the version or description.
/// Later packages never replace an earlier find; a member without a package
/// is missing.
DeviceProfile parse_device_profile(std::string_view dpkg_listing);

/// Runs `dpkg -l` and parses it; an empty profile when the listing cannot be
/// had (after run_command's "[Error] ..." line). Nothing is cached between
/// calls.
DeviceProfile get_device_profile();

}  // namespace kvm
