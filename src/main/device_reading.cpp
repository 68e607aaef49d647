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
        reading.identity = parse_device_profile(*listed);
    } else {
        reading.errors.push_back({"/identity", listed.error().reason});
    }
    reading.gpio = get_gpiochips(root);
    NetInfoResult read_nets = std::move(nets).finish();
    reading.nets = std::move(read_nets.map);
    for (const NetInfoFailure& f : read_nets.failures) {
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

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DeviceReading& reading) {
    auto& o = json.emplace_object();
    o.emplace("version", device_json_version);
    o.emplace("identity", boost::json::value_from(reading.identity));
    o.emplace("gpio", boost::json::value_from(reading.gpio));
    o.emplace("nets", boost::json::value_from(reading.nets));
    auto& errors = o["errors"].emplace_object();
    for (const ReadFailure& f : reading.errors) errors[f.part] = f.reason;
}

std::string device_json(const DeviceReading& reading) {
    return boost::json::serialize(boost::json::value_from(reading));
}

}  // namespace kvm
