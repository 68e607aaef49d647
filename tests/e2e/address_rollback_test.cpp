// The guarded address change of the shipped binary on the simulated
// controller: POST /setip with "rollback", GET /setip/pending, POST
// /setip/keep, and the fake busctl's checkpoints rolling back on time.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "comm/subprocess.h"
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

// The calls of the fakes but the watcher's, which asks NetworkManager for its
// checkpoints every 2 s while a change waits.
Calls calls_but_watch() {
    Calls calls;
    for (auto& call : sim::calls())
        if (std::find(call.begin(), call.end(), "get-property") == call.end()) calls.push_back(std::move(call));
    return calls;
}

json::object pending() {
    const auto reply = http("GET", "/setip/pending");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
    return json::parse(reply.body).as_object();
}

/// The pending route once no change is pending any more (the watcher ends a
/// change within a few seconds), or as it stands when that took too long.
json::object pending_once_ended() {
    auto p = pending();
    // A step of the watcher asks busctl and reads the kernel: on a loaded
    // machine several seconds.
    for (const auto until = std::chrono::steady_clock::now() + patience(15s);
         p.contains("connection") && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        p = pending();
    }
    return p;
}

TEST(AddressRollback, PendingChangeIsShownRefusesASecondAndIsKept) {
    Service service;
    EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
    const auto reply = http("POST", "/setip", change_body("192.168.1.77", "192.168.1.254", "120"), json_type);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    const std::string nm = "org.freedesktop.NetworkManager";
    const std::string nm_path = "/org/freedesktop/NetworkManager";
    const auto calls = calls_but_watch();
    ASSERT_EQ(calls.size(), 8u);
    // Whether another device answers to the address comes first.
    EXPECT_EQ(calls[1],
              (std::vector<std::string>{"systemctl", "start", "keltran-vexa-manager-probe@eth0-192.168.1.77.service"}));
    EXPECT_EQ(calls[4], (std::vector<std::string>{"busctl", "--system", "call", nm, nm_path, nm, "GetDeviceByIpIface",
                                                  "s", "eth0"}));
    EXPECT_EQ(calls[5], (std::vector<std::string>{"busctl", "--system", "call", nm, nm_path, nm, "CheckpointCreate",
                                                  "aouu", "1", nm_path + "/Devices/4", "120", "0"}));
    EXPECT_EQ(calls[7], (std::vector<std::string>{"nmcli", "device", "reapply", "eth0"}));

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
    EXPECT_TRUE(calls_but_watch().empty());
    // So is a plain change of the same connection, which the rollback would
    // undo; another connection may still be changed.
    const auto plain = http("POST", "/setip",
                            R"({"connection":"Wired connection 1","ip":"192.168.1.79","gw":"192.168.1.1"})", json_type);
    EXPECT_THAT(plain.body, MatchesRegex("The change of 'Wired connection 1' is still pending .*"));
    EXPECT_TRUE(calls_but_watch().empty());
    const auto other =
        http("POST", "/setip", R"({"connection":"Ghost profile","ip":"10.0.0.5","gw":"10.0.0.1"})", json_type);
    EXPECT_EQ(other.body, "Error: unknown connection 'Ghost profile'.");
    sim::clear_calls();

    const auto keep = http("POST", "/setip/keep");
    EXPECT_EQ(keep.status, 200u);
    EXPECT_EQ(keep.body, "OK");
    EXPECT_EQ(
        calls_but_watch(),
        (Calls{{"busctl", "--system", "call", nm, nm_path, nm, "CheckpointDestroy", "o", nm_path + "/Checkpoint/1"}}));
    // Kept: told for a while, for the pages that did not press Keep.
    p = pending();
    ASSERT_TRUE(p.contains("last")) << p;
    auto last = p.at("last").as_object();
    EXPECT_LE(last.at("seconds_ago").as_int64(), 1 + patience(1s).count() / 1000);
    last.erase("seconds_ago");
    EXPECT_EQ(p.size(), 1u) << p;
    EXPECT_EQ(json::serialize(last),
              R"({"outcome":"kept","connection":"Wired connection 1","device":"eth0","old_ip":"192.168.1.10",)"
              R"("old_gw":"192.168.1.1","old_auto":false,"new_ip":"192.168.1.77","new_gw":"192.168.1.254"})");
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
    auto left = pending();
    for (const auto until = answered + 10s + patience(15s);
         left.contains("connection") && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(100ms);
        left = pending();
    }
    EXPECT_FALSE(left.contains("connection")) << left;
    ASSERT_TRUE(left.contains("last")) << left;
    EXPECT_EQ(left.at("last").at("outcome"), "rolled_back") << left;
    eth0 = eth0_on_page();
    EXPECT_EQ(eth0.at("auto"), false);
    EXPECT_EQ(eth0.at("ip"), "192.168.1.10");
    EXPECT_THAT(sim::read_file("connections/1"), HasSubstr("addresses=192.168.1.10/24\n"));
    // Keep too late is told what became of the change.
    EXPECT_EQ(http("POST", "/setip/keep").body,
              "The change of 'Wired connection 1' was rolled back by NetworkManager: eth0 is at 192.168.1.10 again");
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
    // Each refusal follows its "do set ip:" line with its reason, at err
    // priority: the journal never reads as if the change was made.
    EXPECT_THAT(service.err(), HasSubstr("[Error] do set ip refused: Error: failed to modify ipv4.addresses: invalid "
                                         "IP address: Invalid IPv4 address '192.168.001.010'.\n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] do set ip refused: 'Plant WLAN' is not active on any device, so a "
                                         "change could not be rolled back\n"));
    EXPECT_EQ(http("POST", "/setip/keep").body, "No address change is pending");
    EXPECT_THAT(service.out(), HasSubstr("do keep ip\ndo keep ip refused: No address change is pending\n"));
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

// The service restarted (as systemd restarts it after a crash) while a change
// waits: it still knows the change from its runtime folder, and NetworkManager
// still holds the checkpoint.
TEST(AddressRollback, ARestartedServiceStillKnowsThePendingChange) {
    std::optional<Service> service;
    service.emplace();
    ASSERT_EQ(http("POST", "/setip", change_body("192.168.1.77", "192.168.1.254", "120"), json_type).body, "OK");
    auto before = pending();
    EXPECT_EQ(service->stop(SIGKILL), -SIGKILL);
    service.emplace();

    auto after = pending();
    EXPECT_LE(after.at("seconds_left").as_int64(), before.at("seconds_left").as_int64());
    EXPECT_GE(
        after.at("seconds_left").as_int64(),
        before.at("seconds_left").as_int64() - std::chrono::duration_cast<std::chrono::seconds>(patience(10s)).count());
    before.erase("seconds_left");
    after.erase("seconds_left");
    EXPECT_EQ(after, before);
    EXPECT_THAT(service->out(), HasSubstr("[Debug] pending change of 'Wired connection 1' found in "));

    // What the rollback would undo, and a second guarded change, are refused
    // in the service's own words, before anything runs.
    sim::clear_calls();
    for (const auto& body :
         {std::string(R"({"connection":"Wired connection 1","ip":"192.168.1.79","gw":"192.168.1.1"})"),
          change_body("192.168.1.78", "192.168.1.1", "60")}) {
        const auto refused = http("POST", "/setip", body, json_type);
        EXPECT_THAT(refused.body, MatchesRegex("The change of 'Wired connection 1' is still pending \\([0-9]+ s "
                                               "left\\): keep it or let it roll back first"));
        // Not a failure: a plain line after the request's own.
        EXPECT_THAT(service->out(), HasSubstr("do set ip refused: " + refused.body + "\n"));
        EXPECT_THAT(service->err(), ::testing::Not(HasSubstr(refused.body)));
    }
    EXPECT_TRUE(calls_but_watch().empty());

    EXPECT_EQ(http("POST", "/setip/keep").body, "OK");
    EXPECT_EQ(pending().at("last").at("outcome"), "kept");
    EXPECT_FALSE(std::filesystem::exists(sim::state_dir() / "checkpoints" / "1"));
    // Kept is what a restart finds too.
    service.emplace();
    const auto kept = pending();
    EXPECT_FALSE(kept.contains("connection")) << kept;
    EXPECT_EQ(kept.at("last").at("outcome"), "kept") << kept;
}

// NetworkManager restarted while a change waits has dropped its checkpoint:
// nothing will roll the change back, and the page must not count down to a
// rollback that never comes.
TEST(AddressRollback, ARestartOfNetworkManagerLosesTheSafetyNet) {
    for (const bool keep_at_once : {false, true}) {
        SCOPED_TRACE(keep_at_once ? "Keep pressed right after" : "noticed by the service");
        sim::reset();
        Service service;
        ASSERT_EQ(http("POST", "/setip", change_body("192.168.1.77", "192.168.1.254", "120"), json_type).body, "OK");
        const auto restarted = run_process("systemctl", {"restart", "NetworkManager.service"});
        ASSERT_TRUE(restarted && restarted->succeeded());
        const std::string lost_sentence =
            "The change of 'Wired connection 1' can no longer be rolled back: NetworkManager no longer holds its "
            "checkpoint (it was stopped or restarted, or the checkpoint was removed), so the change stays: eth0 is at "
            "192.168.1.77";
        if (keep_at_once) {
            EXPECT_EQ(http("POST", "/setip/keep").body, lost_sentence);
        }
        auto p = pending_once_ended();
        EXPECT_FALSE(p.contains("connection")) << p;
        ASSERT_TRUE(p.contains("last")) << p;
        EXPECT_EQ(p.at("last").at("outcome"), "lost") << p;
        EXPECT_EQ(p.at("last").at("new_ip"), "192.168.1.77") << p;
        EXPECT_EQ(http("POST", "/setip/keep").body, lost_sentence);
        // The change stays, and the connection may be changed again.
        EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.77");
        EXPECT_EQ(http("POST", "/setip", change_body("192.168.1.78", "192.168.1.254", "60"), json_type).body, "OK");
        EXPECT_EQ(http("POST", "/setip/keep").body, "OK");
    }
}

// A device that a checkpoint made elsewhere holds (or one this service made
// before it lost track of it): its rollback would undo any change, so plain
// changes of that device are refused in the service's words, naming the
// device, and guarded ones when their own checkpoint is refused, before
// anything is changed; the checkpoint's path is in the log only. Another
// device is changed as ever, and once the checkpoint is gone so is this one.
TEST(AddressRollback, ADeviceHeldElsewhereIsRefusedBeforeAnyChange) {
    Service service;
    const std::string nm = "org.freedesktop.NetworkManager";
    const std::string nm_path = "/org/freedesktop/NetworkManager";
    const auto other = run_process(
        "busctl", {"call", nm, nm_path, nm, "CheckpointCreate", "aouu", "1", nm_path + "/Devices/4", "600", "0"});
    ASSERT_TRUE(other && other->succeeded());
    ASSERT_EQ(other->out, "o \"" + nm_path + "/Checkpoint/1\"\n");
    const std::string refusal =
        "The change was not made: eth0 is held by a NetworkManager checkpoint that this service did not make: "
        "another rollback is pending on it, which would undo the change. Keep or roll back that change first, or "
        "wait until its time runs out";
    const auto body = [](std::string_view ip, std::string_view rollback) {
        const std::string plain =
            R"({"connection":"Wired connection 1","ip":")" + std::string(ip) + R"(","gw":"192.168.1.254")";
        return rollback.empty() ? plain + "}" : plain + R"(,"rollback":)" + std::string(rollback) + "}";
    };
    // Guarded, NetworkManager itself refuses a second checkpoint of the device.
    const std::string not_guarded =
        "The change was not made: eth0 could not be guarded, because the device is already held by another "
        "NetworkManager checkpoint (a change made elsewhere that waits to be kept or rolled back)";
    for (const char* rollback : {"", "120"}) {
        sim::clear_calls();
        const auto reply = http("POST", "/setip", body("192.168.1.77", rollback), json_type);
        EXPECT_EQ(reply.body, *rollback ? not_guarded : refusal) << "rollback " << rollback;
        for (const auto& call : sim::calls()) {
            EXPECT_FALSE(call.size() > 2 && call[0] == "nmcli" && call[2] == "modify") << "changed anyway";
        }
        EXPECT_EQ(http("GET", "/setip/pending").body, "{}");
        EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.10");
    }
    EXPECT_THAT(service.out(), HasSubstr("eth0 is held by the NetworkManager checkpoint " + nm_path +
                                         "/Checkpoint/1, which this service did not make\n"));
    EXPECT_THAT(service.out(), HasSubstr("do set ip refused: " + refusal + "\n"));
    EXPECT_EQ(
        http("POST", "/setip", R"({"connection":"Wired connection 2","ip":"10.20.0.8","gw":"10.20.0.1"})", json_type)
            .body,
        "OK");

    const auto gone =
        run_process("busctl", {"call", nm, nm_path, nm, "CheckpointDestroy", "o", nm_path + "/Checkpoint/1"});
    ASSERT_TRUE(gone && gone->succeeded());
    EXPECT_EQ(http("POST", "/setip", body("192.168.1.77", ""), json_type).body, "OK");
    EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.77");
}

std::string file_time(std::chrono::system_clock::duration from_now) {
    return std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                              (std::chrono::system_clock::now() + from_now).time_since_epoch())
                              .count());
}

