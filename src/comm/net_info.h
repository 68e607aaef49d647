#pragma once
// The network interfaces as NetworkManager sees them.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/result.h"
#include "comm/subprocess_set.h"
#include "fixed_values.h"

namespace kvm {

/// One interface: "wifi", "connected", "connecting" (only when true: the
/// device is being activated), "connection", "auto", "ip" (the last IPv4
/// address line: the profile's first address), "prefix" (that address's
/// prefix length, a number), "gw", "dns" (the name servers of the IP4.DNS
/// lines, in order, an array of texts), each present only when
/// NetworkManager's output gave it, in the order first set; a connected
/// device always has "dns", [] when it lists none.
using NetInfo = boost::json::object;

/// The NetInfo of one interface from its `nmcli device show` output, as
/// get_net_info builds it, running nothing itself: once the output has shown
/// the device connected (or connecting) with a connection, `method_is_auto` is asked once
/// for that connection's IPv4 method ("auto" is set when it gives a value).
NetInfo parse_device_show(std::string_view device_output,
                          const std::function<std::optional<bool>(const std::string&)>& method_is_auto);

/// From `nmcli connection show` output: whether its first "ipv4.method:" line
/// names anything but manual; nothing when there is no such line.
std::optional<bool> parse_ipv4_method_is_auto(std::string_view connection_output);

/// The network interface map as compact JSON: every interface listed in
/// <sysfs_root>/sys/class/net except "lo" and names beginning with "docker",
/// "br-" or "can", in ascending name order, each with the NetInfo built from
/// `nmcli device show NAME` (and, once the device shows itself connected or
/// connecting with a connection, that connection's IPv4 method from
/// `nmcli connection show id CONNECTION`). An interface whose device
/// output cannot be had is left out; never fails, "{}" at worst.
/// Writes, per interface, "[Debug] found net device: NAME", run_command's
/// "[Error] ..." lines of its runs and "[Debug] net info: RECORD".
/// Up to nmcli_interfaces_at_once interfaces are asked about at the same
/// time (a NetInfoReading); the map and the log lines come out in name order,
/// as if they had been asked one after another.
std::string get_net_info(std::string_view sysfs_root = kvm::sysfs_root);

/// What one interface's reading could not give, and why: with `member`
/// empty its whole record (`nmcli device show` failed: the interface is left
/// out of the map), else that member of it ("auto": the connection's lookup
/// failed). `failure` is command_output's, its reason the logged line.
struct NetInfoFailure {
    std::string interface;
    std::string member;
    Failure failure;
};

/// get_net_info with its nmcli runs beside other host programs: made, it
/// lists the interfaces under `root` (as get_net_info's `sysfs_root`) and adds each one's `nmcli device show` to `set`
/// (whose completion adds the connection's lookup when there is one); once
/// the set has run, take() writes the log lines and gives the map, exactly
/// as get_net_info does. Must stay where it is until the set has run.
class NetInfoReading {
public:
    explicit NetInfoReading(SubprocessSet& set, std::string_view root = kvm::sysfs_root);
    NetInfoReading(const NetInfoReading&) = delete;
    NetInfoReading& operator=(const NetInfoReading&) = delete;

    /// The network interface map, once; call it after the set has run.
    std::string take();

    /// What take() could not read, in the map's order (empty before take()).
    const std::vector<NetInfoFailure>& failures() const { return failures_; }

private:
    struct Interface {
        std::string name;
        Result<ProcessOutcome> device;  ///< `nmcli device show NAME`
        Result<ProcessOutcome> lookup;  ///< `nmcli connection show id CONNECTION`, when asked
    };
    void device_shown(SubprocessSet& set, std::size_t index, Result<ProcessOutcome> run);

    std::vector<Interface> interfaces_;
    std::vector<NetInfoFailure> failures_;
};

}  // namespace kvm
