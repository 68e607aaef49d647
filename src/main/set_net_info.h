#pragma once
// SetNetInfo: the body of POST /setip.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvm {

/// An address change asked for by the page: the connection to change, the
/// new address ("0.0.0.0" asks for automatic addressing) and the gateway.
struct SetNetInfo {
    std::string connection;
    std::string ip;
    std::string gw;
    /// The optional member `rollback`: present when the body had it; its
    /// value when that was a JSON integer (nothing for any other JSON value).
    bool has_rollback = false;
    std::optional<std::int64_t> rollback;
};

/// Reads a SetNetInfo from JSON text: an object whose members `connection`,
/// `ip` and `gw` are all present, all strings (any string, the empty one
/// too) and each given once, in any order, other members ignored; or an array
/// of exactly three strings taken in that order. Anything else, and text that
/// is not strict JSON, gives nullopt. The object form may also carry
/// `rollback`, once; its value is kept whatever it is, for the caller to judge.
std::optional<SetNetInfo> parse_set_net_info(std::string_view json);

}  // namespace kvm
