#include "main/device_reading.h"

#include "comm/device_profile.h"
#include "comm/gpio_chips.h"
#include "comm/net_info.h"
#include "comm/run_command.h"
#include "comm/subprocess_set.h"
#include "fixed_values.h"

#include <boost/json.hpp>

#include <optional>

namespace kvm {

DeviceReading read_device(std::string_view root) {
    // The package listing and every interface's nmcli runs go on side by
    // side, so the reading waits for the slowest chain of them rather than
    // for their sum; the parts then log in the order of a reading made one
    // step after another: dpkg's lines, the GPIO chips', the interfaces'.
    SubprocessSet set(nmcli_interfaces_at_once + 1);  // the listing beside the interfaces
    const auto listing_run = set.add("dpkg", {"-l"});
    NetInfoReading nets(set, root);
    std::optional<Result<ProcessOutcome>> listing;
    while (auto done = set.next_finished()) {
        if (done->child == listing_run) listing = std::move(done->outcome);
        else nets.take(set, *done);
    }

    DeviceReading reading;
    if (auto listed = command_output("dpkg", std::move(listing.value()))) {
        reading.info = boost::json::serialize(parse_device_profile(*listed));
    } else {
        reading.info = "{}";
        reading.errors.push_back({"/identity", listed.error().reason});
    }
    reading.gpiochips = get_gpiochips(root);
    NetInfoMap map = std::move(nets).finish();
    reading.nets = std::move(map.map);
    for (const NetInfoFailure& f : map.failures) {
        std::string part = "/nets/" + json_pointer_token(f.interface);
        if (!f.member.empty()) part.append("/").append(json_pointer_token(f.member));
        reading.errors.push_back({std::move(part), f.failure.reason});
    }
    return reading;
}

std::string json_pointer_token(std::string_view name) {
    std::string token;
    token.reserve(name.size());
    for (char c : name) {
        if (c == '~') token += "~0";
        else if (c == '/') token += "~1";
        else token += c;
    }
    return token;
}

std::string device_json(const DeviceReading& reading) {
    // The three texts are compact JSON objects already (serialized by their
    // sources), so they are placed as they are: the answer holds the very
    // bytes the page's script parses.
    boost::json::object errors;
    for (const ReadFailure& f : reading.errors) errors[f.part] = f.reason;
    const std::string errors_text = boost::json::serialize(errors);
    std::string json;
    json.reserve(64 + reading.info.size() + reading.gpiochips.size() + reading.nets.size() + errors_text.size());
    json.append(R"({"version":)").append(std::to_string(device_json_version));
    json.append(R"(,"identity":)").append(reading.info);
    json.append(R"(,"gpio":)").append(reading.gpiochips);
    json.append(R"(,"nets":)").append(reading.nets);
    json.append(R"(,"errors":)").append(errors_text).append("}");
    return json;
}

}  // namespace kvm
