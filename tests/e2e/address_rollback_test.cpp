// The guarded address change of the shipped binary on the simulated
// controller: POST /setip with "rollback", GET /setip/pending, POST
// /setip/keep, and the fake busctl's checkpoints rolling back on time.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "e2e_harness.h"

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Calls = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;
namespace json = boost::json;

const Headers json_type = {{"Content-Type", "application/json"}};

std::string change_body(std::string_view ip, std::string_view gw, std::string_view rollback) {
    return R"({"connection":"Wired connection 1","ip":")" + std::string(ip) + R"(","gw":")" + std::string(gw) +
           R"(","rollback":)" + std::string(rollback) + "}";
}

json::object eth0_on_page() {
    const auto nets = json::parse(script_string(http("GET", "/").body, "nets_str")).as_object();
    return nets.at("eth0").as_object();
}

json::object pending() {
    const auto reply = http("GET", "/setip/pending");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return json::parse(reply.body).as_object();
}

TEST(AddressRollback, PendingChangeIsShownRefusesASecondAndIsKept) {
    Service service;
    EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
    const auto reply = http("POST", "/setip", change_body("192.168.1.77", "192.168.1.254", "120"), json_type);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    const std::string nm = "org.freedesktop.NetworkManager";
    const std::string nm_path = "/org/freedesktop/NetworkManager";
    const auto calls = sim::calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[2], (std::vector<std::string>{"busctl", "--system", "call", nm, nm_path, nm, "GetDeviceByIpIface",
                                                  "s", "eth0"}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"busctl", "--system", "call", nm, nm_path, nm, "CheckpointCreate",
                                                  "aouu", "1", nm_path + "/Devices/4", "120", "0"}));
    EXPECT_EQ(calls[5], (std::vector<std::string>{"nmcli", "device", "reapply", "eth0"}));

    // The time left counts down from the 120 s asked for; under an emulator
    // the page's programs take longer, and with them the steps below.
    const auto least_left = 120 - std::chrono::duration_cast<std::chrono::seconds>(patience(10s)).count();
    auto p = pending();
    const auto seconds_left = p.at("seconds_left").as_int64();
    EXPECT_GE(seconds_left, least_left);
    EXPECT_LE(seconds_left, 120);

    // The device holds the new address at once.
    const auto eth0 = eth0_on_page();
    EXPECT_EQ(eth0.at("ip"), "192.168.1.77");
    EXPECT_EQ(eth0.at("gw"), "192.168.1.254");

    p.erase("seconds_left");
    EXPECT_EQ(json::serialize(p),
              R"({"connection":"Wired connection 1","device":"eth0","old_ip":"192.168.1.10","old_gw":"192.168.1.1",)"
              R"("old_auto":false,"new_ip":"192.168.1.77","new_gw":"192.168.1.254"})");
    EXPECT_EQ(http("HEAD", "/setip/pending").status, 200u);

    // A second guarded change while this one waits: refused, nothing run.
    sim::clear_calls();
    const auto second = http("POST", "/setip", change_body("192.168.1.78", "192.168.1.1", "60"), json_type);
    EXPECT_EQ(second.status, 200u);
    EXPECT_THAT(second.body, MatchesRegex("The change of 'Wired connection 1' is still pending \\([0-9]+ s "
                                          "left\\): keep it or let it roll back first"));
    const auto shown_left = std::stoi(second.body.substr(second.body.find('(') + 1));
    EXPECT_GE(shown_left, least_left);
    EXPECT_LE(shown_left, seconds_left);
    EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(sim::calls().empty());
    // So is a plain change of the same connection, which the rollback would
    // undo; another connection may still be changed.
    const auto plain = http("POST", "/setip",
                            R"({"connection":"Wired connection 1","ip":"192.168.1.79","gw":"192.168.1.1"})", json_type);
    EXPECT_THAT(plain.body, MatchesRegex("The change of 'Wired connection 1' is still pending .*"));
    EXPECT_TRUE(sim::calls().empty());
    const auto other =
        http("POST", "/setip", R"({"connection":"Ghost profile","ip":"10.0.0.5","gw":"10.0.0.1"})", json_type);
    EXPECT_EQ(other.body, "Error: unknown connection 'Ghost profile'.");
    sim::clear_calls();

    const auto keep = http("POST", "/setip/keep");
    EXPECT_EQ(keep.status, 200u);
    EXPECT_EQ(keep.body, "OK");
    EXPECT_EQ(
        sim::calls(),
        (Calls{{"busctl", "--system", "call", nm, nm_path, nm, "CheckpointDestroy", "o", nm_path + "/Checkpoint/1"}}));
    EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
    EXPECT_EQ(http("POST", "/setip/keep").body, "No address change is pending");
    EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.77");
    EXPECT_THAT(service.out(), HasSubstr("do keep ip: Wired connection 1\n"));
}

