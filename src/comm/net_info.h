#pragma once
// The network interfaces as NetworkManager sees them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "comm/net_info_record.h"
#include "comm/subprocess_set.h"
#include "fixed_values.h"

namespace kvm {

/// One interface's `nmcli device show` output, parsed: its record, and the
/// connection whose IPv4 method gives the record's "auto" (nothing: not
/// asked, the device was neither connected nor connecting with a
/// connection). While it is asked, "auto" has its place in the record's
/// order without a value; with_method fills it.
struct ShownDevice {
    NetInfo info;
    std::optional<std::string> method_of;
};

/// Parses `nmcli device show` output, once, running nothing.
ShownDevice parse_shown_device(std::string_view device_output);

/// The record of `shown` with its "auto": set from `is_auto`, or left out
/// when the method was asked but gave nothing. A connection whose IPv4 is
/// disabled (`disabled`) has no "auto" but "ipv4_disabled", last.
NetInfo with_method(ShownDevice shown, std::optional<bool> is_auto, bool disabled = false);

/// parse_shown_device and with_method in one: `method_is_auto` is asked, once,
/// for the connection's IPv4 method when there is one to ask.
NetInfo parse_device_show(std::string_view device_output,
                          const std::function<std::optional<bool>(const std::string&)>& method_is_auto);

/// From `nmcli connection show` output: whether its first "ipv4.method:" line
/// names anything but manual; nothing when there is no such line.
std::optional<bool> parse_ipv4_method_is_auto(std::string_view connection_output);

/// From `nmcli connection show` output: whether its first "ipv4.method:" line
/// names the method disabled.
bool parse_ipv4_method_is_disabled(std::string_view connection_output);

/// The network interface map: every interface listed in
/// <sysfs_root>/sys/class/net except "lo" and names beginning with "docker",
/// "br-" or "can", in ascending name order, each with the NetInfo built from
/// `nmcli device show NAME` (and, once the device shows itself connected or
/// connecting with a connection, that connection's IPv4 method from
/// `nmcli connection show id CONNECTION`). An interface whose device
/// output cannot be had is left out; never fails, an empty map at worst.
/// Writes, per interface, "[Debug] found net device: NAME", run_command's
/// "[Error] ..." lines of its runs and "[Debug] net info: RECORD".
/// Up to nmcli_interfaces_at_once interfaces are asked about at the same
/// time (a NetInfoReading); the map and the log lines come out in name order,
/// as if they had been asked one after another.
NetInterfaceMap get_net_info(std::string_view sysfs_root = kvm::sysfs_root);

/// What one interface's reading could not give, and why: with `member`
/// empty its whole record (`nmcli device show` failed: the interface is left
/// out of the map), else that member of it ("auto": the connection's lookup
/// failed). `failure` is command_output's, its reason the logged line.
struct NetInfoFailure {
    std::string interface;
    std::string member;
    Failure failure;
};

/// The network interface map as get_net_info gives it, and what it could
/// not read, in the map's order.
struct NetInfoResult {
    NetInterfaceMap map;
    std::vector<NetInfoFailure> failures;
};

/// get_net_info's nmcli runs as children of a SubprocessSet that may run
/// other host programs beside them. Made, it lists the interfaces under
/// `root` (as get_net_info's `sysfs_root`) and adds each one's
/// `nmcli device show` to `set`; the caller hands it every child the set
/// gives back (take()), and once the set has given them all, finish() writes
/// the log lines and gives the map, exactly as get_net_info does:
///
///     NetInfoReading nets(set, root);
///     while (auto done = set.next_finished()) nets.take(set, *done);
///     NetInfoResult result = std::move(nets).finish();
class NetInfoReading {
public:
    explicit NetInfoReading(SubprocessSet& set, std::string_view root = kvm::sysfs_root);

    /// Takes `done` when it is one of this reading's children (true then;
    /// false leaves it to the caller): a device's output is parsed at once,
    /// and when it shows a connection to ask about, that lookup is added to
    /// `set`. Writes nothing.
    bool take(SubprocessSet& set, SubprocessSet::Finished& done);

    /// The map and the log lines, once every child of the reading has been
    /// taken.
    NetInfoResult finish() &&;

private:
    struct Interface {
        std::string name;
        SubprocessSet::Child device_run;
        /// `nmcli device show NAME`, once it has ended; its output is parsed
        /// into `shown` at once (nothing there: the run failed).
        std::optional<Result<ProcessOutcome>> device = std::nullopt;
        std::optional<ShownDevice> shown = std::nullopt;
        /// `nmcli connection show id CONNECTION`, when it was asked for.
        std::optional<SubprocessSet::Child> lookup_run = std::nullopt;
        std::optional<Result<ProcessOutcome>> lookup = std::nullopt;
    };

    std::vector<Interface> interfaces_;
};

}  // namespace kvm
