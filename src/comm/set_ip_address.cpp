/*
 * Changes the IPv4 addressing of a NetworkManager connection in two steps, both by running nmcli:
 * the stored profile is modified first, and the device takes it up only on a later reapply.
 * make_change and make_guarded_change do the first step, the guarded one after creating a
 * checkpoint; apply_change does the second and rolls back to that checkpoint when the reapply
 * fails. other_rollback_pending answers, before a change, whether a foreign checkpoint would undo
 * it. Nothing is kept here between calls: the device and the checkpoint's path travel in the
 * returned structs.
 */
#include "comm/set_ip_address.h"

#include "base/log.h"
#include "base/log_value.h"
#include "comm/net_info.h"
#include "comm/network_checkpoint.h"
#include "comm/run_command.h"
#include "base/utf8.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <algorithm>
#include <cstring>

namespace kvm {
namespace {

// The name servers as nmcli takes them in one argument.
std::string dns_argument(const std::vector<std::string>& servers) {
    std::string joined;
    // The comma depends on what is joined so far: "a" and "b" give "a", then "a,b". An empty list
    // gives "".
    for (const auto& server : servers) joined += (joined.empty() ? "" : ",") + server;
    return joined;
}

// "id" first, so that a name beginning with "-" or equal to one of nmcli's
// selector keywords is still taken as a connection name.
Result<> modify(const AddressChange& change) {
    std::vector<std::string> args = {"connection", "modify", "id", change.connection};
    if (change.ip == "0.0.0.0") {
        // Automatic means the lease alone: stored addresses and gateway would
        // otherwise stay active beside it, and stay the default route.
        args.insert(args.end(), {"ipv4.method", "auto", "ipv4.addresses", "", "ipv4.gateway", ""});
    } else {
        const std::string address = change.ip + "/" + std::to_string(change.prefix);
        // log_value shapes only the logged text; nmcli gets the plain values as separate
        // arguments, so the quotes here are for the reader.
        std::string line = "nmcli con mod '" + log_value(change.connection) + "' ipv4.addresses " + log_value(address) +
                           " ipv4.gateway " + log_value(change.gw) + " ipv4.method manual";
        if (change.dns) {
            const std::string servers = dns_argument(*change.dns);
            line += " ipv4.dns " + (servers.empty() ? std::string("''") : log_value(servers));
        }
        log_out(line);
        args.insert(args.end(), {"ipv4.addresses", address, "ipv4.gateway", change.gw, "ipv4.method", "manual"});
    }
    // Stands after both branches because name servers may change with automatic addressing too.
    // Without `dns` the argument is left out; an empty list passes "", which clears the stored
    // ones.
    if (change.dns) args.insert(args.end(), {"ipv4.dns", dns_argument(*change.dns)});
    auto done = run_for_effect("nmcli", args);
    if (!done) return done.error();
    return {};
}

// Reapplies the device's connection in place: the device keeps its
// activation, and its addresses, routes and method become the profile's.
Result<> reapply(const std::string& device) {
    auto done = run_for_effect("nmcli", {"device", "reapply", device});
    if (!done) return done.error();
    return {};
}

Result<std::string> show_connection(const std::string& connection) {
    return run_for_effect("nmcli", {"connection", "show", "id", connection});
}

}  // namespace

// The first line holding the label decides, wherever in the line it stands. "GENERAL.DEVICES:
// eth0,eth1" gives "eth0": the text after the label is trimmed, then cut at the first blank or
// comma.
std::string parse_active_device(std::string_view output) {
    constexpr std::string_view label = "GENERAL.DEVICES:";
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        // A last line without a newline runs to the end of the output; `start` then lies past it
        // and the loop ends.
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(start, end - start);
        start = end + 1;
        const auto at = line.find(label);
        if (at == std::string_view::npos) continue;
        std::string_view value = trim_white_space(line.substr(at + label.size()));
        // Several devices would be listed with blanks or commas between them;
        // an interface name holds neither.
        value = value.substr(0, value.find_first_of(" ,"));
        if (value == "--") return {};
        return std::string(value);
    }
    return {};
}

// Compares addresses in binary form, not as text. False also when `ipv4` is not a dotted address
// or the interfaces could not be listed, so false alone does not prove the address is absent.
bool device_has_address(const std::string& device, const std::string& ipv4) {
    in_addr wanted{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) return false;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return false;
    bool found = false;
    for (const ifaddrs* ifa = all; ifa && !found; ifa = ifa->ifa_next) {
        // getifaddrs gives one entry per address, so a device can appear several times and a
        // mismatch only moves on. An entry's address may be null, hence that test before its
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name || device != ifa->ifa_name)
            continue;
        sockaddr_in address{};
        std::memcpy(&address, ifa->ifa_addr, sizeof address);
        found = address.sin_addr.s_addr == wanted.s_addr;
    }
    ::freeifaddrs(all);
    return found;
}

