/*
 * Feeds get_net_info a temporary sysfs tree and a fake nmcli with scripted answers, then checks
 * what comes out of it. Small builders produce nmcli-style text, which table rows pair with the
 * record, the lookups and the log expected for eth0. The parameterised test takes one row through
 * setup, call and comparison, and further tests cover several interfaces at once, failing queries
 * and an empty system. Directory entries and answers have to be in place before the call, and
 * captured output is released before the assertions. JSON text and record equality are checked on
 * hand-built records without running nmcli.
 */
#include "comm/net_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;
using Servers = std::vector<std::string>;
using Member = NetInfo::Member;

/// One line of nmcli's multi-line output: the label padded to 40 columns.
std::string field(const std::string& label, const std::string& value) {
    // A value starts at column 41, so "IP4.ADDRESS[1]:" with its 15 characters is followed by 25
    // blanks. Expected records carry none of that padding, which makes every row built this way a
    // check that it is stripped.
    std::string line = label;
    // resize would also cut a label longer than 40 characters, value separator included; the
    // labels used here stay well below that.
    line.resize(40, ' ');
    return line + value + "\n";
}

std::string device_show(const std::string& device, const std::string& type, const std::string& state,
                        const std::string& connection, const std::string& ip_lines = "") {
    // The hardware address, MTU, path and carrier lines have no counterpart in the expected
    // records; they stand for output that has to be passed over without effect.
    return field("GENERAL.DEVICE:", device) + field("GENERAL.TYPE:", type) +
           field("GENERAL.HWADDR:", "DC:A6:32:01:02:03") + field("GENERAL.MTU:", "1500") +
           field("GENERAL.STATE:", state) + field("GENERAL.CONNECTION:", connection) +
           field("GENERAL.CON-PATH:", "/org/freedesktop/NetworkManager/ActiveConnection/1") +
           field("WIRED-PROPERTIES.CARRIER:", "on") + ip_lines;
}

const std::string static_ip = field("IP4.ADDRESS[1]:", "192.168.1.10/24") + field("IP4.GATEWAY:", "192.168.1.1") +
                              field("IP4.ROUTE[1]:", "dst = 0.0.0.0/0, nh = 192.168.1.1, mt = 100") +
                              field("IP4.ROUTE[2]:", "dst = 192.168.1.0/24, nh = 0.0.0.0, mt = 100") +
                              field("IP4.DNS[1]:", "192.168.1.1") +
                              field("IP6.ADDRESS[1]:", "fe80::dea6:32ff:fe01:203/64") + field("IP6.GATEWAY:", "--");

// Builds the answer to the second query, from which only the IPv4 method may be taken. The
// address, gateway and DNS settings in it must not leak into the record: the row with method
// "disabled" gets this text too and expects no ip at all.
std::string connection_show(const std::string& name, const std::string& method) {
    // ipv6.method is fixed to "manual" and comes after ipv4.method, so reading either label as the
    // method would turn an "auto" profile into is_auto = false and fail those rows.
    return field("connection.id:", name) + field("connection.uuid:", "2b4f6e0a-8c1d-4d3e-9f2a-5b6c7d8e9f01") +
           field("connection.type:", "802-3-ethernet") + field("connection.interface-name:", "--") +
           field("connection.autoconnect:", "yes") + field("ipv4.method:", method) + field("ipv4.dns:", "--") +
           field("ipv4.addresses:", "192.168.1.10/24") + field("ipv4.gateway:", "192.168.1.1") +
           field("ipv6.method:", "manual") + field("IP4.ADDRESS[1]:", "192.168.1.10/24");
}

// Scripted result of one profile lookup. The defaults describe success with nothing on standard
// error, so only the failing row spells out err and a non-zero status.
struct ConnectionAnswer {
    std::string name;
    std::string out;
    std::string err = {};
    int status = 0;
};