// Whatever the runtime folder holds, the service starts, and tells what
// NetworkManager's checkpoints and the device's address say became of the
// change.
TEST(AddressRollback, StartsWhateverTheRuntimeFolderHolds) {
    const std::string change = R"("connection":"Wired connection 1","device":"eth0",)"
                               R"("checkpoint":"/org/freedesktop/NetworkManager/Checkpoint/5","old_ip":"192.168.1.10",)"
                               R"("old_gw":"192.168.1.1","old_auto":false,"new_ip":"192.168.1.77","new_gw":"")";
    // A change to the address eth0 holds now.
    const std::string moved_to_current =
        R"("connection":"Wired connection 1","device":"eth0",)"
        R"("checkpoint":"/org/freedesktop/NetworkManager/Checkpoint/5","old_ip":"192.168.1.9",)"
        R"("old_gw":"192.168.1.1","old_auto":false,"new_ip":"192.168.1.10","new_gw":"")";
    struct Case {
        const char* what;
        std::string file;
        std::string outcome;  // of "last"; empty: none
        std::string log;      // in standard output and error
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"pending\":{\"conn", "", "[Error] pending change file "},
        {"its time ran out while the service was down",
         R"({"pending":{)" + change + R"(,"deadline_us":)" + file_time(-30s) + "}}", "rolled_back", ""},
        {"its checkpoint is gone before its time, the device at the old address",
         R"({"pending":{)" + change + R"(,"deadline_us":)" + file_time(100s) + "}}", "rolled_back",
         "was rolled back by NetworkManager: eth0 is at 192.168.1.10 again"},
        {"its checkpoint is gone before its time, the device at the new address",
         R"({"pending":{)" + moved_to_current + R"(,"deadline_us":)" + file_time(100s) + "}}", "lost",
         "can no longer be rolled back: NetworkManager no longer holds its checkpoint (it was stopped or restarted, "
         "or the checkpoint was removed), so the change stays: eth0 is at 192.168.1.10"},
        {"ended long ago",
         R"({"last":{)" + change + R"(,"deadline_us":)" + file_time(-20min) + R"(,"outcome":"kept","ended_us":)" +
             file_time(-15min) + "}}",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::reset();
        const auto file = sim::state_dir() / "run" / "pending-change.json";
        sim::write_file("run/pending-change.json", c.file);
        Service service;
        auto p = pending_once_ended();
        EXPECT_FALSE(p.contains("connection")) << p;
        if (c.outcome.empty()) {
            EXPECT_EQ(json::serialize(p), "{}");
            EXPECT_FALSE(std::filesystem::exists(file));
        } else {
            ASSERT_TRUE(p.contains("last")) << p;
            EXPECT_EQ(p.at("last").at("outcome"), json::value(c.outcome));
        }
        EXPECT_THAT(service.out() + service.err(), HasSubstr(c.log));
        // The slot is free.
        EXPECT_EQ(http("POST", "/setip", change_body("192.168.1.78", "192.168.1.254", "60"), json_type).body, "OK");
    }
}

