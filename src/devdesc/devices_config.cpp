/*
 * Hands out the devices config text embedded in the program image.
 */
#include "devdesc/devices_config.h"

#include "base/embedded.h"

KVM_EMBEDDED(kvm_devices_config)

namespace kvm {

std::string_view devices_config_text() { return kvm_devices_config(); }

}  // namespace kvm