// One row of the table: what nmcli says about eth0, and everything observable that must follow
// from it. The members are filled by position, so changing their order means changing the rows as
// well.
struct DeviceCase {
    // Serves as the printed form of the row and, through test::case_name, as the test's name, so
    // two rows must not share a text that leads to the same name.
    const char* what;
    std::string device_output;
    // Left empty where no lookup may happen; the row then also has no lookups, and a stray query
    // shows up in the recorded calls.
    std::optional<ConnectionAnswer> connection;  // answer to `nmcli connection show id NAME`
    NetInfo record;                              // of eth0
    // Compared exactly, so a name listed once must be asked about once. That is how the row with
    // the failing lookup shows that there is no second attempt.
    std::vector<std::string> lookups;            // connection names asked about, in order
    // Compared in full, so an empty string demands that nothing was written to standard error.
    std::string log;                             // standard error
};

// gtest finds this by argument-dependent lookup, which is why it lives in the namespace of
// DeviceCase. Without it a failing row would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const DeviceCase& c) { return os << c.what; }

// Holds no state: a row builds its directory and fake host inside the test body, so rows cannot
// influence one another.
class NetInfoRecord : public ::testing::TestWithParam<DeviceCase> {};

// Runs get_net_info once per row and checks four results: the map, the commands run, standard
// output and standard error. A wrong number of queries or an extra log line fails the row even if
// the record is right.
TEST_P(NetInfoRecord, FromNmcliOutput) {
    const DeviceCase& c = GetParam();
    test::TempDir sysfs;
    // Interfaces are discovered from the entries below sys/class/net of the given root, so this
    // one empty directory is enough to make eth0 exist.
    fs::create_directories(sysfs.path() / "sys/class/net/eth0");
    test::FakeHost host({"nmcli"});
    host.answer({"nmcli", "device", "show", "eth0"}, c.device_output);
    if (c.connection) {
        // The name is passed as one argument of its own. Names with blanks, quotes or leading
        // dashes, such as "--help 'me' \"now\"; x", must therefore arrive unsplit and unquoted
        // after "id".
        host.answer({"nmcli", "connection", "show", "id", c.connection->name}, c.connection->out, c.connection->err,
                    c.connection->status);
    }
    // Capturing starts only after the setup, so the exact comparisons below see just what the call
    // itself writes.
    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    const NetInterfaceMap map = get_net_info(sysfs.path().string());
    // Both texts are copied and the descriptors restored, in reverse order of capture, before the
    // first assertion. gtest reports failures on standard output, and those messages would
    // otherwise end up in the capture.
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    EXPECT_EQ(map, (NetInterfaceMap{{{"eth0", c.record}}}));
    // The device query comes first because its answer supplies the connection name for the lookup.
    Calls expected_calls = {{"nmcli", "device", "show", "eth0"}};
    for (const auto& name : c.lookups) expected_calls.push_back({"nmcli", "connection", "show", "id", name});
    EXPECT_EQ(host.calls(), expected_calls);
    // The record is logged in its JSON form even when nothing was recognised: for empty device
    // output the second line ends in "{}".
    EXPECT_EQ(out_text, "[Debug] found net device: eth0\n[Debug] net info: " + json_text(c.record) + "\n");
    EXPECT_EQ(err_text, c.log);
}

// Contains blanks on purpose of the check: the lookup has to hand it to nmcli as a single
// argument, and the record has to keep it whole.
const std::string wired = "Wired connection 1";

