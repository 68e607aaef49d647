// Fuzz target: the SetNetInfo parser on any text. It never crashes, and what
// it accepts is strict JSON that holds the three texts it returned.
#include "fuzz_check.h"
#include "main/set_net_info.h"

#include <boost/json.hpp>

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto info = kvm::parse_set_net_info(text);
    if (!info) return 0;
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = size + 1;  // members other than the three may nest at any depth
    const auto value = boost::json::parse(text, ec, {}, options);
    kvm::fuzz::check(!ec, "accepted text is JSON");
    if (const auto* array = value.if_array()) {
        kvm::fuzz::check(array->size() == 3, "an accepted array has three members");
        kvm::fuzz::check((*array)[0].as_string() == info->connection && (*array)[1].as_string() == info->ip &&
                             (*array)[2].as_string() == info->gw,
                         "an array's strings are taken in order");
        return 0;
    }
    const auto* object = value.if_object();
    kvm::fuzz::check(object != nullptr, "accepted JSON is an object or an array");
    // Each member is given once, so the parsed object's one value is the one taken.
    kvm::fuzz::check(object->at("connection").as_string() == info->connection &&
                         object->at("ip").as_string() == info->ip && object->at("gw").as_string() == info->gw,
                     "an object's members are taken by name");
    return 0;
}
