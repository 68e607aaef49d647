/*
 * Turns GPIO chip records into JSON objects whose members follow the order of the vectors, and
 * those into text for callers and streams.
 */
#include "comm/gpio_chip_record.h"

#include <ostream>

#include <boost/json.hpp>

namespace kvm {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const GpioChipInfo& info) {
    auto& o = json.emplace_object();
    // A repeated name would overwrite the earlier number; chip_info already keeps names unique.
    for (const GpioLine& line : info.lines) o[line.name] = line.number;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const GpioChipMap& map) {
    auto& o = json.emplace_object();
    // value_from reaches the GpioChipInfo overload above, which builds the nested object.
    for (const GpioChip& chip : map.chips) o[chip.number] = boost::json::value_from(chip.info);
}

std::string json_text(const GpioChipInfo& info) { return boost::json::serialize(boost::json::value_from(info)); }
std::string json_text(const GpioChipMap& map) { return boost::json::serialize(boost::json::value_from(map)); }

std::ostream& operator<<(std::ostream& os, const GpioChipInfo& info) { return os << json_text(info); }
std::ostream& operator<<(std::ostream& os, const GpioChipMap& map) { return os << json_text(map); }

}  // namespace kvm