// In these rows the method is asked about only when the state is connected or connecting and a
// connection name is known; "connected (externally)" counts as neither. "manual" gives is_auto =
// false, "auto", "link-local" and "shared" give true, and "disabled", a missing method line or a
// failed lookup leave it unset. Without DNS lines, dns is an empty list when connected and absent
// otherwise. Where the connection line precedes the state line, the expected order puts is_auto
// directly after connected, the point at which the lookup became possible.
INSTANTIATE_TEST_SUITE_P(
    Table, NetInfoRecord,
    ::testing::Values(
        DeviceCase{"connected with manual method",
                   device_show("eth0", "ethernet", "100 (connected)", wired, static_ip),
                   ConnectionAnswer{wired, connection_show(wired, "manual")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = false,
                           .ip = "192.168.1.10",
                           .prefix = 24,
                           .gw = "192.168.1.1",
                           .dns = Servers{"192.168.1.1"}},
                   {wired},
                   ""},
        DeviceCase{"connected externally counts as not connected",
                   device_show("eth0", "ethernet", "100 (connected (externally))", "eth0", static_ip),
                   std::nullopt,
                   NetInfo{.wifi = false,
                           .connected = false,
                           .connection = "eth0",
                           .ip = "192.168.1.10",
                           .prefix = 24,
                           .gw = "192.168.1.1",
                           .dns = Servers{"192.168.1.1"}},
                   {},
                   ""},
        DeviceCase{"connecting and waiting for DHCP: its method is asked, it has no address",
                   device_show("eth0", "ethernet", "70 (connecting (getting IP configuration))", wired),
                   ConnectionAnswer{wired, connection_show(wired, "auto")},
                   NetInfo{.wifi = false,
                           .connected = false,
                           .connecting = true,
                           .connection = "Wired connection 1",
                           .is_auto = true},
                   {wired},
                   ""},
        DeviceCase{"disconnected wifi shows connection --",
                   device_show("eth0", "wifi", "30 (disconnected)", "--") + field("IP4.GATEWAY:", "--"),
                   std::nullopt,
                   NetInfo{.wifi = true, .connected = false, .connection = "--"},
                   {},
                   ""},
        DeviceCase{"second address line wins",
                   device_show("eth0", "ethernet", "100 (connected)", wired,
                               field("IP4.ADDRESS[1]:", "192.168.1.10/24") + field("IP4.ADDRESS[2]:", "10.0.0.5/8") +
                                   field("IP4.GATEWAY:", "--")),
                   ConnectionAnswer{wired, connection_show(wired, "auto")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = true,
                           .ip = "10.0.0.5",
                           .prefix = 8,
                           .dns = Servers{}},
                   {wired},
                   ""},
        // Neither automatic nor manual: it waits for no lease and takes no address.
        DeviceCase{"method disabled is told as such, without auto",
                   device_show("eth0", "ethernet", "100 (connected)", wired),
                   ConnectionAnswer{wired, connection_show(wired, "disabled")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .dns = Servers{},
                           .ipv4_disabled = true},
                   {wired},
                   ""},
        DeviceCase{"method link-local is auto",
                   device_show("eth0", "ethernet", "100 (connected)", wired),
                   ConnectionAnswer{wired, connection_show(wired, "link-local")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = true,
                           .dns = Servers{}},
                   {wired},
                   ""},
        DeviceCase{"method shared is auto",
                   device_show("eth0", "ethernet", "100 (connected)", wired),
                   ConnectionAnswer{wired, connection_show(wired, "shared")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = true,
                           .dns = Servers{}},
                   {wired},
                   ""},
        DeviceCase{"connection output without a method line",
                   device_show("eth0", "ethernet", "100 (connected)", wired),
                   ConnectionAnswer{wired, field("connection.id:", wired) + field("ipv6.method:", "manual")},
                   NetInfo{.wifi = false, .connected = true, .connection = "Wired connection 1", .dns = Servers{}},
                   {wired},
                   ""},
        DeviceCase{"failing method lookup is logged and tried once",
                   device_show("eth0", "ethernet", "100 (connected)", wired, static_ip),
                   ConnectionAnswer{wired, "", "Error: Wired connection 1 - no such connection profile.\n", 10},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .ip = "192.168.1.10",
                           .prefix = 24,
                           .gw = "192.168.1.1",
                           .dns = Servers{"192.168.1.1"}},
                   {wired},
                   "[Error] nmcli: run error[exit status: 10]: Error: Wired connection 1 - no such connection "
                   "profile.\n\n"},
        DeviceCase{"lookup waits for the state line and auto follows it",
                   field("GENERAL.CONNECTION:", wired) + field("IP4.ADDRESS[1]:", "10.1.2.3/16") +
                       field("GENERAL.STATE:", "100 (connected)") + field("GENERAL.TYPE:", "ethernet"),
                   ConnectionAnswer{wired, connection_show(wired, "manual")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = false,
                           .ip = "10.1.2.3",
                           .prefix = 16,
                           .dns = Servers{},
                           .order = {Member::connection, Member::ip, Member::prefix, Member::connected, Member::is_auto,
                                     Member::wifi, Member::dns}},
                   {wired},
                   ""},
        DeviceCase{"connected without a connection line asks nothing",
                   field("GENERAL.TYPE:", "ethernet") + field("GENERAL.STATE:", "100 (connected)"),
                   std::nullopt,
                   NetInfo{.wifi = false, .connected = true, .dns = Servers{}},
                   {},
                   ""},
        DeviceCase{"connection name beginning with dashes reaches nmcli after id",
                   device_show("eth0", "ethernet", "100 (connected)", "--help 'me' \"now\"; x"),
                   ConnectionAnswer{"--help 'me' \"now\"; x", connection_show("--help", "manual")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "--help 'me' \"now\"; x",
                           .is_auto = false,
                           .dns = Servers{}},
                   {"--help 'me' \"now\"; x"},
                   ""},
        DeviceCase{
            "non-ASCII connection name",
            device_show("eth0", "wifi", "100 (connected)", "B\xc3\xbcro-WLAN"),
            ConnectionAnswer{"B\xc3\xbcro-WLAN", connection_show("B\xc3\xbcro-WLAN", "auto")},
            NetInfo{
                .wifi = true, .connected = true, .connection = "B\xc3\xbcro-WLAN", .is_auto = true, .dns = Servers{}},
            {"B\xc3\xbcro-WLAN"},
            ""},
        DeviceCase{"labels without a matching value set nothing; blanks after the connection label leave one",
                   field("GENERAL.TYPE:", "ethernet") + field("GENERAL.STATE:", "20 (unavailable)") +
                       "GENERAL.CONNECTION:   \n" + field("IP4.ADDRESS[1]:", "--") + field("IP4.GATEWAY:", "1.2.3"),
                   std::nullopt,
                   NetInfo{.wifi = false, .connected = false, .connection = " "},
                   {},
                   ""},
        DeviceCase{"address found after other digits on the line",
                   field("IP4.ADDRESS[1]:", "v4 2001 10.20.30.40/24 mt 5") + field("IP4.GATEWAY:", "gw:172.16.0.254.7"),
                   std::nullopt,
                   NetInfo{.ip = "10.20.30.40", .prefix = 24, .gw = "172.16.0.254"},
                   {},
                   ""},
        DeviceCase{"a /16 address and two name servers, in order",
                   device_show("eth0", "ethernet", "100 (connected)", wired,
                               field("IP4.ADDRESS[1]:", "10.20.0.7/16") + field("IP4.GATEWAY:", "10.20.0.1") +
                                   field("IP4.ROUTE[1]:", "dst = 10.20.0.0/16, nh = 0.0.0.0, mt = 100") +
                                   field("IP4.DNS[1]:", "10.20.0.53") + field("IP4.DNS[2]:", "1.1.1.1")),
                   ConnectionAnswer{wired, connection_show(wired, "manual")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = false,
                           .ip = "10.20.0.7",
                           .prefix = 16,
                           .gw = "10.20.0.1",
                           .dns = Servers{"10.20.0.53", "1.1.1.1"}},
                   {wired},
                   ""},
        DeviceCase{"a /32 address and three name servers",
                   device_show("eth0", "ethernet", "100 (connected)", wired,
                               field("IP4.ADDRESS[1]:", "172.16.4.9/32") + field("IP4.GATEWAY:", "--") +
                                   field("IP4.DNS[1]:", "9.9.9.9") + field("IP4.DNS[2]:", "8.8.8.8") +
                                   field("IP4.DNS[3]:", "8.8.4.4")),
                   ConnectionAnswer{wired, connection_show(wired, "manual")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = false,
                           .ip = "172.16.4.9",
                           .prefix = 32,
                           .dns = Servers{"9.9.9.9", "8.8.8.8", "8.8.4.4"}},
                   {wired},
                   ""},
        DeviceCase{"connected without an address: name servers, no prefix",
                   device_show("eth0", "ethernet", "100 (connected)", wired, field("IP4.DNS[1]:", "10.0.0.53")),
                   ConnectionAnswer{wired, connection_show(wired, "auto")},
                   NetInfo{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = true,
                           .dns = Servers{"10.0.0.53"}},
                   {wired},
                   ""},
        DeviceCase{"the prefix is that of the address shown, never an earlier line's",
                   field("IP4.ADDRESS[1]:", "10.30.0.9/24") + field("IP4.ADDRESS[2]:", "10.20.0.7") +
                       field("IP4.ADDRESS[3]:", "10.40.0.1/33") + field("IP4.DNS[1]:", "--") +
                       field("IP4.DNS[2]:", "10.0.0.53"),
                   std::nullopt,
                   NetInfo{.ip = "10.40.0.1", .dns = Servers{"10.0.0.53"}},
                   {},
                   ""},
        DeviceCase{"prefix 0 and a prefix of three digits",
                   field("IP4.ADDRESS[1]:", "10.0.0.2/024") + field("IP4.ADDRESS[2]:", "10.0.0.1/0 x") +
                       field("IP4.GATEWAY:", "10.0.0.254"),
                   std::nullopt,
                   NetInfo{.ip = "10.0.0.1", .prefix = 0, .gw = "10.0.0.254"},
                   {},
                   ""},
        DeviceCase{"empty device output gives an empty record", "", std::nullopt, NetInfo{}, {}, ""}),
    [](const auto& row) { return test::case_name(row.param.what); });

