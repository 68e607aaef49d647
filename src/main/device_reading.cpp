#include "main/device_reading.h"

#include "comm/device_profile.h"
#include "comm/gpio_chips.h"
#include "comm/net_info.h"
#include "comm/subprocess_set.h"
#include "fixed_values.h"

#include <boost/json.hpp>

namespace kvm {

DeviceReading read_device(std::string_view root) {
    // The package listing and every interface's nmcli runs go on side by
    // side, so the reading waits for the slowest chain of them rather than
    // for their sum; the parts then log in the order of a reading made one
    // step after another: dpkg's lines, the GPIO chips', the interfaces'.
    SubprocessSet set(nmcli_interfaces_at_once + 1);  // the listing beside the interfaces
    DeviceProfileReading profile(set);
    NetInfoReading nets(set, root);
    set.run();
    DeviceReading reading;
    reading.info = boost::json::serialize(profile.take());
    reading.gpiochips = get_gpiochips(root);
    reading.nets = nets.take();
    return reading;
}

std::string device_json(const DeviceReading& reading) {
    // The three texts are compact JSON objects already (serialized by their
    // sources), so they are placed as they are: the answer holds the very
    // bytes the page's script parses.
    std::string json;
    json.reserve(32 + reading.info.size() + reading.gpiochips.size() + reading.nets.size());
    json.append(R"({"identity":)").append(reading.info);
    json.append(R"(,"gpio":)").append(reading.gpiochips);
    json.append(R"(,"nets":)").append(reading.nets).append("}");
    return json;
}

}  // namespace kvm
