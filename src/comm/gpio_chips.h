#pragma once
// The GPIO expander chips that the pca953x driver exposes in sysfs.
#include <cstdint>
#include <string>
#include <string_view>

#include "comm/gpio_chip_record.h"
#include "fixed_values.h"

namespace kvm {

/// One chip's GpioChipInfo from the content of its "gpio-line-names" file:
/// names are ended by NUL, empty ones skipped, a repeated name takes the later
/// number in the earlier place.
GpioChipInfo chip_info(std::string_view line_names, std::uint32_t base);

/// The GPIO chip map: a chip for every path matching
/// <sysfs_root>/sys/bus/i2c/drivers/pca953x/*/gpiochip* in name order at each
/// level. The base number comes from the "base" file of the first entry of
/// the sibling "gpio" folder (an unsigned 32-bit number, not 0); the names
/// from "of_node/gpio-line-names" (each ended by NUL). A chip whose files are
/// missing or malformed is left out, and a chip whose number comes again
/// takes the earlier one's place; never fails, an empty map at worst. Writes
/// "[Debug] found gpiochip: NAME, base: BASE" for every chip with a good base.
GpioChipMap get_gpiochips(std::string_view sysfs_root = kvm::sysfs_root);

}  // namespace kvm
