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
    int nmcli_status;
    int systemctl_status;
    std::string out;  // standard output
    std::string err;  // standard error
};

std::ostream& operator<<(std::ostream& os, const SetIpCase& c) { return os << c.what; }

class SetIpAddress : public ::testing::TestWithParam<SetIpCase> {};

TEST_P(SetIpAddress, RunsNmcliThenRestart) {
    const SetIpCase& c = GetParam();
    test::FakeHost host({"nmcli", "systemctl"});
    host.answer(c.nmcli, "", c.nmcli_status ? "Error: failed to modify connection.\n" : "", c.nmcli_status);
    const Argv restart = {"systemctl", "restart", "NetworkManager.service"};
    host.answer(restart, "", c.systemctl_status ? "Failed to restart NetworkManager.service.\n" : "",
                c.systemctl_status);

    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    const bool result = set_ip_address(c.connection, c.ip, c.gw);
    const std::string out_text = out.text();
    const std::string err_text = err.text();
    err.restore();
    out.restore();

    EXPECT_TRUE(result);
    EXPECT_EQ(host.calls(), (Calls{c.nmcli, restart}));
    EXPECT_EQ(out_text, c.out);
    EXPECT_EQ(err_text, c.err);
}

const std::string wired = "Wired connection 1";

INSTANTIATE_TEST_SUITE_P(
    Table, SetIpAddress,
    ::testing::Values(
        SetIpCase{"0.0.0.0 switches to automatic addressing silently", wired, "0.0.0.0", "192.168.10.1",
                  {"nmcli", "connection", "modify", "id", wired, "ipv4.method", "auto"}, 0, 0, "", ""},
        SetIpCase{"static address and gateway", wired, "192.168.10.20", "192.168.10.1",
                  {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "192.168.10.20/24",
                   "ipv4.gateway", "192.168.10.1", "ipv4.method", "manual"},
                  0, 0,
                  "nmcli con mod 'Wired connection 1' ipv4.addresses 192.168.10.20/24 ipv4.gateway 192.168.10.1 "
                  "ipv4.method manual\n",
                  ""},
        SetIpCase{"empty gateway is an empty argument", wired, "10.0.0.5", "",
                  {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "10.0.0.5/24", "ipv4.gateway", "",
                   "ipv4.method", "manual"},
                  0, 0, "nmcli con mod 'Wired connection 1' ipv4.addresses 10.0.0.5/24 ipv4.gateway  ipv4.method manual\n",
                  ""},
        SetIpCase{"only exactly 0.0.0.0 means automatic", wired, "00.0.0.0", "",
                  {"nmcli", "connection", "modify", "id", wired, "ipv4.addresses", "00.0.0.0/24", "ipv4.gateway", "",
                   "ipv4.method", "manual"},
                  0, 0, "nmcli con mod 'Wired connection 1' ipv4.addresses 00.0.0.0/24 ipv4.gateway  ipv4.method manual\n",
                  ""},
        SetIpCase{"name with leading dash, blanks and quotes stays one argument after id",
                  "-x 'my' \"net\"; reboot", "0.0.0.0", "",
                  {"nmcli", "connection", "modify", "id", "-x 'my' \"net\"; reboot", "ipv4.method", "auto"}, 0, 0, "",
                  ""},
        SetIpCase{"name equal to a selector keyword", "uuid", "192.168.1.2", "192.168.1.1",
                  {"nmcli", "connection", "modify", "id", "uuid", "ipv4.addresses", "192.168.1.2/24", "ipv4.gateway",
                   "192.168.1.1", "ipv4.method", "manual"},
                  0, 0, "nmcli con mod 'uuid' ipv4.addresses 192.168.1.2/24 ipv4.gateway 192.168.1.1 ipv4.method manual\n",
                  ""},
        SetIpCase{"nmcli failing still restarts and returns true", "nope", "1.2.3.4", "1.2.3.1",
                  {"nmcli", "connection", "modify", "id", "nope", "ipv4.addresses", "1.2.3.4/24", "ipv4.gateway",
                   "1.2.3.1", "ipv4.method", "manual"},
                  10, 0, "nmcli con mod 'nope' ipv4.addresses 1.2.3.4/24 ipv4.gateway 1.2.3.1 ipv4.method manual\n",
                  "[Error] nmcli: run error[exit status: 10]: Error: failed to modify connection.\n\n"},
        SetIpCase{"restart failing still returns true", wired, "0.0.0.0", "",
                  {"nmcli", "connection", "modify", "id", wired, "ipv4.method", "auto"}, 0, 1, "",
                  "[Error] systemctl: run error[exit status: 1]: Failed to restart NetworkManager.service.\n\n"}),
    [](const auto& row) { return test::case_name(row.param.what); });

}  // namespace
}  // namespace kvm
