/*
 * Checks how an IPv4 change reaches NetworkManager, with test::FakeHost in place of nmcli and
 * busctl. A test registers an answer for each exact argument list, runs the code and compares
 * host.calls() with the whole expected sequence, so an extra, missing or misplaced command fails
 * it. A change has two steps: make_change or make_guarded_change edits the stored profile, the
 * guarded one under a checkpoint, and apply_change then reapplies it to the device. The tests of
 * the parsers and of the failure wording use plain strings and no fake host. The argument lists
 * shared below serve both as keys for answers and as expected calls.
 */
#include "comm/set_ip_address.h"
#include "comm/network_checkpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

// The blanks in the name matter: the name must stay a single argument in every call below.
const std::string wired = "Wired connection 1";
// The word id makes nmcli take what follows as a connection name, even when the name starts with a
// dash or equals a keyword such as uuid.
const Argv show_wired = {"nmcli", "connection", "show", "id", wired};
const Argv reapply_eth0 = {"nmcli", "device", "reapply", "eth0"};
// `nmcli connection show` of a profile active on eth0, in nmcli's layout.
const std::string active_on_eth0 =
    "connection.id:                          Wired connection 1\n"
    "ipv4.method:                            manual\n"
    "GENERAL.NAME:                           Wired connection 1\n"
    "GENERAL.DEVICES:                        eth0\n"
    "GENERAL.STATE:                          activated\n";
// The same stored settings without the GENERAL lines. The missing GENERAL.DEVICES is what marks
// the profile as active on no device.
const std::string inactive =
    "connection.id:                          Wired connection 1\n"
    "ipv4.method:                            manual\n";

// The defaults describe a change that works on an active connection, so a row names only what
// differs. Designated initializers must follow the order of the members, so moving a member here
// breaks rows that set it.
struct SetIpCase {
    const char* what;
    std::string connection;
    std::string ip;
    std::string gw;
    Argv nmcli;  // the modification expected
    unsigned prefix = 24;
    // nullopt leaves the name servers alone: no ipv4.dns argument is passed. An empty list is
    // different, as it passes ipv4.dns with an empty text and so clears them.
    std::optional<std::vector<std::string>> dns = std::nullopt;
    // What the modification writes to standard error and its exit status.
    std::string nmcli_err = "";
    // A row with a status other than 0 must also set after to an empty list, because a refused
    // modification is followed by no other call.
    int nmcli_status = 0;
    std::string shown = active_on_eth0;  // `connection show` of the profile afterwards
    std::string reapply_err = "";
    int reapply_status = 0;
    Calls after = {show_wired, reapply_eth0};  // the calls after the modification
    bool result = true;
    std::string reason = "";
    // Only a static address is announced here with the command's text; a switch to automatic
    // addressing writes nothing.
    std::string out = "";  // standard output
    std::string err = "";  // standard error
};

// Names the row in GoogleTest's messages.
std::ostream& operator<<(std::ostream& os, const SetIpCase& c) { return os << c.what; }

class SetIpAddress : public ::testing::TestWithParam<SetIpCase> {};

TEST_P(SetIpAddress, ModifiesThenReappliesOnlyAChangeThatWasMade) {
    const SetIpCase& c = GetParam();
    test::FakeHost host({"nmcli", "systemctl"});
    // Answers are keyed by the whole argument list, so the modification gets its answer only if
    // each argument matches the row.
    host.answer(c.nmcli, "", c.nmcli_err, c.nmcli_status);
    host.answer({"nmcli", "connection", "show", "id", c.connection}, c.shown);
    // The success message is there even for rows whose reapply fails, so the outcome has to be
    // judged by the exit status.
    host.answer(reapply_eth0, "Connection successfully reapplied to device 'eth0'.\n", c.reapply_err, c.reapply_status);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    const auto made =
        make_change({.connection = c.connection, .ip = c.ip, .gw = c.gw, .prefix = c.prefix, .dns = c.dns});
    // apply_change runs only if the modification was made; otherwise its error is carried over, so
    // the reason checked below comes from whichever step failed.
    const Result<> result = made ? apply_change(*made) : Result<>(made.error());
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    EXPECT_EQ(result.has_value(), c.result);
    EXPECT_EQ(result ? "" : result.error().reason, c.reason);
    // The modification always comes first; after holds the rest in order, or nothing if no further
    // command may run.
    Calls expected = {c.nmcli};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(host.calls(), expected);
    // Also shows that nmcli's own message about the reapply is not passed on to standard output.
    EXPECT_EQ(out_text, c.out);
    EXPECT_EQ(err_text, c.err);
}

