#pragma once
// One network interface as NetworkManager shows it, and the map of them: the
// "nets" of /api/device and of the page's data.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

namespace kvm {

/// One interface. Its JSON form is an object whose members are present only
/// when NetworkManager's output gave them:
///
///   "wifi"          boolean  the device type mentions wifi
///   "connected"     boolean  the state is "(connected)"; "(connected
///                            (externally))" is not
///   "connecting"    true     only while the device is being activated (such
///                            as an automatic connection waiting for a lease)
///   "connection"    string   the active connection's name, "--" for none
///   "auto"          boolean  that connection's IPv4 method is anything but
///                            manual; absent when it could not be asked, or
///                            when the method is disabled
///   "ip"            string   the last IPv4 address line's address (the
///                            profile's first address), dotted, no prefix
///   "prefix"        number   that address's prefix length, 0 to 32
///   "gw"            string   the IPv4 gateway, dotted
///   "dns"           [string] the name servers, in order; a connected device
///                            always has it, [] when it lists none
///   "ipv4_disabled" true     the connection's IPv4 method is disabled: it
///                            neither waits for a lease nor takes an address
///
/// Members come in the order in which the output first gave them (with
/// NetworkManager's own order of lines, the order above); "ipv4_disabled"
/// comes last.
struct NetInfo {
    /// The members of the JSON form, in the order of their declaration.
    enum class Member : std::uint8_t {
        wifi,
        connected,
        connecting,
        connection,
        is_auto,
        ip,
        prefix,
        gw,
        dns,
        ipv4_disabled
    };

    std::optional<bool> wifi = std::nullopt;
    std::optional<bool> connected = std::nullopt;
    bool connecting = false;
    std::optional<std::string> connection = std::nullopt;
    std::optional<bool> is_auto = std::nullopt;  ///< "auto"
    std::optional<std::string> ip = std::nullopt;
    std::optional<int> prefix = std::nullopt;
    std::optional<std::string> gw = std::nullopt;
    std::optional<std::vector<std::string>> dns = std::nullopt;
    bool ipv4_disabled = false;

    /// Members in the order they were first set; a present member not listed
    /// here follows, in declaration order. A record built in code may leave
    /// it empty.
    std::vector<Member> order = {};

    /// Whether `member` is present in the JSON form.
    bool has(Member member) const;
    /// The present members, in the order of the JSON form.
    std::vector<Member> members() const;
    /// `member` takes the next place in the order, unless it has one already.
    void place(Member member);
    /// `member` loses its place: set again, it comes after those set meanwhile.
    void unplace(Member member);

    /// Equal values written in the same order.
    friend bool operator==(const NetInfo& a, const NetInfo& b);
};

/// One interface of the map: its name in sysfs and its record.
struct NetInterface {
    std::string name;
    NetInfo info;
    friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

/// The network interface map: an object from interface name to NetInfo, in
/// ascending byte order of the names (the order of `interfaces`); an
/// interface left out, or one NetworkManager gave nothing for, has no member.
struct NetInterfaceMap {
    std::vector<NetInterface> interfaces;
    friend bool operator==(const NetInterfaceMap&, const NetInterfaceMap&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const NetInfo& info);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const NetInterfaceMap& map);

/// The JSON form as compact text, as /api/device and the log write it.
std::string json_text(const NetInfo& info);
std::string json_text(const NetInterfaceMap& map);

/// The JSON form, for test failure messages.
std::ostream& operator<<(std::ostream& os, const NetInfo& info);
std::ostream& operator<<(std::ostream& os, const NetInterfaceMap& map);

}  // namespace kvm
