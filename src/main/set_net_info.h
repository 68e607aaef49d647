#pragma once
// SetNetInfo: the body of POST /setip.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    /// The optional member `prefix`, kept the same way.
    bool has_prefix = false;
    std::optional<std::int64_t> prefix;
    /// The optional member `dns`: present when the body had it; its strings
    /// when it was an array of strings (the first max_dns + 1 of them, enough
    /// to tell too many), nothing for any other JSON value.
    bool has_dns = false;
    std::optional<std::vector<std::string>> dns;
};

/// The most name servers a change may give.
inline constexpr std::size_t max_dns = 3;

/// Why the optional members of `info` cannot be used, as the one-line answer
/// to the client: "Invalid rollback: ...", "Invalid prefix: ..." or "Invalid
/// dns: ..."; nothing when they can. `prefix` must be a whole number from 1
/// to 32 (it is not looked at when `ip` is exactly "0.0.0.0", automatic
/// addressing, which has no prefix), `dns` an array of at most max_dns
/// dotted IPv4 addresses, `rollback` whole seconds from 10 to 600.
std::optional<std::string> invalid_member(const SetNetInfo& info);

/// Reads a SetNetInfo from JSON text: an object whose members `connection`,
/// `ip` and `gw` are all present, all strings (any string, the empty one
/// too) and each given once, in any order, other members ignored; or an array
/// of exactly three strings taken in that order. Anything else, and text that
/// is not strict JSON, gives nullopt. The object form may also carry
/// `rollback`, `prefix` and `dns`, each once; their values are kept whatever
/// they are, for invalid_member to judge.
std::optional<SetNetInfo> parse_set_net_info(std::string_view json);

}  // namespace kvm
