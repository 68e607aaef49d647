#include "comm/net_info.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/ascii_text.h"
#include "base/dir_listing.h"
#include "base/line_pattern.h"
#include "base/log.h"
#include "base/log_value.h"
#include "comm/run_command.h"
#include "base/utf8.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view line, std::string_view text) { return line.find(text) != std::string_view::npos; }

/// Loopback, container bridges and CAN buses are not user-facing.
bool is_left_out(std::string_view name) {
    return name == "lo" || name.starts_with("docker") || name.starts_with("br-") || name.starts_with("can");
}

struct Patterns {
    boost::regex address = line_pattern(R"(\D*(\d+\.\d+\.\d+\.\d+)\D*)");
    boost::regex connection = line_pattern(R"(GENERAL\.CONNECTION:\s*(.+))");
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

const std::string nmcli = "nmcli";

/// The prefix length that follows an address ("/16 ..."): 0 to 32, in one or
/// two digits; nothing when the text does not begin so.
std::optional<int> prefix_length(std::string_view rest) {
    if (!rest.starts_with('/')) return std::nullopt;
    rest.remove_prefix(1);
    const std::string_view digits = rest.substr(0, rest.find_first_not_of("0123456789"));
    int value = 0;
    if (digits.size() > 2 || !parse_decimal(digits, value) || value > 32) return std::nullopt;
    return value;
}

/// The record of one interface from its `nmcli device show` output.
template <typename MethodLookup>
NetInfo build_net_info(std::string_view device_output, const Patterns& patterns, MethodLookup method_is_auto) {
    NetInfo info;
    bool method_looked_up = false;
    boost::match_results<const char*> m;
    for_each_piece(device_output, '\n', [&](std::string_view line) {
        if (contains(line, "GENERAL.TYPE:")) {
            info["wifi"] = contains(line, "wifi");
        } else if (contains(line, "GENERAL.STATE:")) {
            // "100 (connected (externally))" does not count as connected.
            info["connected"] = contains(line, "(connected)");
            // "70 (connecting (getting IP configuration))": activating, such as
            // an automatic connection that waits for a DHCP server.
            if (contains(line, "(connecting")) info["connecting"] = true;
        } else if (contains(line, "IP4.ADDRESS")) {
            if (search_line(line, patterns.address, m)) {
                info["ip"] = m[1].str();
                // The prefix is that of the address shown, never one left
                // from an earlier address line.
                const auto rest = line.substr(static_cast<std::size_t>(m[1].second - line.data()));
                if (const auto prefix = prefix_length(rest)) info["prefix"] = *prefix;
                else info.stable_erase("prefix");
            }
        } else if (contains(line, "IP4.GATEWAY:")) {
            if (search_line(line, patterns.address, m)) info["gw"] = m[1].str();
        } else if (contains(line, "GENERAL.CONNECTION:")) {
            if (search_line(line, patterns.connection, m)) info["connection"] = m[1].str();
        } else if (contains(line, "IP4.DNS")) {
            if (search_line(line, patterns.address, m)) {
                auto& dns = info["dns"];
                if (!dns.is_array()) dns.emplace_array();
                dns.as_array().emplace_back(m[1].str());
            }
        }

        if (method_looked_up) return;
        const auto* connected = info.if_contains("connected");
        const auto* connection = info.if_contains("connection");
        const bool activating = info.contains("connecting");
        if (connected == nullptr || (!connected->as_bool() && !activating) || connection == nullptr) return;
        method_looked_up = true;
        if (const auto is_auto = method_is_auto(std::string(connection->as_string()))) {
            info["auto"] = *is_auto;
        }
    });
    // A connected device always says which name servers it has, none too.
    if (const auto* connected = info.if_contains("connected");
        connected && connected->as_bool() && !info.contains("dns"))
        info["dns"].emplace_array();
    return info;
}

}  // namespace

std::optional<bool> parse_ipv4_method_is_auto(std::string_view connection_output) {
    std::optional<bool> result;
    for_each_piece(connection_output, '\n', [&result](std::string_view line) {
        if (!result && contains(line, "ipv4.method:")) result = !contains(line, "manual");
    });
    return result;
}

NetInfo parse_device_show(std::string_view device_output,
                          const std::function<std::optional<bool>(const std::string&)>& method_is_auto) {
    return build_net_info(device_output, patterns(), method_is_auto);
}

NetInfoReading::NetInfoReading(SubprocessSet& set, std::string_view root) {
    for (auto& name : sorted_entry_names(fs::path(root) / "sys/class/net")) {
        if (is_valid_utf8(name) && !is_left_out(name)) {
            interfaces_.push_back({std::move(name), fail("nmcli could not be run"), fail("nmcli could not be run")});
        }
    }
    // The list is complete before the first run is added: the completions
    // find their interface by its place in it.
    for (std::size_t i = 0; i < interfaces_.size(); ++i) {
        set.add(nmcli, {"device", "show", interfaces_[i].name},
                [this, &set, i](Result<ProcessOutcome> run) { device_shown(set, i, std::move(run)); });
    }
}

void NetInfoReading::device_shown(SubprocessSet& set, std::size_t index, Result<ProcessOutcome> run) {
    Interface& iface = interfaces_[index];
    iface.device = std::move(run);
    if (!gives_output(iface.device)) return;
    // The record is built here only to learn whether, and for which
    // connection, take() will ask for the IPv4 method.
    std::optional<std::string> connection;
    build_net_info(iface.device->out, patterns(), [&connection](const std::string& name) {
        connection = name;
        return std::optional<bool>();
    });
    if (!connection) return;
    // "id" first, so that a name beginning with "-" or equal to one of
    // nmcli's selector keywords is still taken as a connection name.
    set.add(nmcli, {"connection", "show", "id", *connection},
            [this, index](Result<ProcessOutcome> lookup) { interfaces_[index].lookup = std::move(lookup); });
}

std::string NetInfoReading::take() {
    boost::json::object map;
    for (Interface& iface : interfaces_) {
        log_out("[Debug] found net device: " + log_value(iface.name));
        const auto device_output = command_output(nmcli, std::move(iface.device));
        if (!device_output) {
            failures_.push_back({iface.name, "", device_output.error()});
            continue;
        }
        NetInfo info =
            build_net_info(*device_output, patterns(), [this, &iface](const std::string&) -> std::optional<bool> {
                const auto out = command_output(nmcli, std::move(iface.lookup));
                if (!out) {
                    failures_.push_back({iface.name, "auto", out.error()});
                    return std::nullopt;
                }
                return parse_ipv4_method_is_auto(*out);
            });
        log_out("[Debug] net info: " + log_value(boost::json::serialize(info)));
        map[iface.name] = std::move(info);
    }
    return boost::json::serialize(map);
}

std::string get_net_info(std::string_view root) {
    SubprocessSet set(nmcli_interfaces_at_once);
    NetInfoReading reading(set, root);
    set.run();
    return reading.take();
}

}  // namespace kvm
