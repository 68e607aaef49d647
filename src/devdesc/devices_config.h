#pragma once
// The devices config: deployment data compiled into the program.
#include <string_view>

namespace kvm {

/// The JSON text of the devices config: one object whose members map a model
/// code (lower-case letters, digits and hyphens, 6 to 12 characters, none a
/// prefix of another) to the model's device name ("KELTRA-" and a designation).
std::string_view devices_config_text();

}  // namespace kvm
