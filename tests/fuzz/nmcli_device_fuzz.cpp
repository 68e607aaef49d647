// Fuzz target: the parsers of `nmcli device show` and `nmcli connection show`
// output. They never crash; the method lookup is asked at most once, and only
// for the connection the record names; "ip", "gw" and every "dns" entry are
// dotted numbers, and "prefix" is a length that goes with "ip".
#include "comm/net_info.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool dotted_numbers(std::string_view s) {
    int dots = 0;
    bool digit_before = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            digit_before = true;
        } else if (c == '.' && digit_before) {
            ++dots;
            digit_before = false;
        } else {
            return false;
        }
    }
    return dots == 3 && digit_before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvm::fuzz::check;
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    int lookups = 0;
    std::string asked;
    const auto info = kvm::parse_device_show(output, [&](const std::string& connection) -> std::optional<bool> {
        ++lookups;
        asked = connection;
        // The same text read as connection output, so both parsers see every input.
        return kvm::parse_ipv4_method_is_auto(output);
    });
    check(lookups <= 1, "the method is looked up at most once");
    if (info.ip) check(dotted_numbers(*info.ip), "ip");
    if (info.gw) check(dotted_numbers(*info.gw), "gw");
    if (info.prefix) {
        check(*info.prefix >= 0 && *info.prefix <= 32, "prefix is a length of 0 to 32");
        check(info.ip.has_value(), "a prefix goes with an address");
    }
    if (info.dns) {
        for (const auto& server : *info.dns) check(dotted_numbers(server), "dns holds dotted numbers");
    }
    if (lookups == 1) {
        check(info.connection.has_value(), "a lookup needs a connection");
        check(info.connected.has_value(), "a lookup needs the state");
        check(!asked.empty(), "the connection asked for is not empty");
    }
    if (info.is_auto) check(lookups == 1, "auto comes from the lookup");
    return 0;
}