// The JSON form that /api/device, the page and the log carry: member names,
// their order, and members absent or present.
TEST(NetInfoJson, MembersNamedOrderedAndPresentOnlyWhenSet) {
    // Pairs a record with its exact text. Beyond the notes on the entries: is_auto is written as
    // "auto", a prefix of 0 is written and not taken for absent, and a member that has a value but
    // is missing from .order follows the listed ones, as "wifi" does in the reordered entry.
    // Quotes and backslashes are escaped, whereas "</script>" and UTF-8 bytes pass through
    // unchanged.
    const std::vector<std::pair<NetInfo, std::string>> cases = {
        {NetInfo{}, "{}"},
        {NetInfo{.wifi = false,
                 .connected = true,
                 .connection = wired,
                 .is_auto = false,
                 .ip = "192.168.1.10",
                 .prefix = 24,
                 .gw = "192.168.1.1",
                 .dns = Servers{"192.168.1.1", "1.1.1.1"}},
         R"({"wifi":false,"connected":true,"connection":"Wired connection 1","auto":false,"ip":"192.168.1.10",)"
         R"("prefix":24,"gw":"192.168.1.1","dns":["192.168.1.1","1.1.1.1"]})"},
        // Activating: "connecting" only while true, no "dns" yet.
        {NetInfo{.wifi = true, .connected = false, .connecting = true, .connection = wired, .is_auto = true},
         R"({"wifi":true,"connected":false,"connecting":true,"connection":"Wired connection 1","auto":true})"},
        // IPv4 disabled: no "auto", "ipv4_disabled" last; "dns" empty rather than absent.
        {NetInfo{.wifi = false, .connected = true, .connection = wired, .dns = Servers{}, .ipv4_disabled = true},
         R"({"wifi":false,"connected":true,"connection":"Wired connection 1","dns":[],"ipv4_disabled":true})"},
        // Written in the order the members were set; members placed without a
        // value (a method that could not be asked) are not written.
        {NetInfo{.wifi = false,
                 .connected = true,
                 .connection = wired,
                 .ip = "10.1.2.3",
                 .prefix = 0,
                 .order = {Member::connection, Member::is_auto, Member::ip, Member::prefix, Member::connected}},
         R"({"connection":"Wired connection 1","ip":"10.1.2.3","prefix":0,"connected":true,"wifi":false})"},
        {NetInfo{.connection = "Bob's \"line\" \\ </script><b>\xc3\xbc"},
         "{\"connection\":\"Bob's \\\"line\\\" \\\\ </script><b>\xc3\xbc\"}"},
    };
    for (const auto& [info, json] : cases) EXPECT_EQ(json_text(info), json);

    // The order is part of the record: the same values set in another order
    // are another record.
    const NetInfo usual{.wifi = false, .connection = wired};
    // Copied so that the two records can differ in nothing but their order.
    NetInfo reversed = usual;
    // Swaps the only two members that have values; the default order puts wifi before connection.
    reversed.order = {Member::connection, Member::wifi};
    EXPECT_NE(usual, reversed);
    // is_auto has no value and drops out, and connection, though not listed, follows after wifi.
    // The effective order is again wifi, connection, so equality has to look at the members as
    // written and not at the raw list.
    reversed.order = {Member::wifi, Member::is_auto};
    EXPECT_EQ(usual, reversed);

    // The map becomes one object keyed by interface name, and an empty map is "{}" and not null.
    EXPECT_EQ(json_text(NetInterfaceMap{}), "{}");
    EXPECT_EQ(json_text(NetInterfaceMap{{{"eth0", NetInfo{.wifi = false}}, {"wlan0", NetInfo{.wifi = true}}}}),
              R"({"eth0":{"wifi":false},"wlan0":{"wifi":true}})");
}

