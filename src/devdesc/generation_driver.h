#pragma once
// The generation run behind POST /devdesc: which device description files this
// controller gets, written afresh into the output folder.
#include <optional>
#include <string>
#include <string_view>

#include "comm/device_profile.h"

namespace kvm {

/// Empties and re-creates "./static/devdescs/", reads the DeviceProfile, finds
/// the model in the devices config and writes, in this order, the EtherCAT slave
/// information file (for the EtherCAT model only), the GPIO device description
/// and the edition device description of the installed edition. True only when
/// the edition device description was written completely; every other outcome
/// is false. Messages: "[Error] Invalid firmware config for {key}: {value}" for
/// a matching model whose config value is not a string (the search goes on),
/// "[Error] Invalid devices config format {firmware}: {power}" when no model
/// ends the search, and the file write failures, each one line on standard output.
/// The files are written into a hidden folder that is never served, which
/// then takes the place of the output folder in one step, whatever the
/// outcome: no file there is ever seen half-written.
bool create_devdesc_files();

/// The same run with its inputs given: `profile` in place of the installed
/// packages, `devices_config` (JSON text) in place of the compiled-in config and
/// `folder` (ending in '/') in place of the output folder.
bool create_devdesc_files(const DeviceProfile& profile, std::string_view devices_config, const std::string& folder);

/// The edition code in a power text: a signed 32-bit decimal number with an
/// optional leading '+' or '-' and nothing else (no blanks); 0, which no
/// edition has, for any other text.
int parse_edition_code(std::string_view power);

}  // namespace kvm