// Address, gateway and method go in one modify call, so the profile is not stored as manual
// without its address.
const Argv static_wired = {"nmcli",          "connection",       "modify",       "id",           wired,
                           "ipv4.addresses", "192.168.10.20/24", "ipv4.gateway", "192.168.10.1", "ipv4.method",
                           "manual"};
// The quotes around the name are for the reader of the log and are not part of the argument. An
// empty gateway shows as two blanks in such a line, while an empty list of name servers shows as
// ''.
const std::string static_wired_line =
    "nmcli con mod 'Wired connection 1' ipv4.addresses 192.168.10.20/24 ipv4.gateway 192.168.10.1 "
    "ipv4.method manual\n";
// The two empty arguments clear the stored address and gateway, which would otherwise remain in
// the profile beside the automatic method.
const Argv auto_wired = {"nmcli", "connection",     "modify", "id",           wired, "ipv4.method",
                         "auto",  "ipv4.addresses", "",       "ipv4.gateway", ""};

INSTANTIATE_TEST_SUITE_P(
    Table, SetIpAddress,
    ::testing::Values(
        SetIpCase{.what = "0.0.0.0 switches to automatic addressing and clears the static ones silently",
                  .connection = wired,
                  .ip = "0.0.0.0",
                  .gw = "192.168.10.1",
                  .nmcli = auto_wired},
        SetIpCase{.what = "static address and gateway",
                  .connection = wired,
                  .ip = "192.168.10.20",
                  .gw = "192.168.10.1",
                  .nmcli = static_wired,
                  .out = static_wired_line},
        SetIpCase{.what = "prefix and name servers: the prefix used is the one logged, the servers one argument",
                  .connection = wired,
                  .ip = "10.4.7.20",
                  .gw = "10.4.0.1",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "10.4.7.20/16",
                            "ipv4.gateway", "10.4.0.1", "ipv4.method", "manual", "ipv4.dns", "10.4.0.2,9.9.9.9"},
                  .prefix = 16,
                  .dns = std::vector<std::string>{"10.4.0.2", "9.9.9.9"},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 10.4.7.20/16 ipv4.gateway 10.4.0.1 "
                         "ipv4.method manual ipv4.dns 10.4.0.2,9.9.9.9\n"},
        SetIpCase{.what = "an empty list of name servers clears them",
                  .connection = wired,
                  .ip = "172.16.0.9",
                  .gw = "172.16.0.1",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "172.16.0.9/12",
                            "ipv4.gateway", "172.16.0.1", "ipv4.method", "manual", "ipv4.dns", ""},
                  .prefix = 12,
                  .dns = std::vector<std::string>{},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 172.16.0.9/12 ipv4.gateway 172.16.0.1 "
                         "ipv4.method manual ipv4.dns ''\n"},
        SetIpCase{.what = "automatic with name servers: the prefix is not used, the servers are",
                  .connection = wired,
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.method", "auto", "ipv4.addresses", "",
                            "ipv4.gateway", "", "ipv4.dns", "1.1.1.1"},
                  .prefix = 16,
                  .dns = std::vector<std::string>{"1.1.1.1"}},
        SetIpCase{.what = "empty gateway is an empty argument",
                  .connection = wired,
                  .ip = "10.0.0.5",
                  .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "10.0.0.5/24",
                            "ipv4.gateway", "", "ipv4.method", "manual"},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 10.0.0.5/24 ipv4.gateway  "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "only exactly 0.0.0.0 means automatic",
                  .connection = wired,
                  .ip = "00.0.0.0",
                  .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "00.0.0.0/24",
                            "ipv4.gateway", "", "ipv4.method", "manual"},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 00.0.0.0/24 ipv4.gateway  "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "name with leading dash, blanks and quotes stays one argument after id",
                  .connection = "-x 'my' \"net\"; reboot",
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", "-x 'my' \"net\"; reboot", "ipv4.method", "auto",
                            "ipv4.addresses", "", "ipv4.gateway", ""},
                  .after = {{"nmcli", "connection", "show", "id", "-x 'my' \"net\"; reboot"}, reapply_eth0}},
        SetIpCase{.what = "name equal to a selector keyword",
                  .connection = "uuid",
                  .ip = "192.168.1.2",
                  .gw = "192.168.1.1",
                  .nmcli = {"nmcli", "connection", "modify", "id", "uuid", "ipv4.addresses", "192.168.1.2/24",
                            "ipv4.gateway", "192.168.1.1", "ipv4.method", "manual"},
                  .after = {{"nmcli", "connection", "show", "id", "uuid"}, reapply_eth0},
                  .out = "nmcli con mod 'uuid' ipv4.addresses 192.168.1.2/24 ipv4.gateway 192.168.1.1 "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "inactive connection: the profile changes, no device is touched",
                  .connection = wired,
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = auto_wired,
                  .shown = inactive,
                  .after = {show_wired}},
        SetIpCase{.what = "unknown connection: nothing applied, nmcli's message is the reason",
                  .connection = "nope",
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", "nope", "ipv4.method", "auto", "ipv4.addresses", "",
                            "ipv4.gateway", ""},
                  .nmcli_err = "Error: unknown connection 'nope'.\n",
                  .nmcli_status = 10,
                  .after = {},
                  .result = false,
                  .reason = "Error: unknown connection 'nope'.",
                  .err = "[Error] nmcli: run error[exit status: 10]: Error: unknown connection 'nope'.\n\n"},
        SetIpCase{.what = "refused address: the first line with text, trimmed",
                  .connection = wired,
                  .ip = "192.168.10.20",
                  .gw = "192.168.10.1",
                  .nmcli = static_wired,
                  .nmcli_err = "\n  \t\n  Error: failed to modify ipv4.addresses: invalid IP address.\t\nmore\n",
                  .nmcli_status = 2,
                  .after = {},
                  .result = false,
                  .reason = "Error: failed to modify ipv4.addresses: invalid IP address.",
                  .out = static_wired_line,
                  .err = "[Error] nmcli: run error[exit status: 2]: \\n  \\t\\n  Error: failed to modify "
                         "ipv4.addresses: invalid IP address.\\t\\nmore\n\n"},
        SetIpCase{.what = "a silent failure names the program and its status",
                  .connection = wired,
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = auto_wired,
                  .nmcli_status = 4,
                  .after = {},
                  .result = false,
                  .reason = "nmcli: exit status: 4",
                  .err = "[Error] nmcli: run error[exit status: 4]: \n"},
        SetIpCase{.what = "a failed reapply is the reason",
                  .connection = wired,
                  .ip = "0.0.0.0",
                  .gw = "",
                  .nmcli = auto_wired,
                  .reapply_err = "Error: Reapplying connection to device 'eth0' (/org/freedesktop/NetworkManager/"
                                 "Devices/2) failed: Can't reapply any changes to 'connection' setting\n",
                  .reapply_status = 1,
                  .result = false,
                  .reason = "Error: Reapplying connection to device 'eth0' (/org/freedesktop/NetworkManager/"
                            "Devices/2) failed: Can't reapply any changes to 'connection' setting",
                  .err = "[Error] nmcli: run error[exit status: 1]: Error: Reapplying connection to device 'eth0' "
                         "(/org/freedesktop/NetworkManager/Devices/2) failed: Can't reapply any changes to "
                         "'connection' setting\n\n"}),
    [](const auto& row) { return test::case_name(row.param.what); });

