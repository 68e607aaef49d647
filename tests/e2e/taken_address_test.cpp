// An address another device on the link already answers to: POST /setip
// asks the probe unit first (the fake systemctl answers from the state's
// held-by-others), and a taken address, or one that could not be checked,
// is refused before anything is changed.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "e2e_harness.h"

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Calls = std::vector<std::vector<std::string>>;
namespace json = boost::json;

const Headers json_type = {{"Content-Type", "application/json"}};
const std::vector<std::string> probe_call = {"systemctl", "start",
                                             "keltran-vexa-manager-probe@eth0-192.168.1.77.service"};

// True when some logged call has `word` as one complete argument, the program name included.
// Position does not matter, but a part of an argument is no match: "systemctl" finds a probe
// start, "probe" would not.
bool ran(const Calls& calls, std::string_view word) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const auto& call) { return std::find(call.begin(), call.end(), word) != call.end(); });
}

// Looks only at the top level of the state's "run" folder, which has to exist: directory_iterator
// throws otherwise.
bool probe_files_left() {
    for (const auto& entry : std::filesystem::directory_iterator(sim::state_dir() / "run"))
        if (entry.path().filename().string().starts_with("probe-")) return true;
    return false;
}

TEST(TakenAddress, IsRefusedBeforeAnythingChangesAndAFreeOneIsSet) {
    struct Case {
        const char* what;
        std::string held_by_others;   // the state's file; empty: none
        std::string probe_error;      // the probe's own failure; empty: none
        std::string systemctl_error;  // systemctl's failure; empty: none
        // The complete reply body. "OK" also selects the checks for a change that was made; any
        // other text is expected again in the log line.
        std::string answer;
        bool failure;  // logged at err priority
    };
    const std::vector<Case> cases = {
        {"taken, the answering device known", "eth0 192.168.1.77 52:54:00:aa:bb:cc\n", "", "",
         "The change was not made: 192.168.1.77 is already used by another device on eth0's link "
         "(52:54:00:aa:bb:cc)",
         false},
        {"taken on another link only: free here", "eth1 192.168.1.77 52:54:00:aa:bb:cc\n", "", "", "OK", false},
        {"the probe could not ask the link", "", "eth0 has no link", "",
         "The change was not made: whether another device on eth0's link already uses 192.168.1.77 could not be "
         "checked, because eth0 has no link",
         true},
        {"the probe unit could not be started", "", "",
         "Failed to start keltran-vexa-manager-probe@eth0-192.168.1.77.service: Access denied",
         "The change was not made: whether another device on eth0's link already uses 192.168.1.77 could not be "
         "checked, because Failed to start keltran-vexa-manager-probe@eth0-192.168.1.77.service: Access denied",
         true},
        {"free", "", "", "", "OK", false},
    };
    for (const char* rollback : {"", ",\"rollback\":60"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (*rollback ? ", guarded" : ", plain"));
            // State files are written only for the fields a case fills, so a file left by the case
            // before would decide this one. They must be in place before the request, and a
            // service per case keeps its output apart for the log checks.
            sim::reset();
            if (!c.held_by_others.empty()) sim::write_file("held-by-others", c.held_by_others);
            if (!c.probe_error.empty()) sim::write_file("probe-error", c.probe_error + "\n");
            if (!c.systemctl_error.empty()) sim::write_file("systemctl-error", c.systemctl_error + "\n");
            Service service;
            const auto reply = http("POST", "/setip",
                                    R"({"connection":"Wired connection 1","ip":"192.168.1.77","gw":"192.168.1.1")" +
                                        std::string(rollback) + "}",
                                    json_type);
            // A refusal is also answered 200; only the body tells it from success.
            EXPECT_EQ(reply.status, 200u);
            EXPECT_EQ(reply.body, c.answer);
            const auto calls = sim::calls();
            const auto probe_at = std::find(calls.begin(), calls.end(), probe_call);
            ASSERT_NE(probe_at, calls.end()) << "the probe unit was not started";
            // Reading calls may come ahead of the probe; only the three words below, which belong
            // to a change, may not. The assertion above has to come first: with no probe found,
            // this range would cover the whole log.
            const Calls before_probe(calls.begin(), probe_at);
            for (const char* change : {"modify", "CheckpointCreate", "reapply"}) {
                EXPECT_FALSE(ran(before_probe, change)) << change << " came before the probe";
            }
            // Checked before the outcomes part, so it holds for refused and accepted addresses
            // alike.
            EXPECT_FALSE(probe_files_left()) << "the verdict file was left in the runtime folder";
            const auto eth0 = json::parse(script_string(http("GET", "/").body, "nets_str")).at("eth0");
            if (c.answer == "OK") {
                EXPECT_TRUE(ran(calls, "modify"));
                EXPECT_EQ(eth0.at("ip"), "192.168.1.77");
                continue;
            }
            EXPECT_FALSE(ran(calls, "modify")) << "a refused change modified the profile";
            EXPECT_FALSE(ran(calls, "CheckpointCreate")) << "a refused change made a checkpoint";
            EXPECT_FALSE(ran(calls, "reapply"));
            EXPECT_EQ(eth0.at("ip"), "192.168.1.10");
            // Matters most in the guarded round, where an accepted change would wait for
            // confirmation.
            EXPECT_EQ(http("GET", "/setip/pending").body, "{}") << "a refused change is pending";
            const std::string line = "do set ip refused: " + c.answer + "\n";
            // A taken address is an ordinary answer and goes to standard output without "[Error]";
            // a check that could not be carried out goes to standard error with it.
            if (c.failure) {
                EXPECT_THAT(service.err(), HasSubstr("[Error] " + line));
            } else {
                EXPECT_THAT(service.out(), HasSubstr(line));
                EXPECT_THAT(service.err(), Not(HasSubstr(line)));
            }
        }
    }
}

TEST(TakenAddress, NothingIsProbedWhereNothingCouldAnswer) {
    Service service;
    struct Case {
        const char* what;
        std::string body;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"automatic", R"({"connection":"Wired connection 2","ip":"0.0.0.0","gw":""})", "OK"},
        {"a connection active on no device", R"({"connection":"Plant WLAN","ip":"10.0.0.2","gw":"10.0.0.1"})", "OK"},
        {"an address nmcli refuses", R"({"connection":"Wired connection 1","ip":"192.168.001.010","gw":""})",
         "Error: failed to modify ipv4.addresses: invalid IP address: Invalid IPv4 address '192.168.001.010'."},
        {"a connection nmcli does not know", R"({"connection":"nope","ip":"10.1.2.3","gw":"10.1.2.1"})",
         "Error: unknown connection 'nope'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One service takes all the cases, so calls logged at its start or by an earlier case must
        // not count here.
        sim::clear_calls();
        EXPECT_EQ(http("POST", "/setip", c.body, json_type).body, c.answer);
        EXPECT_FALSE(ran(sim::calls(), "systemctl")) << "probed";
    }
    // A connection nmcli does not know is logged once, by the change.
    const std::string unknown = "[Error] nmcli: run error[exit status: 10]: Error: unknown connection 'nope'.";
    // Holds the errors of all four requests, as the service was not restarted between them.
    const auto err = service.err();
    // First and last match at the same offset rule out a second copy, such as one from looking up
    // the connection's device before the change.
    EXPECT_EQ(err.find(unknown), err.rfind(unknown));
}

}  // namespace
}  // namespace kvm::e2e
