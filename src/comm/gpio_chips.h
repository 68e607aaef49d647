#pragma once
// The GPIO expander chips that the pca953x driver exposes in sysfs.
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "fixed_values.h"

namespace kvm {

/// One chip: line name -> global GPIO number (base + position in the chip's
/// line name list), in list order; unnamed lines have no member.
using GpioChipInfo = boost::json::object;

/// One chip's GpioChipInfo from the content of its "gpio-line-names" file:
/// names are ended by NUL, empty ones skipped, a repeated name takes the later
/// number in the earlier place.
GpioChipInfo chip_info(std::string_view line_names, std::uint32_t base);

/// The GPIO chip map as compact JSON: chip number (the digits after
/// "gpiochip", as text) -> GpioChipInfo, for every path matching
/// <sysfs_root>/sys/bus/i2c/drivers/pca953x/*/gpiochip* in name order at each
/// level. The base number comes from the "base" file of the first entry of
/// the sibling "gpio" folder (an unsigned 32-bit number, not 0); the names
/// from "of_node/gpio-line-names" (each ended by NUL). A chip whose files are
/// missing or malformed is left out; never fails, "{}" at worst. Writes
/// "[Debug] found gpiochip: NAME, base: BASE" for every chip with a good base.
std::string get_gpiochips(std::string_view sysfs_root = kvm::sysfs_root);

}  // namespace kvm