// Covers which directory entries count as interfaces and how the result is sorted. The eth0 link
// points at a target that does not exist in the temporary tree, so an entry has to be accepted by
// name without following it.
TEST(GetNetInfo, KeepsUserFacingInterfacesInNameOrder) {
    test::TempDir sysfs;
    const fs::path net = sysfs.path() / "sys/class/net";
    fs::create_directories(net);
    // Five of these must vanish: lo, docker0, br-5a1e3c, can0 and canary. The near misses set the
    // limits of the filter: lo0 stays, so "lo" is matched as a whole name; canary goes, so "can"
    // is matched as a beginning; bridge0 stays because it lacks the dash of "br-".
    for (const char* name : {"lo", "docker0", "br-5a1e3c", "can0", "canary", "wlan0", "lo0", "bridge0", "ETH1"}) {
        fs::create_directory(net / name);
    }
    // Real entries are symbolic links into the device tree.
    fs::create_directory_symlink("../../devices/platform/eth0/net/eth0", net / "eth0");
    // Has to be left out as well: it appears neither in the expected map nor among the expected
    // calls.
    fs::create_directory(net / "bad\xff");  // not UTF-8
    test::FakeHost host({"nmcli"});
    // The text names device "x" but is served for four interfaces, so the keys of the map must
    // come from the directory entries and not from GENERAL.DEVICE.
    const std::string down = device_show("x", "ethernet", "20 (unavailable)", "--");
    for (const char* name : {"ETH1", "bridge0", "eth0", "lo0"}) host.answer({"nmcli", "device", "show", name}, down);
    host.answer({"nmcli", "device", "show", "wlan0"}, device_show("wlan0", "wifi", "30 (disconnected)", "--"));

    test::CapturedFd out(STDOUT_FILENO);
    const NetInterfaceMap map = get_net_info(sysfs.path().string());
    const std::string out_text = out.text();
    out.restore();

    // nmcli's "--" is kept as the connection text instead of being turned into an absent member.
    const NetInfo down_record{.wifi = false, .connected = false, .connection = "--"};
    // Names sort by byte value, which puts the upper-case ETH1 ahead of bridge0.
    EXPECT_EQ(map, (NetInterfaceMap{{{"ETH1", down_record},
                                     {"bridge0", down_record},
                                     {"eth0", down_record},
                                     {"lo0", down_record},
                                     {"wlan0", NetInfo{.wifi = true, .connected = false, .connection = "--"}}}}));
    // Interfaces are asked about side by side, so in any order.
    EXPECT_THAT(host.calls(), ::testing::UnorderedElementsAreArray(Calls{{"nmcli", "device", "show", "ETH1"},
                                                                         {"nmcli", "device", "show", "bridge0"},
                                                                         {"nmcli", "device", "show", "eth0"},
                                                                         {"nmcli", "device", "show", "lo0"},
                                                                         {"nmcli", "device", "show", "wlan0"}}));
    // The newline belongs to the search text; without it the line for lo0 would match too and the
    // check would fail.
    EXPECT_EQ(out_text.find("found net device: lo\n"), std::string::npos);
    // Looks for both lines as one piece, since the record must directly follow the line announcing
    // its interface, although the queries overlap in time.
    EXPECT_NE(out_text.find("[Debug] found net device: lo0\n[Debug] net info: " + json_text(down_record) + "\n"),
              std::string::npos);
}

