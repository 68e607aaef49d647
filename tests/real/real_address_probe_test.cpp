// A change to an address another device on the link answers to, against the
// real NetworkManager: a peer in "kt-peers" holds the address, and the probe
// the fake systemctl runs (as the probe unit runs it) is the packaged one.
#include "../e2e/e2e_harness.h"
#include "comm/subprocess.h"
#include "real_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kvm::real {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace json = boost::json;

const e2e::Headers json_type = {{"Content-Type", "application/json"}};

std::string body(std::string_view ip, std::string_view gw, int rollback = 0) {
    json::object o{{"connection", "Plant LAN"}, {"ip", ip}, {"gw", gw}};
    if (rollback) o["rollback"] = rollback;
    return json::serialize(o);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string w; in >> w;) all.push_back(w);
    return all;
}

// The IPv4 addresses ("A/P") the kernel holds on eth0.
std::vector<std::string> eth0_addresses() {
    std::vector<std::string> found;
    const auto all = words(run("ip", {"-4", "-o", "address", "show", "dev", "eth0"}));
    for (std::size_t i = 0; i + 1 < all.size(); ++i)
        if (all[i] == "inet") found.push_back(all[i + 1]);
    return found;
}

std::string stored_plant_lan() {
    return run("nmcli", {"-g", "ipv4.method,ipv4.addresses,ipv4.gateway", "connection", "show", "id", "Plant LAN"});
}

std::string checkpoints_held() {
    return run("busctl", {"--system", "get-property", "org.freedesktop.NetworkManager",
                          "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Checkpoints"});
}

bool probed() {
    const auto calls = e2e::sim::calls();
    return std::any_of(calls.begin(), calls.end(), [](const auto& call) {
        return call.size() == 3 && call[0] == "systemctl" && call[2].starts_with("keltran-vexa-manager-probe@");
    });
}

class RealAddressProbe : public RealTest<true> {};

TEST_F(RealAddressProbe, AnAddressAPeerHoldsIsRefusedAndAFreeOneChangesAsBefore) {
    // The peer at the other end of eth0's link takes 192.168.10.66.
    run("ip", {"-n", "kt-peers", "address", "add", "192.168.10.66/24", "dev", "peer0"});
    const auto link = words(run("ip", {"-n", "kt-peers", "-br", "link", "show", "dev", "peer0"}));
    ASSERT_GE(link.size(), 3u);
    const std::string peer_mac = link[2];
    e2e::Service service;
    const std::string before = stored_plant_lan();
    ASSERT_EQ(eth0_addresses(), std::vector<std::string>{"192.168.10.20/24"});

    for (const int rollback : {0, 30}) {
        SCOPED_TRACE(rollback ? "guarded" : "plain");
        e2e::sim::clear_calls();
        const auto started = Clock::now();
        const auto reply = e2e::http("POST", "/setip", body("192.168.10.66", "192.168.10.1", rollback), json_type);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        std::cout << "[ info ] refused (taken), " << (rollback ? "guarded" : "plain") << ": " << took.count()
                  << " ms\n";
        EXPECT_EQ(reply.body,
                  "The change was not made: 192.168.10.66 is already used by another device on eth0's "
                  "link (" +
                      peer_mac + ")");
        EXPECT_TRUE(probed());
        // Nothing changed: kernel, profile, no checkpoint, nothing pending.
        EXPECT_EQ(eth0_addresses(), std::vector<std::string>{"192.168.10.20/24"});
        EXPECT_EQ(stored_plant_lan(), before);
        EXPECT_EQ(checkpoints_held(), "ao 0\n");
        EXPECT_EQ(e2e::http("GET", "/setip/pending").body, "{}");
    }
    EXPECT_THAT(service.out(), HasSubstr("do set ip refused: The change was not made: 192.168.10.66 is already used"));

    // A free address changes as before, guarded and kept.
    e2e::sim::clear_calls();
    auto started = Clock::now();
    auto reply = e2e::http("POST", "/setip", body("192.168.10.77", "192.168.10.1", 30), json_type);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "[ info ] changed (free), guarded: " << took.count() << " ms\n";
    ASSERT_EQ(reply.body, "OK");
    EXPECT_TRUE(probed());
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{"192.168.10.77/24"});
    EXPECT_EQ(e2e::http("POST", "/setip/keep").body, "OK");

    // The device's own address needs no probe: only the gateway changes.
    e2e::sim::clear_calls();
    reply = e2e::http("POST", "/setip", body("192.168.10.77", "192.168.10.254"), json_type);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_FALSE(probed()) << "the device's own address was probed";

    // The peer gives the address up: now it is free.
    run("ip", {"-n", "kt-peers", "address", "del", "192.168.10.66/24", "dev", "peer0"});
    e2e::sim::clear_calls();
    started = Clock::now();
    reply = e2e::http("POST", "/setip", body("192.168.10.66", "192.168.10.1"), json_type);
    took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    std::cout << "[ info ] changed (free), plain: " << took.count() << " ms\n";
    EXPECT_EQ(reply.body, "OK");
    EXPECT_TRUE(probed());
    EXPECT_EQ(eth0_addresses(), std::vector<std::string>{"192.168.10.66/24"});
}

// The probe program alone, as the unit runs it: its verdict line and exit
// status for a taken address, a free one and a device it cannot use, and
// what each costs.
TEST_F(RealAddressProbe, TheProbeProgramTellsTakenFreeAndWhyNot) {
    run("ip", {"-n", "kt-peers", "address", "add", "192.168.10.66/24", "dev", "peer0"});
    const char* program = std::getenv("KT_SIM_PROBE_PROGRAM");
    ASSERT_NE(program, nullptr);
    struct Case {
        const char* target;
        int status;
        std::string line;  // its beginning
    };
    const std::vector<Case> cases = {
        {"eth0/192.168.10.66", 1, "taken "},
        {"eth0/192.168.10.67", 0, "free"},
        {"eth9/192.168.10.66", 2, "error no device eth9"},
        {"eth0/192.168.010.66", 2, "error not a device and an address"},
        // Any name the kernel could take is asked of the kernel, never of a shell.
        {"eth0;reboot/192.168.10.66", 2, "error no device eth0;reboot"},
        {"eth0 x/192.168.10.66", 2, "error not a device and an address"},
    };
    for (const auto& c : cases) {
        const auto started = Clock::now();
        // A cross build's program runs under its emulator.
        auto words = e2e::emulator_prefix();
        words.insert(words.end(), {program, c.target});
        const auto outcome = run_process(words.front(), {words.begin() + 1, words.end()});
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        ASSERT_TRUE(outcome) << c.target;
        EXPECT_EQ(WIFEXITED(outcome->status) ? WEXITSTATUS(outcome->status) : -1, c.status) << c.target;
        EXPECT_TRUE(outcome->out.starts_with(c.line)) << c.target << ": " << outcome->out;
        std::cout << "[ info ] probe " << c.target << ": " << took.count() << " ms\n";
    }
}

}  // namespace
}  // namespace kvm::real
