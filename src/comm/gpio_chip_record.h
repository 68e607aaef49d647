#pragma once
// The GPIO expander chips' lines: the "gpio" of /api/device and the page's
// "gpiochips".
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace kvm {

/// One named line of a chip and its global GPIO number: the chip's base plus
/// the line's position in the chip's line name list.
struct GpioLine {
    std::string name;
    std::uint32_t number = 0;
    friend bool operator==(const GpioLine&, const GpioLine&) = default;
};

/// One chip. Its JSON form is an object from line name to GPIO number (a
/// whole number), in the order of the name list; an unnamed line has no
/// member.
struct GpioChipInfo {
    std::vector<GpioLine> lines;
    friend bool operator==(const GpioChipInfo&, const GpioChipInfo&) = default;
};

/// One chip of the map: its number as the digits after "gpiochip" in its
/// sysfs name, as text (leading zeros kept), and its lines.
struct GpioChip {
    std::string number;
    GpioChipInfo info;
    friend bool operator==(const GpioChip&, const GpioChip&) = default;
};

/// The GPIO chip map: an object from chip number to GpioChipInfo, in the
/// order the chips were found.
struct GpioChipMap {
    std::vector<GpioChip> chips;
    friend bool operator==(const GpioChipMap&, const GpioChipMap&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const GpioChipInfo& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const GpioChipMap& map);

/// The JSON form as compact text.
std::string json_text(const GpioChipInfo& info);
std::string json_text(const GpioChipMap& map);

/// The JSON form, for test failure messages.
std::ostream& operator<<(std::ostream& os, const GpioChipInfo& info);
std::ostream& operator<<(std::ostream& os, const GpioChipMap& map);

}  // namespace kvm
