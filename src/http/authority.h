#pragma once
// The authority of a URL or a Host field: "host", "host:port", "[IPv6]" or
// "[IPv6]:port". One parser for every place that takes one apart: the request
// head checks, the accepted names and the same-origin check.
#include <optional>
#include <string_view>

namespace kvm {

struct Authority {
    std::string_view host;   ///< as written; an IP literal without its brackets
    std::string_view port;   ///< the digits after ':', empty when there are none
    bool bracketed = false;  ///< the host was written in brackets (an IP literal)
};

/// Splits `text` into host and port, views into `text`. Only the structure is
/// checked, not the bytes of the host: nullopt when a '[' has no ']', nothing
/// is in the brackets, anything but ":port" follows the ']', or the port
/// holds anything but digits. Without brackets the port follows the last
/// ':'. The host or the port may be empty ("", ":80", "name:").
std::optional<Authority> split_authority(std::string_view text);

}  // namespace kvm
