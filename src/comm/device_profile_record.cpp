/*
 * Turns a DeviceProfile into a JSON object, and that object into text for callers and streams.
 */
#include "comm/device_profile_record.h"

#include <ostream>

#include <boost/json.hpp>

namespace kvm {

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DeviceProfile& profile) {
    auto& o = json.emplace_object();
    const auto put_power = [&] {
        if (profile.power) o.emplace("power", *profile.power);
    };
    // firmware_first decides on which side of "firmware" the power member goes; exactly one of the
    // two calls runs.
    if (!profile.firmware_first) put_power();
    if (profile.firmware) o.emplace("firmware", *profile.firmware);
    if (profile.firmware_first) put_power();
}

std::string json_text(const DeviceProfile& profile) { return boost::json::serialize(boost::json::value_from(profile)); }

std::ostream& operator<<(std::ostream& os, const DeviceProfile& profile) { return os << json_text(profile); }

}  // namespace kvm
