/*
 * Pins down which Host values the server answers to, and how that set of names is built. One test
 * runs a table of authorities through accepts() on a single object; the other builds a fresh
 * object per row and compares its names() list. Both rest on the same rules: names are compared in
 * lower case, one trailing dot is dropped, and IP literals pass without being listed.
 */
#include "http/accepted_hosts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

using ::testing::ElementsAre;

struct HostCase {
    const char* authority;
    bool accepted;
};

TEST(AcceptedHosts, AcceptsIpLiteralsAndTheMachinesNamesOnly) {
    // The host name "plc" alone yields both "plc" and "plc.local". The extra list mixes a comma,
    // spaces and a tab as separators, and "Panel-7" is matched below as "panel-7".
    const AcceptedHosts hosts("plc", "scada.plant.example, Panel-7  hmi.\tbackup", "refused\n");
    const std::vector<HostCase> cases = {
        // IP literals, with and without port
        {"192.168.1.10", true},
        {"192.168.1.10:8100", true},
        {"127.0.0.1:8100", true},
        {"0.0.0.0", true},
        {"[::1]", true},
        {"[::1]:8100", true},
        {"[fe80::1234:56ff:fe78:9abc]:8100", true},
        {"[::ffff:192.168.1.10]:8100", true},
        {"192.168.1.10:", true},  // an empty port is allowed by the Host grammar
        // names of the machine, any case, one trailing dot
        {"localhost", true},
        {"localhost:8100", true},
        {"LocalHost.:8100", true},
        {"plc:8100", true},
        {"PLC.local:8100", true},
        {"plc.local.", true},
        // extra names
        {"scada.plant.example:8100", true},
        {"panel-7", true},
        {"hmi:8100", true},
        {"backup", true},
        // anything else
        {"evil.example:8100", false},
        {"evil.test", false},
        {"plc.evil.example", false},
        {"plc.local.evil.example:8100", false},
        {"localhost.evil.example", false},
        {"evil.localhost", false},
        {"127.0.0.1.evil.example", false},
        {"", false},
        {":8100", false},
        {".", false},
        {"plc..", false},
        {"plc:http", false},
        {"plc:8100:8100", false},
        {"plc:81 00", false},
        {"[::1", false},
        {"[::1]8100", false},
        {"[evil.example]:8100", false},
        {"[::1%25eth0]:8100", false},
        {"::1", false},    // IPv6 only in brackets
        {"127.1", false},  // not dotted decimal: a name to a browser's resolver
        {"0x7f.0.0.1", false},
        {"256.0.0.1", false},
        {"127.0.0.1.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hosts.accepts(c.authority), c.accepted) << '"' << c.authority << '"';
    // The length is given because a plain literal would end at the NUL and test just "plc", which
    // is accepted. The 8 bytes are 3 + 1 + 4, so the NUL and the text after it reach accepts().
    EXPECT_FALSE(hosts.accepts(std::string_view("plc\0evil", 8)));
}

TEST(AcceptedHosts, NamesComeFromTheHostNameAndTheExtraList) {
    struct Case {
        const char* what;
        const char* host_name;
        const char* extra;
        std::vector<std::string> names;
    };
    // The vectors are compared whole, so order counts: localhost, the host name, its first label
    // if it is qualified, that label with ".local", then the extras. In the last row empty entries
    // vanish, "hmi" repeats "HMI", and "PLC" repeats the host name, leaving two extras.
    const std::vector<Case> cases = {
        {"short host name", "plc", "", {"localhost", "plc", "plc.local"}},
        {"host name in upper case", "PLC-7", "", {"localhost", "plc-7", "plc-7.local"}},
        {"fully qualified host name", "plc.corp.example", "", {"localhost", "plc.corp.example", "plc", "plc.local"}},
        {"no host name", "", "", {"localhost"}},
        {"host name localhost", "localhost", "", {"localhost", "localhost.local"}},
        {"extra names, commas and blanks, duplicates once",
         "plc",
         " , HMI,hmi ,, Scada.Example.  PLC ",
         {"localhost", "plc", "plc.local", "hmi", "scada.example"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AcceptedHosts(c.host_name, c.extra, "refused\n").names(), c.names) << c.what;
    }
}

}  // namespace
}  // namespace kvm