// A profile named as NetworkManager in a Chinese locale names its own: shown,
// changed, guarded and kept under its real name (in the plain C locale nmcli
// would print "???? 1").
TEST(AddressRollback, AConnectionNamedBeyondAscii) {
    const std::string name = "有线连接 1";
    sim::set_value("connections/1", "id", name);
    sim::set_value("devices/eth0", "connection", name);
    Service service;
    EXPECT_EQ(eth0_on_page().at("connection"), json::value(name));
    const auto body = [&](std::string_view ip, std::string_view rollback) {
        json::object o{{"connection", name}, {"ip", ip}, {"gw", "192.168.1.1"}};
        if (!rollback.empty()) o["rollback"] = std::stoi(std::string(rollback));
        return json::serialize(o);
    };
    EXPECT_EQ(http("POST", "/setip", body("192.168.1.76", ""), json_type).body, "OK");
    EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.76");
    EXPECT_EQ(http("POST", "/setip", body("192.168.1.77", "60"), json_type).body, "OK");
    EXPECT_EQ(pending().at("connection"), json::value(name));
    EXPECT_THAT(http("POST", "/setip", body("192.168.1.78", ""), json_type).body,
                ::testing::StartsWith("The change of '" + name + "' is still pending"));
    EXPECT_EQ(http("POST", "/setip/keep").body, "OK");
    EXPECT_EQ(eth0_on_page().at("ip"), "192.168.1.77");
    EXPECT_THAT(service.out(), HasSubstr("do keep ip: " + name + "\n"));
    EXPECT_THAT(service.err(), ::testing::Not(HasSubstr("????")));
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
    EXPECT_EQ(sim::calls(), (Calls{{"systemctl", "start", "keltran-vexa-manager-disable.service"},
                                   {"systemctl", "stop", "--no-block", "keltran-vexa-manager.service"}}));
    EXPECT_THAT(service.out(), HasSubstr("do close\n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] systemctl: run error[exit status: 5]: Failed to stop "));
}

}  // namespace
}  // namespace kvm::e2e
