#include "comm/net_info.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "base/ascii_text.h"
#include "base/dir_listing.h"
#include "base/line_pattern.h"
#include "base/log.h"
#include "base/log_value.h"
#include "comm/parallel_tasks.h"
#include "comm/run_command.h"
#include "base/utf8.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;

bool contains(std::string_view line, std::string_view text) {
    return line.find(text) != std::string_view::npos;
}

/// Loopback, container bridges and CAN buses are not user-facing.
bool is_left_out(std::string_view name) {
    return name == "lo" || name.starts_with("docker") || name.starts_with("br-") || name.starts_with("can");
}

/// Whether the connection's IPv4 method is anything but manual; nothing
/// when the connection or its method line cannot be had.
std::optional<bool> is_auto_method(const std::string& connection) {
    // "id" first, so that a name beginning with "-" or equal to one of
    // nmcli's selector keywords is still taken as a connection name.
    const auto out = run_command("nmcli", {"connection", "show", "id", connection});
    if (!out) return std::nullopt;
    return parse_ipv4_method_is_auto(*out);
}

struct Patterns {
    boost::regex address = line_pattern(R"(\D*(\d+\.\d+\.\d+\.\d+)\D*)");
    boost::regex connection = line_pattern(R"(GENERAL\.CONNECTION:\s*(.+))");
};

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
        } else if (contains(line, "IP4.ADDRESS")) {
            if (search_line(line, patterns.address, m)) info["ip"] = m[1].str();
        } else if (contains(line, "IP4.GATEWAY:")) {
            if (search_line(line, patterns.address, m)) info["gw"] = m[1].str();
        } else if (contains(line, "GENERAL.CONNECTION:")) {
            if (search_line(line, patterns.connection, m)) info["connection"] = m[1].str();
        }

        if (method_looked_up) return;
        const auto* connected = info.if_contains("connected");
        const auto* connection = info.if_contains("connection");
        if (connected == nullptr || !connected->as_bool() || connection == nullptr) return;
        method_looked_up = true;
        if (const auto is_auto = method_is_auto(std::string(connection->as_string()))) {
            info["auto"] = *is_auto;
        }
    });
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
    static const Patterns patterns;
    return build_net_info(device_output, patterns, method_is_auto);
}

std::string get_net_info(std::string_view root) {
    const Patterns patterns;
    std::vector<std::string> names;
    for (auto& name : sorted_entry_names(fs::path(root) / "sys/class/net")) {
        if (is_valid_utf8(name) && !is_left_out(name)) names.push_back(std::move(name));
    }
    // Each interface's runs go on beside the other interfaces'; the map and
    // the log keep the interfaces' order.
    std::vector<std::optional<NetInfo>> infos(names.size());
    run_parallel(names.size(), nmcli_interfaces_at_once, [&](std::size_t i) {
        log_out("[Debug] found net device: " + log_value(names[i]));
        const auto device_output = run_command("nmcli", {"device", "show", names[i]});
        if (!device_output) return;
        NetInfo info = build_net_info(*device_output, patterns, is_auto_method);
        log_out("[Debug] net info: " + log_value(boost::json::serialize(info)));
        infos[i] = std::move(info);
    });
    boost::json::object map;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (infos[i]) map[names[i]] = std::move(*infos[i]);
    }
    return boost::json::serialize(map);
}

}  // namespace kvm