// A failed device query removes only the interface concerned: eth0 keeps its record, and usb0 is
// still announced on standard output but gets no "net info" line and no entry in the map.
TEST(GetNetInfo, UnknownInterfaceIsLeftOutWithItsErrorLine) {
    test::TempDir sysfs;
    fs::create_directories(sysfs.path() / "sys/class/net/eth0");
    fs::create_directories(sysfs.path() / "sys/class/net/usb0");
    test::FakeHost host({"nmcli"});
    host.answer({"nmcli", "device", "show", "eth0"}, device_show("eth0", "ethernet", "30 (disconnected)", "--"));
    host.answer({"nmcli", "device", "show", "usb0"}, "", "Error: Device 'usb0' not found.\n", 10);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    const NetInterfaceMap map = get_net_info(sysfs.path().string());
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    EXPECT_EQ(map, (NetInterfaceMap{{{"eth0", NetInfo{.wifi = false, .connected = false, .connection = "--"}}}}));
    // The text ends in two newlines, one from nmcli's own message, which is passed on untrimmed,
    // and one ending the log line.
    EXPECT_EQ(err_text, "[Error] nmcli: run error[exit status: 10]: Error: Device 'usb0' not found.\n\n");
    EXPECT_EQ(out_text,
              "[Debug] found net device: eth0\n"
              "[Debug] net info: {\"wifi\":false,\"connected\":false,\"connection\":\"--\"}\n"
              "[Debug] found net device: usb0\n");
}