TEST(AddressRollback, WithoutKeepTheOldAddressComesBack) {
    Service service;
    ASSERT_EQ(http("POST", "/setip", change_body("0.0.0.0", "", "10"), json_type).body, "OK");
    // Its 10 s began before the answer.
    const auto answered = std::chrono::steady_clock::now();
    // Asked first: it is answered from memory, the page runs programs.
    EXPECT_EQ(pending().at("old_auto"), false);
    auto eth0 = eth0_on_page();
    EXPECT_EQ(eth0.at("auto"), true);
    EXPECT_EQ(eth0.at("ip"), "192.168.1.57");  // the lease alone
    std::this_thread::sleep_until(answered + 10s);
    std::string left = http("GET", "/setip/pending").body;
    for (const auto until = answered + 10s + patience(2s); left != "{}" && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        left = http("GET", "/setip/pending").body;
    }
    EXPECT_EQ(left, "{}");
    eth0 = eth0_on_page();
    EXPECT_EQ(eth0.at("auto"), false);
    EXPECT_EQ(eth0.at("ip"), "192.168.1.10");
    EXPECT_THAT(sim::read_file("connections/1"), HasSubstr("addresses=192.168.1.10/24\n"));
    EXPECT_EQ(http("POST", "/setip/keep").body, "No address change is pending");
    // And the slot is free again.
    EXPECT_EQ(http("POST", "/setip", change_body("192.168.1.79", "192.168.1.1", "10"), json_type).body, "OK");
}

TEST(AddressRollback, AFailedChangeLeavesNothingPending) {
    Service service;
    const auto reply = http("POST", "/setip", change_body("192.168.001.010", "192.168.1.1", "30"), json_type);
    EXPECT_EQ(reply.body,
              "Error: failed to modify ipv4.addresses: invalid IP address: Invalid IPv4 address "
              "'192.168.001.010'.");
    EXPECT_EQ(sim::calls().back()[6], "CheckpointDestroy");
    EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
    const auto inactive = http(
        "POST", "/setip", R"({"connection":"Plant WLAN","ip":"10.0.0.2","gw":"10.0.0.1","rollback":30})", json_type);
    EXPECT_EQ(inactive.body, "'Plant WLAN' is not active on any device, so a change could not be rolled back");
    EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
}

TEST(AddressRollback, RollbackMustBeWholeSecondsFrom10To600) {
    Service service;
    const std::vector<std::string> refused = {"9",
                                              "601",
                                              "0",
                                              "-30",
                                              "120.5",
                                              "120.0",
                                              "1e2",
                                              "\"120\"",
                                              "true",
                                              "null",
                                              "[120]",
                                              "{}",
                                              "18446744073709551616"};
    for (const auto& value : refused) {
        sim::clear_calls();
        const auto reply = http("POST", "/setip", change_body("192.168.1.77", "192.168.1.1", value), json_type);
        EXPECT_EQ(reply.status, 400u) << value;
        EXPECT_EQ(reply.body, "Invalid rollback: expected a whole number of seconds from 10 to 600") << value;
        EXPECT_TRUE(sim::calls().empty()) << value;
    }
    EXPECT_THAT(service.out(), ::testing::Not(HasSubstr("do set ip:")));
    for (const auto& value : {"10", "600"}) {
        ASSERT_EQ(http("POST", "/setip", change_body("192.168.1.77", "192.168.1.1", value), json_type).body, "OK")
            << value;
        ASSERT_EQ(http("POST", "/setip/keep").body, "OK");
    }
}

TEST(Close, AFailingSystemctlIsTheAnswer) {
    sim::write_file("systemctl-error", "Failed to stop keltran-vexa-manager.service: Access denied\n");
    Service service;
    const auto reply = http("POST", "/close");
    sim::remove_file("systemctl-error");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, "Failed to stop keltran-vexa-manager.service: Access denied");
    // Both are tried; the log lines are those of any failed run.
    EXPECT_EQ(sim::calls(), (Calls{{"systemctl", "disable", "keltran-vexa-manager.service"},
                                   {"systemctl", "stop", "--no-block", "keltran-vexa-manager.service"}}));
    EXPECT_THAT(service.out(), HasSubstr("do close\n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] systemctl: run error[exit status: 5]: Failed to stop "));
}

}  // namespace
}  // namespace kvm::e2e