TEST(ParseActiveDevice, TakesTheDeviceOfAnActiveConnection) {
    // Blanks after the colon are optional and a carriage return is dropped. "--" is nmcli's mark
    // for no value and gives the same empty text as a missing line. With several devices in a
    // line, or several such lines, the first one counts.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {active_on_eth0, "eth0"},
        {inactive, ""},
        {"GENERAL.DEVICES:                        --\n", ""},
        {"GENERAL.DEVICES:eth1\r\n", "eth1"},
        {"GENERAL.DEVICES:                        eth0, eth1\n", "eth0"},
        {"ipv4.method: manual\nGENERAL.DEVICES:   wlan0\nGENERAL.DEVICES: eth9\n", "wlan0"},
    };
    for (const auto& [output, device] : cases) EXPECT_EQ(parse_active_device(output), device) << output;
}

TEST(ParseObjectPathAnswer, AcceptsOnlyAnObjectPath) {
    // busctl prints the type, here o, and then the quoted value; the final line feed may be
    // missing. Only the root path may end in a slash, empty parts and blanks are refused, and
    // nothing may follow the value. The input that ends right after the opening quote must fail:
    // that one quote must not also count as the closing one.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"o \"/org/freedesktop/NetworkManager/Checkpoint/1\"\n", "/org/freedesktop/NetworkManager/Checkpoint/1"},
        {"o \"/\"", "/"},
        {"s \"/org/x\"\n", std::nullopt},
        {"o \"/org/x/\"\n", std::nullopt},
        {"o \"/org//x\"\n", std::nullopt},
        {"o \"/org/x y\"\n", std::nullopt},
        {"o \"/org/x\" o \"/org/y\"\n", std::nullopt},
        {"o \"org/x\"\n", std::nullopt},
        {"o \"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, path] : cases) EXPECT_EQ(parse_object_path_answer(output), path) << output;
}

TEST(ParseObjectPathListAnswer, TakesEveryPathOrNone) {
    using Paths = std::vector<std::string>;
    // The number before the paths must match how many follow: 2 with one path and 1 with two both
    // give nothing. "ao 0" gives a list that is present but empty. The difference matters, since
    // an empty list means no checkpoint is held, and an unreadable answer must not pass for that.
    const std::vector<std::pair<std::string, std::optional<Paths>>> cases = {
        {"ao 0\n", Paths{}},
        {"ao 1 \"/org/freedesktop/NetworkManager/Checkpoint/1\"\n",
         Paths{"/org/freedesktop/NetworkManager/Checkpoint/1"}},
        {"ao 2 \"/a/b\" \"/a/c\"", Paths{"/a/b", "/a/c"}},
        {"ao 2 \"/a/b\"\n", std::nullopt},
        {"ao 1 \"/a/b\" \"/a/c\"\n", std::nullopt},
        {"ao 1 \"/a b\"\n", std::nullopt},
        {"ao 1 \"/a/b\n", std::nullopt},
        {"ao\n", std::nullopt},
        {"ao x\n", std::nullopt},
        {"as 1 \"/a/b\"\n", std::nullopt},
        {"o \"/a/b\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, paths] : cases) EXPECT_EQ(parse_object_path_list_answer(output), paths) << output;
}

// What busctl printed (NetworkManager 1.42, systemd 252) becomes a clause of
// the service's own: no bus or object names reach the person who asked.
TEST(CheckpointFailureClause, SaysWhyInOwnWords) {
    // The messages carry varying text around the telling words, such as paths and device names,
    // and two different messages lead to the same clause for a checkpoint that is gone. The last
    // row is the fallback for unknown text, which points to the log instead of repeating the
    // message. Clauses have no full stop, as they are placed after "because" in the refusals
    // tested further down.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Call failed: device 'eth0' is already included in checkpoint /org/freedesktop/NetworkManager/Checkpoint/7",
         "the device is already held by another NetworkManager checkpoint (a change made elsewhere that waits to be "
         "kept or rolled back)"},
        {"Call failed: checkpoint /org/freedesktop/NetworkManager/Checkpoint/3 does not exist",
         "NetworkManager no longer holds the checkpoint"},
        {"Failed to get property Devices on interface org.freedesktop.NetworkManager.Checkpoint: Unknown object "
         "'/org/freedesktop/NetworkManager/Checkpoint/3'.",
         "NetworkManager no longer holds the checkpoint"},
        {"Call failed: No device found for the requested iface.", "NetworkManager does not know the device"},
        {"Failed to connect to bus: No such file or directory", "the system bus cannot be reached"},
        {"Call failed: The name org.freedesktop.NetworkManager was not provided by any .service files",
         "NetworkManager is not running"},
        {"Call failed: Connection timed out", "NetworkManager did not answer in time"},
        {"Call failed: Access denied", "NetworkManager did not allow this service to do it"},
        {"busctl could not be run", "busctl, which asks NetworkManager, could not be run"},
        {"Call failed: Something new", "NetworkManager refused it (its reason is in the service's log)"},
    };
    for (const auto& [raw, clause] : cases) {
        EXPECT_EQ(checkpoint_failure_clause(raw), clause) << raw;
        // Keeps the table itself honest: a row that expected a bus name to come through would fail
        // here.
        EXPECT_EQ(clause.find("org.freedesktop"), std::string::npos);
    }
}

// The guarded change: checkpoint first, and whatever fails after it leaves
// nothing changed (the checkpoint destroyed or rolled back at once).
struct GuardedCase {
    const char* what;
    std::string shown = active_on_eth0;
    // Any status but 0 makes the checkpoint fail to be created, and then neither the profile nor
    // the device may be touched.
    int create_status = 0;
    std::string create_err = "";
    int modify_status = 0;
    int reapply_status = 0;
    // Has no default: each row spells out the full sequence, since the order of calls is what
    // these tests are about.
    Calls calls;
    std::string reason = "";  // empty: the change was made
};

// Names the row in GoogleTest's messages.
std::ostream& operator<<(std::ostream& os, const GuardedCase& c) { return os << c.what; }

class SetIpAddressWithRollback : public ::testing::TestWithParam<GuardedCase> {};

// Used both as the bus name and as the interface in the calls below, and as the start of the
// Checkpoint interface's name.
const std::string nm = "org.freedesktop.NetworkManager";
const std::string nm_path = "/org/freedesktop/NetworkManager";
// busctl takes service, object, interface and method, then the types of the arguments and the
// arguments. The answer is the device's object path, which CheckpointCreate needs in place of the
// name eth0.
const Argv get_device = {"busctl", "--system", "call", nm, nm_path, nm, "GetDeviceByIpIface", "s", "eth0"};
// The types aouu are a list of object paths and two unsigned numbers. The 1 is the length of the
// list, followed by its one device; 120 is the rollback time in seconds, as passed to
// make_guarded_change, and 0 means no flags.
const Argv create = {
    "busctl", "--system", "call", nm, nm_path, nm, "CheckpointCreate", "aouu", "1", nm_path + "/Devices/2", "120", "0"};
// The path the fake CheckpointCreate answers with. It also stands for the service's own checkpoint
// in the later table, where Checkpoint/3 is someone else's.
const std::string checkpoint = nm_path + "/Checkpoint/7";
// Destroying gives up the checkpoint and keeps the present state; rolling back, below, restores
// the state it recorded.
const Argv destroy = {"busctl", "--system", "call", nm, nm_path, nm, "CheckpointDestroy", "o", checkpoint};
const Argv roll_back = {"busctl", "--system", "call", nm, nm_path, nm, "CheckpointRollback", "o", checkpoint};
// Gives the addresses in use, which become the before part of a guarded change.
const Argv show_eth0 = {"nmcli", "device", "show", "eth0"};

TEST_P(SetIpAddressWithRollback, MakesTheChangeUnderACheckpointOrLeavesNothingChanged) {
    const GuardedCase& c = GetParam();
    test::FakeHost host({"nmcli", "busctl"});
    host.answer(show_wired, c.shown);
    host.answer(show_eth0,
                "GENERAL.STATE:                          100 (connected)\n"
                "IP4.ADDRESS[1]:                         192.168.1.10/24\n"
                "IP4.GATEWAY:                            192.168.1.1\n");
    // Must name the same device path as the create list; otherwise the checkpoint call would not
    // match its answer.
    host.answer(get_device, "o \"" + nm_path + "/Devices/2\"\n");
    // A path is printed even in the rows where creation fails, so only the exit status shows that
    // no checkpoint exists.
    host.answer(create, "o \"" + checkpoint + "\"\n", c.create_err, c.create_status);
    host.answer(auto_wired, "", c.modify_status ? "Error: failed\n" : "", c.modify_status);
    host.answer(reapply_eth0, "", c.reapply_status ? "Error: no reapply\n" : "", c.reapply_status);
    host.answer(destroy, "");
    // A rollback answers with a map from device path to result: here one entry, with result 0.
    host.answer(roll_back, "a{su} 1 \"" + nm_path + "/Devices/2\" 0\n");

    test::CapturedFd err(STDERR_FILENO);
    const auto change = make_guarded_change({.connection = wired, .ip = "0.0.0.0"}, 120);
    // provisional() hands apply_change the device and the checkpoint, which it needs to roll back
    // if the reapply fails.
    const Result<> applied = change ? apply_change(change->provisional()) : Result<>(change.error());
    err.restore();

    EXPECT_EQ(host.calls(), c.calls);
    EXPECT_EQ(applied ? "" : applied.error().reason, c.reason);
    ASSERT_EQ(applied.has_value(), c.reason.empty());
    // Holds also in the row where only the reapply failed, because the change object was made
    // before that step.
    if (change) {
        EXPECT_EQ(change->checkpoint, checkpoint);
        EXPECT_EQ(change->before.device, "eth0");
        // Comes from the ipv4.method line of the profile, which says manual; the address and
        // gateway come from the device listing.
        EXPECT_FALSE(change->before.is_auto);
        EXPECT_EQ(change->before.ip, "192.168.1.10");
        EXPECT_EQ(change->before.gw, "192.168.1.1");
    }
}

// The profile and the device are read before the checkpoint is created, and the profile is
// modified only after that. A refused modification changed nothing, so destroying the checkpoint
// is enough. After a failed reapply the profile is already changed, so the checkpoint is rolled
// back, which undoes it. An inactive connection is refused after the first read, since there is no
// device a checkpoint could hold.
INSTANTIATE_TEST_SUITE_P(
    Table, SetIpAddressWithRollback,
    ::testing::Values(
        GuardedCase{.what = "made and applied under the checkpoint",
                    .calls = {show_wired, show_eth0, get_device, create, auto_wired, reapply_eth0}},
        GuardedCase{.what = "not active: refused before anything",
                    .shown = inactive,
                    .calls = {show_wired},
                    .reason = "'Wired connection 1' is not active on any device, so a change could not be rolled "
                              "back"},
        GuardedCase{
            .what = "device held by another checkpoint: nothing changed",
            .create_status = 1,
            .create_err = "Call failed: device 'eth0' is already included in checkpoint " + nm_path + "/Checkpoint/3\n",
            .calls = {show_wired, show_eth0, get_device, create},
            .reason = "The change was not made: eth0 could not be guarded, because the device is already held by "
                      "another NetworkManager checkpoint (a change made elsewhere that waits to be kept or rolled "
                      "back)"},
        GuardedCase{.what = "NetworkManager not running: our words, not the bus's",
                    .create_status = 1,
                    .create_err = "Call failed: The name org.freedesktop.NetworkManager was not provided by any "
                                  ".service files\n",
                    .calls = {show_wired, show_eth0, get_device, create},
                    .reason = "The change was not made: eth0 could not be guarded, because NetworkManager is not "
                              "running"},
        GuardedCase{.what = "modification refused: checkpoint destroyed",
                    .modify_status = 2,
                    .calls = {show_wired, show_eth0, get_device, create, auto_wired, destroy},
                    .reason = "Error: failed"},
        GuardedCase{.what = "reapply failed: rolled back at once",
                    .reapply_status = 1,
                    .calls = {show_wired, show_eth0, get_device, create, auto_wired, reapply_eth0, roll_back},
                    .reason = "Error: no reapply"}),
    [](const auto& row) { return test::case_name(row.param.what); });

// Before any change: which checkpoints NetworkManager holds, and only when
// one is not the service's own, which devices it holds.
struct HeldCase {
    const char* what;
    std::string listed = "";  // busctl's answer to Checkpoints
    int list_status = 0;
    std::string list_err = "";
    // Path of the checkpoint the service itself holds; empty if it holds none, so that any listed
    // one is foreign.
    std::string own = "";
    std::string shown = active_on_eth0;
    // By default the foreign checkpoint holds Devices/2, the path the fake gives for eth0, so the
    // two collide.
    std::string devices_of_3 = "ao 1 \"" + nm_path + "/Devices/2\"\n";
    int devices_status = 0;
    std::string devices_err = "";
    Calls calls;
    // A refusal is a successful answer that says why the change must wait; nullopt lets it go
    // ahead. failure below is for the case where no answer could be had.
    std::optional<std::string> refusal = std::nullopt;
    std::string failure = "";  // NetworkManager could not be asked
};

// Names the row in GoogleTest's messages.
std::ostream& operator<<(std::ostream& os, const HeldCase& c) { return os << c.what; }

class OtherRollbackPending : public ::testing::TestWithParam<HeldCase> {};

// With --auto-start=no the question does not start NetworkManager if it is not running, and
// --timeout=5 limits the wait for an answer to five seconds.
const Argv list_held = {"busctl", "--system", "--auto-start=no", "--timeout=5", "get-property", nm,
                        nm_path,  nm,         "Checkpoints"};
// Asks for the Devices property on the foreign checkpoint's object. No row expects this question
// for the service's own checkpoint.
const Argv devices_of_3 = {"busctl",       "--system", "--auto-start=no",         "--timeout=5",
                           "get-property", nm,         nm_path + "/Checkpoint/3", nm + ".Checkpoint",
                           "Devices"};
const std::string held_refusal =
    "The change was not made: eth0 is held by a NetworkManager checkpoint that this service did not make: another "
    "rollback is pending on it, which would undo the change. Keep or roll back that change first, or wait until its "
    "time runs out";

TEST_P(OtherRollbackPending, RefusesADeviceHeldByACheckpointNotItsOwn) {
    const HeldCase& c = GetParam();
    test::FakeHost host({"nmcli", "busctl"});
    host.answer(list_held, c.listed, c.list_err, c.list_status);
    // Needed to learn which device the connection is active on; asked only if a foreign checkpoint
    // is listed.
    host.answer(show_wired, c.shown);
    host.answer(get_device, "o \"" + nm_path + "/Devices/2\"\n");
    host.answer(devices_of_3, c.devices_of_3, c.devices_err, c.devices_status);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    // The second argument is what lets the code tell its own pending change from one made
    // elsewhere.
    const auto held = other_rollback_pending(wired, c.own);
    err.restore();
    const std::string logged = out.text();
    out.restore();

    EXPECT_EQ(host.calls(), c.calls);
    // These rows end here, since a failed result has no value for the checks below to read.
    if (!c.failure.empty()) {
        ASSERT_FALSE(held);
        EXPECT_EQ(held.error().reason, c.failure);
        return;
    }
    ASSERT_TRUE(held) << held.error().reason;
    EXPECT_EQ(*held, c.refusal);
    if (c.refusal) {
        // The object path is kept out of the text for the person who asked; the log line checked
        // next names it, so that the checkpoint can still be found.
        EXPECT_EQ(c.refusal->find("/org/freedesktop"), std::string::npos);
        EXPECT_NE(logged.find("eth0 is held by the NetworkManager checkpoint " + nm_path + "/Checkpoint/3"),
                  std::string::npos)
            << logged;
    }
}

// In the row with two checkpoints the own one is passed over and only Checkpoint/3 is looked up.
// One that holds Devices/5 does not concern eth0. A checkpoint that is gone by the time its
// devices are read no longer blocks the change, and a NetworkManager that is not running holds
// none. A timeout is different: it leaves open whether a rollback is pending, so it comes back as
// an error and not as "none held".
INSTANTIATE_TEST_SUITE_P(
    Table, OtherRollbackPending,
    ::testing::Values(
        HeldCase{.what = "none held: nothing more asked", .listed = "ao 0\n", .calls = {list_held}},
        HeldCase{.what = "only its own: nothing more asked",
                 .listed = "ao 1 \"" + checkpoint + "\"\n",
                 .own = checkpoint,
                 .calls = {list_held}},
        HeldCase{.what = "another on this device: refused",
                 .listed = "ao 2 \"" + checkpoint + "\" \"" + nm_path + "/Checkpoint/3\"\n",
                 .own = checkpoint,
                 .calls = {list_held, show_wired, get_device, devices_of_3},
                 .refusal = held_refusal},
        HeldCase{.what = "another on another device",
                 .listed = "ao 1 \"" + nm_path + "/Checkpoint/3\"\n",
                 .devices_of_3 = "ao 1 \"" + nm_path + "/Devices/5\"\n",
                 .calls = {list_held, show_wired, get_device, devices_of_3}},
        HeldCase{.what = "another, but the connection is not active",
                 .listed = "ao 1 \"" + nm_path + "/Checkpoint/3\"\n",
                 .shown = inactive,
                 .calls = {list_held, show_wired}},
        HeldCase{.what = "another, gone before its devices were read",
                 .listed = "ao 1 \"" + nm_path + "/Checkpoint/3\"\n",
                 .devices_status = 1,
                 .devices_err = "Failed to get property Devices on interface " + nm + ".Checkpoint: Unknown object '" +
                                nm_path + "/Checkpoint/3'.\n",
                 .calls = {list_held, show_wired, get_device, devices_of_3}},
        HeldCase{.what = "NetworkManager not running: it holds none",
                 .list_status = 1,
                 .list_err = "Failed to get property Checkpoints on interface " + nm + ": The name " + nm +
                             " was not provided by any .service files\n",
                 .calls = {list_held}},
        HeldCase{.what = "NetworkManager not answering: not asked, refused",
                 .list_status = 1,
                 .list_err = "Failed to get property Checkpoints on interface " + nm + ": Connection timed out\n",
                 .calls = {list_held},
                 .failure = "The change was not made: NetworkManager could not be asked whether another rollback is "
                            "pending on the connection's device, because NetworkManager did not answer in time"}),
    [](const auto& row) { return test::case_name(row.param.what); });

// The two steps: nothing is reapplied until apply_change runs, and a guarded
// change whose reapply then fails is rolled back.
TEST(ApplyChange, AppliesOnlyWhenCalledAndRollsBackAGuardedFailure) {
    // Four runs, with and without a checkpoint, each with a reapply that works and one that fails.
    // A new FakeHost for each run starts with an empty list of calls.
    for (const bool guarded : {false, true}) {
        for (const int reapply_status : {0, 1}) {
            SCOPED_TRACE(std::string(guarded ? "guarded" : "plain") + ", reapply status " +
                         std::to_string(reapply_status));
            test::FakeHost host({"nmcli", "busctl"});
            host.answer(show_wired, active_on_eth0);
            // An empty listing: a guarded change must also be made when the device shows no
            // address or gateway.
            host.answer(show_eth0, "");
            host.answer(get_device, "o \"" + nm_path + "/Devices/2\"\n");
            host.answer(create, "o \"" + checkpoint + "\"\n");
            host.answer(auto_wired, "");
            host.answer(reapply_eth0, "", reapply_status ? "Error: no reapply\n" : "", reapply_status);
            host.answer(roll_back, "");
            test::CapturedFd err(STDERR_FILENO);
            // Both ways of making a change end in this type, so the checks and apply_change below
            // are the same for both.
            std::optional<ProvisionalChange> made;
            if (guarded) {
                if (auto change = make_guarded_change({.connection = wired, .ip = "0.0.0.0"}, 120))
                    made = change->provisional();
            } else if (auto change = make_change({.connection = wired, .ip = "0.0.0.0"})) {
                made = *change;
            }
            ASSERT_TRUE(made);
            EXPECT_EQ(made->device, "eth0");
            // An empty checkpoint marks a plain change, for which apply_change has nothing to roll
            // back.
            EXPECT_EQ(made->checkpoint, guarded ? checkpoint : "");
            // The guarded change reads the profile first, because it needs the device for the
            // checkpoint. The plain one modifies first and only then looks whether the profile is
            // active.
            Calls expected =
                guarded ? Calls{show_wired, show_eth0, get_device, create, auto_wired} : Calls{auto_wired, show_wired};
            // Compared before apply_change runs, which proves that making the change left the
            // device alone.
            EXPECT_EQ(host.calls(), expected);
            EXPECT_EQ(apply_change(*made).has_value(), reapply_status == 0);
            err.restore();
            // The host keeps counting across both steps, so the expected list is extended and not
            // started anew.
            expected.push_back(reapply_eth0);
            // After a failed reapply of a plain change no further call follows, so the modified
            // profile stays as it is.
            if (guarded && reapply_status != 0) expected.push_back(roll_back);
            EXPECT_EQ(host.calls(), expected);
        }
    }
}

}  // namespace
}  // namespace kvm
