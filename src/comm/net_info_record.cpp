/*
 * Decides which members of an interface record exist and in what order, then writes records as
 * JSON text and compares them on that basis. members() merges the recorded order with the
 * declaration order and keeps only what has() reports; the JSON conversion and the equality both
 * go through it. The text and stream functions reach the tag_invoke overloads through
 * boost::json::value_from.
 */
#include "comm/net_info_record.h"

#include <algorithm>
#include <ostream>
#include <tuple>

#include <boost/json.hpp>

namespace kvm {
namespace {

using Member = NetInfo::Member;

// The fallback order for present members that were never placed. A new Member also needs a line
// here: without it, a record that sets it without place() loses it from its JSON.
constexpr Member all_members[] = {Member::wifi,    Member::connected,    Member::connecting, Member::connection,
                                  Member::is_auto, Member::ip,           Member::prefix,     Member::gw,
                                  Member::dns,     Member::ipv4_disabled};

bool listed(const std::vector<Member>& members, Member member) {
    return std::find(members.begin(), members.end(), member) != members.end();
}

}  // namespace

// The two plain flags count as present only when true. The optionals count as soon as they hold a
// value, so wifi = false or an empty dns list is still written.
bool NetInfo::has(Member member) const {
    switch (member) {
        case Member::wifi: return wifi.has_value();
        case Member::connected: return connected.has_value();
        case Member::connecting: return connecting;
        case Member::connection: return connection.has_value();
        case Member::is_auto: return is_auto.has_value();
        case Member::ip: return ip.has_value();
        case Member::prefix: return prefix.has_value();
        case Member::gw: return gw.has_value();
        case Member::dns: return dns.has_value();
        case Member::ipv4_disabled: return ipv4_disabled;
    }
    return false;
}

// With order {ip, is_auto, wifi}, no value in is_auto, and gw set but not placed, the result is
// ip, wifi, gw: a place without a value is passed over.
std::vector<Member> NetInfo::members() const {
    std::vector<Member> present;
    for (Member m : order)
        if (has(m) && !listed(present, m)) present.push_back(m);
    for (Member m : all_members)
        if (has(m) && !listed(present, m)) present.push_back(m);
    return present;
}

void NetInfo::place(Member member) {
    if (!listed(order, member)) order.push_back(member);
}

void NetInfo::unplace(Member member) { std::erase(order, member); }

// Compares members() rather than the raw order, so a record with an empty order equals one that
// lists the same members in declaration order.
bool operator==(const NetInfo& a, const NetInfo& b) {
    const auto values = [](const NetInfo& i) {
        return std::tie(i.wifi, i.connected, i.connecting, i.connection, i.is_auto, i.ip, i.prefix, i.gw, i.dns,
                        i.ipv4_disabled);
    };
    return values(a) == values(b) && a.members() == b.members();
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const NetInfo& info) {
    auto& o = json.emplace_object();
    // Each dereference below relies on members() giving only members that hold a value. The object
    // keeps insertion order, which carries the record's order into the text.
    for (Member m : info.members()) {
        switch (m) {
            case Member::wifi: o.emplace("wifi", *info.wifi); break;
            case Member::connected: o.emplace("connected", *info.connected); break;
            case Member::connecting: o.emplace("connecting", true); break;
            case Member::connection: o.emplace("connection", *info.connection); break;
            case Member::is_auto: o.emplace("auto", *info.is_auto); break;
            case Member::ip: o.emplace("ip", *info.ip); break;
            case Member::prefix: o.emplace("prefix", *info.prefix); break;
            case Member::gw: o.emplace("gw", *info.gw); break;
            case Member::dns: o.emplace("dns", boost::json::value_from(*info.dns)); break;
            case Member::ipv4_disabled: o.emplace("ipv4_disabled", true); break;
        }
    }
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const NetInterfaceMap& map) {
    auto& o = json.emplace_object();
    // A repeated name overwrites the earlier record and keeps its position.
    for (const NetInterface& iface : map.interfaces) o[iface.name] = boost::json::value_from(iface.info);
}

std::string json_text(const NetInfo& info) { return boost::json::serialize(boost::json::value_from(info)); }
std::string json_text(const NetInterfaceMap& map) { return boost::json::serialize(boost::json::value_from(map)); }

std::ostream& operator<<(std::ostream& os, const NetInfo& info) { return os << json_text(info); }
std::ostream& operator<<(std::ostream& os, const NetInterfaceMap& map) { return os << json_text(map); }

}  // namespace kvm
