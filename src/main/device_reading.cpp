#include "main/device_reading.h"

#include "comm/device_profile.h"
#include "comm/gpio_chips.h"
#include "comm/net_info.h"
#include "comm/parallel_tasks.h"

#include <boost/json.hpp>

namespace kvm {

DeviceReading read_device() {
    // The package listing goes on beside the sysfs reading and the network
    // inventory, so the reading waits for the slower of the two.
    DeviceProfile profile;
    DeviceReading reading;
    run_parallel(2, 2, [&](std::size_t part) {
        if (part == 0) {
            profile = get_device_profile();
        } else {
            reading.gpiochips = get_gpiochips();
            reading.nets = get_net_info();
        }
    });
    reading.info = boost::json::serialize(profile);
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