Result<ProvisionalChange> make_change(const AddressChange& change) {
    if (auto modified = modify(change); !modified) return modified.error();
    const auto shown = show_connection(change.connection);
    if (!shown) return shown.error();
    return ProvisionalChange{parse_active_device(*shown), ""};
}

Result<> apply_change(const ProvisionalChange& change) {
    if (change.device.empty()) return {};  // not active: the profile is used when it next is
    auto applied = reapply(change.device);
    // The caller gets the reapply's failure whatever the rollback comes to. After a successful
    // reapply the checkpoint stays, and still rolls back when its time runs out unless it is
    // destroyed.
    if (!applied && !change.checkpoint.empty()) (void)roll_back_checkpoint(change.checkpoint);  // logged
    return applied;
}

// Has three outcomes: a Failure when the question could not be answered, nothing when the change
// may go ahead, and a sentence when it must not. The sentence arrives as a successful Result, so
// callers must test both layers.
Result<std::optional<std::string>> other_rollback_pending(const std::string& connection,
                                                          const std::string& own_checkpoint) {
    const auto not_asked = [](const std::string& why) {
        return fail(
            "The change was not made: NetworkManager could not be asked whether another rollback is "
            "pending on the connection's device, because " +
            why);
    };
    auto held = list_checkpoints();
    if (!held) {
        // The reason is compared with the shared constant, so that clause's wording doubles as an
        // error code.
        if (held.error().reason == nm_not_running) return std::nullopt;
        return not_asked(held.error().reason);
    }
    // An empty `own_checkpoint` equals no object path and removes nothing.
    std::erase(*held, own_checkpoint);
    // Almost always none: nothing more to ask.
    if (held->empty()) return std::nullopt;
    const auto shown = show_connection(connection);
    if (!shown) return shown.error();
    const std::string device = parse_active_device(*shown);
    if (device.empty()) return std::nullopt;
    // Checkpoints name their devices by object path, so the interface name must be translated
    // before the comparison.
    const auto device_path = device_object_path(device);
    if (!device_path) return not_asked(device_path.error().reason);
    for (const auto& checkpoint : *held) {
        const auto devices = checkpoint_devices(checkpoint);
        if (!devices) {
            // This checkpoint ended after the list was taken and can no longer undo anything; the
            // others still need asking.
            if (devices.error().reason == checkpoint_gone) continue;
            return not_asked(devices.error().reason);
        }
        if (std::find(devices->begin(), devices->end(), *device_path) == devices->end()) continue;
        log_out(log_value(device) + " is held by the NetworkManager checkpoint " + log_value(checkpoint) +
                ", which this service did not make");
        return "The change was not made: " + log_value(device) +
               " is held by a NetworkManager checkpoint that this service did not make: another rollback is "
               "pending on it, which would undo the change. Keep or roll back that change first, or wait until "
               "its time runs out";
    }
    return std::nullopt;
}

// The order matters: the old state is read and the checkpoint made before the profile is modified,
// since a rollback restores what the checkpoint recorded. `seconds` runs from the checkpoint's
// creation, so it also covers the wait until apply_change.
Result<GuardedChange> make_guarded_change(const AddressChange& asked, unsigned seconds) {
    const auto shown = show_connection(asked.connection);
    if (!shown) return shown.error();
    GuardedChange change;
    change.before.device = parse_active_device(*shown);
    if (change.before.device.empty()) {
        return fail("'" + log_value(asked.connection) +
                    "' is not active on any device, so a change could not be rolled back");
    }
    // A method that cannot be read from the output counts as not automatic.
    change.before.is_auto = parse_ipv4_method_is_auto(*shown).value_or(false);
    // The old address and gateway are only reported, not needed for the rollback: when this
    // command fails they stay "" and the change goes on.
    if (const auto device_shown = run_for_effect("nmcli", {"device", "show", change.before.device})) {
        const NetInfo info = parse_device_show(*device_shown, [](const std::string&) { return std::nullopt; });
        change.before.ip = info.ip.value_or("");
        change.before.gw = info.gw.value_or("");
    }

    auto checkpoint = create_checkpoint(change.before.device, seconds);
    if (!checkpoint) {
        return fail("The change was not made: " + log_value(change.before.device) + " could not be guarded, because " +
                    checkpoint.error().reason);
    }
    change.checkpoint = *checkpoint;
    // Left in place, the checkpoint would hold the device until its time ran out, and another
    // guarded change would be refused meanwhile.
    if (auto modified = modify(asked); !modified) {
        (void)destroy_checkpoint(change.checkpoint);  // logged; the change's own failure is the reason
        return modified.error();
    }
    return change;
}

}  // namespace kvm