TEST(GetNetInfo, InterfacesAskedSideBySideLogAndListInNameOrder) {
    // The first interfaces answer last, and one of them not at all: the map
    // and both logs still read as if each had been asked in turn.
    test::TempDir sysfs;
    test::FakeHost host({"nmcli"});
    // The second value is the delay given to the fake command. It falls from 0.4 to 0 while the
    // names rise, so output written in order of completion would come out roughly reversed and
    // fail the comparisons.
    const std::vector<std::pair<std::string, std::string>> devices = {{"eth0", "0.4"}, {"eth1", "0.3"}, {"eth2", "0.2"},
                                                                      {"eth3", "0.1"}, {"eth4", "0"},   {"eth5", "0"}};
    for (const auto& [name, seconds] : devices) {
        fs::create_directories(sysfs.path() / "sys/class/net" / name);
        host.delay({"nmcli", "device", "show", name}, seconds);
        if (name == "eth1") {
            host.answer({"nmcli", "device", "show", name}, "", "Error: Device 'eth1' not found.\n", 10);
        } else {
            host.answer({"nmcli", "device", "show", name}, device_show(name, "ethernet", "30 (disconnected)", "--"));
        }
    }
    // Replaces the answer given to eth3 in the loop and so has to come after it. Being connected,
    // eth3 is the one interface here that triggers a profile lookup.
    host.answer({"nmcli", "device", "show", "eth3"}, device_show("eth3", "ethernet", "100 (connected)", wired));
    // This failure costs eth3 only its is_auto member; the record itself stays, unlike that of
    // eth1, whose device query fails.
    host.answer({"nmcli", "connection", "show", "id", wired}, "", "Error: no such profile.\n", 10);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    const NetInterfaceMap map = get_net_info(sysfs.path().string());
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    const NetInfo down{.wifi = false, .connected = false, .connection = "--"};
    const NetInfo eth3{.wifi = false, .connected = true, .connection = "Wired connection 1", .dns = Servers{}};
    EXPECT_EQ(map, (NetInterfaceMap{{{"eth0", down}, {"eth2", down}, {"eth3", eth3}, {"eth4", down}, {"eth5", down}}}));
    // Built in name order from the same list: an announcement for all six devices, followed by the
    // record except for eth1.
    std::string expected_out;
    for (const auto& [name, seconds] : devices) {
        expected_out += "[Debug] found net device: " + name + "\n";
        if (name != "eth1") expected_out += "[Debug] net info: " + json_text(name == "eth3" ? eth3 : down) + "\n";
    }
    EXPECT_EQ(out_text, expected_out);
    // eth3 answers after 0.1 and eth1 after 0.3, so the profile error is likely to occur first; it
    // must still be logged second, because eth1 precedes eth3 by name.
    EXPECT_EQ(err_text,
              "[Error] nmcli: run error[exit status: 10]: Error: Device 'eth1' not found.\n\n"
              "[Error] nmcli: run error[exit status: 10]: Error: no such profile.\n\n");
    // Within one interface the connection is asked about after its device.
    const auto calls = host.calls();
    // Gives the position of the first matching call, or calls.size() if there is none. A missing
    // device query therefore fails the comparison below, while a missing lookup would pass it and
    // is left to the count that follows.
    const auto at = [&](const std::vector<std::string>& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    EXPECT_LT(at({"nmcli", "device", "show", "eth3"}), at({"nmcli", "connection", "show", "id", wired}));
    // Six device queries and the lookup for eth3 make seven, which also rules out repeated
    // queries.
    EXPECT_EQ(calls.size(), devices.size() + 1);
}

// Two ways of having no interfaces must give the same result: the directory is missing altogether,
// or it holds only names that are filtered out.
TEST(GetNetInfo, NothingToListGivesEmptyMap) {
    test::FakeHost host({"nmcli"});
    // Nothing is created below this root, so sys/class/net does not exist; that has to end in an
    // empty map and not in an exception.
    test::TempDir no_sysfs;
    EXPECT_EQ(get_net_info(no_sysfs.path().string()), NetInterfaceMap{});
    test::TempDir only_skipped;
    fs::create_directories(only_skipped.path() / "sys/class/net/lo");
    fs::create_directories(only_skipped.path() / "sys/class/net/can1");
    EXPECT_EQ(get_net_info(only_skipped.path().string()), NetInterfaceMap{});
    // Covers both calls above, as they share one fake host: filtered names are dropped before
    // nmcli is asked, not after.
    EXPECT_TRUE(host.calls().empty());
}

}  // namespace
}  // namespace kvm
