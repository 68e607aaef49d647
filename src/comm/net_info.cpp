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

}  // namespace

ShownDevice parse_shown_device(std::string_view device_output) {
    using Member = NetInfo::Member;
    const Patterns& patterns = kvm::patterns();
    ShownDevice shown;
    NetInfo& info = shown.info;
    boost::match_results<const char*> m;
    for_each_piece(device_output, '\n', [&](std::string_view line) {
        if (contains(line, "GENERAL.TYPE:")) {
            info.wifi = contains(line, "wifi");
            info.place(Member::wifi);
        } else if (contains(line, "GENERAL.STATE:")) {
            // "100 (connected (externally))" does not count as connected.
            info.connected = contains(line, "(connected)");
            info.place(Member::connected);
            // "70 (connecting (getting IP configuration))": activating, such as
            // an automatic connection that waits for a DHCP server.
            if (contains(line, "(connecting")) {
                info.connecting = true;
                info.place(Member::connecting);
            }
        } else if (contains(line, "IP4.ADDRESS")) {
            if (search_line(line, patterns.address, m)) {
                info.ip = m[1].str();
                info.place(Member::ip);
                // The prefix is that of the address shown, never one left
                // from an earlier address line.
                const auto rest = line.substr(static_cast<std::size_t>(m[1].second - line.data()));
                info.prefix = prefix_length(rest);
                if (info.prefix) info.place(Member::prefix);
                else info.unplace(Member::prefix);
            }
        } else if (contains(line, "IP4.GATEWAY:")) {
            if (search_line(line, patterns.address, m)) {
                info.gw = m[1].str();
                info.place(Member::gw);
            }
        } else if (contains(line, "GENERAL.CONNECTION:")) {
            if (search_line(line, patterns.connection, m)) {
                info.connection = m[1].str();
                info.place(Member::connection);
            }
        } else if (contains(line, "IP4.DNS")) {
            if (search_line(line, patterns.address, m)) {
                if (!info.dns) info.dns.emplace();
                info.dns->push_back(m[1].str());
                info.place(Member::dns);
            }
        }

        // The method is asked about once the output has shown the device
        // connected (or connecting) with a connection; "auto" keeps its place
        // among the members from then on.
        if (shown.method_of) return;
        if (!info.connected || (!*info.connected && !info.connecting) || !info.connection) return;
        shown.method_of = *info.connection;
        info.place(Member::is_auto);
    });
    // A connected device always says which name servers it has, none too.
    if (info.connected.value_or(false) && !info.dns) {
        info.dns.emplace();
        info.place(Member::dns);
    }
    return shown;
}

NetInfo with_method(ShownDevice shown, std::optional<bool> is_auto, bool disabled) {
    if (!shown.method_of) return std::move(shown.info);
    NetInfo& info = shown.info;
    if (disabled) {
        info.ipv4_disabled = true;
        info.place(NetInfo::Member::ipv4_disabled);
    } else {
        info.is_auto = is_auto;
    }
    return std::move(info);
}

bool parse_ipv4_method_is_disabled(std::string_view connection_output) {
    bool found = false, disabled = false;
    for_each_piece(connection_output, '\n', [&](std::string_view line) {
        if (found || !contains(line, "ipv4.method:")) return;
        found = true;
        disabled = contains(line, "disabled");
    });
    return disabled;
}

std::optional<bool> parse_ipv4_method_is_auto(std::string_view connection_output) {
    std::optional<bool> result;
    for_each_piece(connection_output, '\n', [&result](std::string_view line) {
        if (!result && contains(line, "ipv4.method:")) result = !contains(line, "manual");
    });
    return result;
}

NetInfo parse_device_show(std::string_view device_output,
                          const std::function<std::optional<bool>(const std::string&)>& method_is_auto) {
    ShownDevice shown = parse_shown_device(device_output);
    std::optional<bool> is_auto;
    if (shown.method_of) is_auto = method_is_auto(*shown.method_of);
    return with_method(std::move(shown), is_auto);
}

NetInfoReading::NetInfoReading(SubprocessSet& set, std::string_view root) {
    for (auto& name : sorted_entry_names(fs::path(root) / "sys/class/net")) {
        if (!is_valid_utf8(name) || is_left_out(name)) continue;
        const auto run = set.add(nmcli, {"device", "show", name});
        interfaces_.push_back({std::move(name), run});
    }
}

bool NetInfoReading::take(SubprocessSet& set, SubprocessSet::Finished& done) {
    for (Interface& iface : interfaces_) {
        if (done.child == iface.device_run) {
            auto& run = iface.device.emplace(std::move(done.outcome));
            // Parsed once, here: the record, and whether its connection's
            // method is to be asked. A failed run is logged by finish(), in
            // the interfaces' order.
            if (!gives_output(run)) return true;
            iface.shown = parse_shown_device(run->out);
            run->out.clear();
            if (const auto& connection = iface.shown->method_of) {
                // "id" first, so that a name beginning with "-" or equal to
                // one of nmcli's selector keywords is still a connection name.
                iface.lookup_run = set.add(nmcli, {"connection", "show", "id", *connection});
            }
            return true;
        }
        if (iface.lookup_run && done.child == *iface.lookup_run) {
            iface.lookup = std::move(done.outcome);
            return true;
        }
    }
    return false;
}

NetInfoResult NetInfoReading::finish() && {
    NetInfoResult result;
    for (Interface& iface : interfaces_) {
        log_out("[Debug] found net device: " + log_value(iface.name));
        if (!iface.shown) {
            // take() parsed every output there was: the run failed, and its
            // line comes now.
            auto failed = command_output(nmcli, std::move(iface.device.value()));
            result.failures.push_back({iface.name, "", failed.error()});
            continue;
        }
        std::optional<bool> is_auto;
        bool disabled = false;
        if (iface.lookup_run) {
            const auto out = command_output(nmcli, std::move(iface.lookup.value()));
            if (out) {
                is_auto = parse_ipv4_method_is_auto(*out);
                disabled = parse_ipv4_method_is_disabled(*out);
            } else {
                result.failures.push_back({iface.name, "auto", out.error()});
            }
        }
        NetInfo info = with_method(std::move(*iface.shown), is_auto, disabled);
        log_out("[Debug] net info: " + log_value(json_text(info)));
        result.map.interfaces.push_back({iface.name, std::move(info)});
    }
    return result;
}

NetInterfaceMap get_net_info(std::string_view root) {
    SubprocessSet set(nmcli_interfaces_at_once);
    NetInfoReading nets(set, root);
    while (auto done = set.next_finished()) nets.take(set, *done);
    return std::move(nets).finish().map;
}

}  // namespace kvm
