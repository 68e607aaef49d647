#include "comm/set_ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

struct SetIpCase {
    const char* what;
    std::string connection;
    std::string ip;
    std::string gw;
    Argv nmcli;  // the one nmcli call expected
    // What nmcli and systemctl write to standard error and their exit status.
    std::string nmcli_err = "";
    int nmcli_status = 0;
    std::string systemctl_err = "";
    int systemctl_status = 0;
    bool restarted = true;  // systemctl restart called after nmcli
    bool result = true;
    std::string reason = "";
    std::string out = "";   // standard output
    std::string err = "";   // standard error
};

std::ostream& operator<<(std::ostream& os, const SetIpCase& c) { return os << c.what; }

class SetIpAddress : public ::testing::TestWithParam<SetIpCase> {};

TEST_P(SetIpAddress, RunsNmcliThenRestartOnlyAfterAChange) {
    const SetIpCase& c = GetParam();
    test::FakeHost host({"nmcli", "systemctl"});
    host.answer(c.nmcli, "", c.nmcli_err, c.nmcli_status);
    const Argv restart = {"systemctl", "restart", "NetworkManager.service"};
    host.answer(restart, "", c.systemctl_err, c.systemctl_status);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    std::string reason;
    const bool result = set_ip_address(c.connection, c.ip, c.gw, reason);
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(host.calls(), (c.restarted ? Calls{c.nmcli, restart} : Calls{c.nmcli}));
    EXPECT_EQ(out_text, c.out);
    EXPECT_EQ(err_text, c.err);
}

const std::string wired = "Wired connection 1";
const Argv static_wired = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "192.168.10.20/24",
                           "ipv4.gateway", "192.168.10.1", "ipv4.method", "manual"};
const std::string static_wired_line =
    "nmcli con mod 'Wired connection 1' ipv4.addresses 192.168.10.20/24 ipv4.gateway 192.168.10.1 "
    "ipv4.method manual\n";
const Argv auto_wired = {"nmcli", "connection", "modify", "id", wired, "ipv4.method", "auto"};

INSTANTIATE_TEST_SUITE_P(
    Table, SetIpAddress,
    ::testing::Values(
        SetIpCase{.what = "0.0.0.0 switches to automatic addressing silently",
                  .connection = wired, .ip = "0.0.0.0", .gw = "192.168.10.1", .nmcli = auto_wired},
        SetIpCase{.what = "static address and gateway", .connection = wired, .ip = "192.168.10.20",
                  .gw = "192.168.10.1", .nmcli = static_wired, .out = static_wired_line},
        SetIpCase{.what = "empty gateway is an empty argument", .connection = wired, .ip = "10.0.0.5", .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "10.0.0.5/24",
                            "ipv4.gateway", "", "ipv4.method", "manual"},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 10.0.0.5/24 ipv4.gateway  "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "only exactly 0.0.0.0 means automatic", .connection = wired, .ip = "00.0.0.0", .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "00.0.0.0/24",
                            "ipv4.gateway", "", "ipv4.method", "manual"},
                  .out = "nmcli con mod 'Wired connection 1' ipv4.addresses 00.0.0.0/24 ipv4.gateway  "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "name with leading dash, blanks and quotes stays one argument after id",
                  .connection = "-x 'my' \"net\"; reboot", .ip = "0.0.0.0", .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", "-x 'my' \"net\"; reboot", "ipv4.method", "auto"}},
        SetIpCase{.what = "name equal to a selector keyword", .connection = "uuid", .ip = "192.168.1.2",
                  .gw = "192.168.1.1",
                  .nmcli = {"nmcli", "connection", "modify", "id", "uuid", "ipv4.addresses", "192.168.1.2/24",
                            "ipv4.gateway", "192.168.1.1", "ipv4.method", "manual"},
                  .out = "nmcli con mod 'uuid' ipv4.addresses 192.168.1.2/24 ipv4.gateway 192.168.1.1 "
                         "ipv4.method manual\n"},
        SetIpCase{.what = "unknown connection: no restart, nmcli's message is the reason",
                  .connection = "nope", .ip = "0.0.0.0", .gw = "",
                  .nmcli = {"nmcli", "connection", "modify", "id", "nope", "ipv4.method", "auto"},
                  .nmcli_err = "Error: unknown connection 'nope'.\n", .nmcli_status = 10, .restarted = false,
                  .result = false, .reason = "Error: unknown connection 'nope'.",
                  .err = "[Error] nmcli: run error[exit status: 10]: Error: unknown connection 'nope'.\n\n"},
        SetIpCase{.what = "refused address: the first line with text, trimmed",
                  .connection = wired, .ip = "192.168.10.20", .gw = "192.168.10.1", .nmcli = static_wired,
                  .nmcli_err = "\n  \t\n  Error: failed to modify ipv4.addresses: invalid IP address.\t\nmore\n",
                  .nmcli_status = 2, .restarted = false, .result = false,
                  .reason = "Error: failed to modify ipv4.addresses: invalid IP address.",
                  .out = static_wired_line,
                  .err = "[Error] nmcli: run error[exit status: 2]: \\n  \\t\\n  Error: failed to modify "
                         "ipv4.addresses: invalid IP address.\\t\\nmore\n\n"},
        SetIpCase{.what = "a silent failure names the program and its status",
                  .connection = wired, .ip = "0.0.0.0", .gw = "", .nmcli = auto_wired, .nmcli_status = 4,
                  .restarted = false, .result = false, .reason = "nmcli: exit status: 4",
                  .err = "[Error] nmcli: run error[exit status: 4]: \n"},
        SetIpCase{.what = "a failed restart is the reason",
                  .connection = wired, .ip = "0.0.0.0", .gw = "", .nmcli = auto_wired,
                  .systemctl_err = "Failed to restart NetworkManager.service: Unit not found.\n",
                  .systemctl_status = 5, .result = false,
                  .reason = "Failed to restart NetworkManager.service: Unit not found.",
                  .err = "[Error] systemctl: run error[exit status: 5]: Failed to restart "
                         "NetworkManager.service: Unit not found.\n\n"}),
    [](const auto& row) { return test::case_name(row.param.what); });

}  // namespace
}  // namespace kvm
