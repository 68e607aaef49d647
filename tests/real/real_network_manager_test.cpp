// The page and /setip of the shipped binary against a real NetworkManager
// (tests/real/enter --network-manager: eth0..eth3 with the profiles "Plant
// LAN", "Cell network", "Lab DHCP" and "Spare port"; a DHCP server on eth1's
// link). Only systemctl is a fake, and its restart of NetworkManager is the
// one systemd makes (SIGTERM, wait, start again).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sys/mount.h>
#include <cstdlib>
#include <optional>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../e2e/e2e_harness.h"
#include "comm/subprocess.h"
#include "real_support.h"

namespace kvm::real {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using Calls = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;
namespace json = boost::json;

const e2e::Headers json_type = {{"Content-Type", "application/json"}};

std::vector<std::string> split(std::string_view text, std::string_view separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + separator.size();
    }
}

std::string nmcli_get(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-g"};
    all.insert(all.end(), args.begin(), args.end());
    // One value per line; empty values are empty lines, so only the final
    // line feed goes.
    auto out = run("nmcli", all);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

/// The page's network map as nmcli's own field output (`nmcli -g`) tells it:
/// every interface in sysfs but lo, by name, with the members in the order
/// the page writes them. Values come from the field selection, not from the
/// labelled listing the service reads, so the two readings are independent.
std::string nets_reported_by_nmcli() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator("/sys/class/net"))
        if (entry.path().filename() != "lo") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    json::object map;
    for (const auto& name : names) {
        const auto fields =
            split(nmcli_get({"GENERAL.TYPE,GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS,IP4.GATEWAY,IP4.DNS", "device",
                             "show", name}),
                  "\n");
        if (fields.size() != 6) {
            ADD_FAILURE() << name << ": " << fields.size() << " fields";
            continue;
        }
        const auto& type = fields[0];
        const auto& state = fields[1];
        const auto& connection = fields[2];
        const auto& addresses = fields[3];
        const auto& gateway = fields[4];
        const auto& name_servers = fields[5];
        json::object info;
        info["wifi"] = type == "wifi";
        info["connected"] = state == "100 (connected)";
        const bool connecting = state.starts_with("70 (connecting");
        if (connecting) info["connecting"] = true;
        info["connection"] = connection.empty() ? "--" : connection;
        if (info["connected"].as_bool() || (connecting && !connection.empty()))
            info["auto"] = nmcli_get({"ipv4.method", "connection", "show", "id", connection}) != "manual";
        // The device lists its addresses with " | " between them; the page
        // shows the last one, its prefix length apart.
        if (!addresses.empty()) {
            const auto last = split(addresses, " | ").back();
            const auto slash = last.find('/');
            info["ip"] = last.substr(0, slash);
            if (slash != std::string::npos) info["prefix"] = std::stoi(last.substr(slash + 1));
        }
        if (!gateway.empty()) info["gw"] = gateway;
        // A connected device always has its list of name servers.
        if (!name_servers.empty() || info["connected"].as_bool()) {
            json::array dns;
            if (!name_servers.empty())
                for (const auto& server : split(name_servers, " | ")) dns.emplace_back(server);
            info["dns"] = std::move(dns);
        }
        map[name] = std::move(info);
    }
    return json::serialize(map);
}

std::string page_nets() {
    const auto reply = e2e::http("GET", "/");
    EXPECT_EQ(reply.status, 200u);
    return e2e::script_string(reply.body, "nets_str");
}

json::object page_net(const std::string& name) { return json::parse(page_nets()).as_object().at(name).as_object(); }

std::string set_ip_body(std::string_view connection, std::string_view ip, std::string_view gw) {
    return json::serialize(json::object{{"connection", connection}, {"ip", ip}, {"gw", gw}});
}

/// What the profile `connection` stores for IPv4: method, addresses, gateway.
std::string stored_ipv4(const std::string& connection) {
    return nmcli_get({"ipv4.method,ipv4.addresses,ipv4.gateway", "connection", "show", "id", connection});
}

class RealNetworkManager : public RealTest<true> {};

TEST_F(RealNetworkManager, PageShowsWhatNetworkManagerReports) {
    e2e::Service service;
    const auto nets = page_nets();
    EXPECT_EQ(nets, nets_reported_by_nmcli());
    // What the namespace was set up with, as the page must show it.
    const auto map = json::parse(nets).as_object();
    EXPECT_EQ(map.size(), 4u) << nets;
    EXPECT_EQ(json::serialize(map.at("eth0")),
              R"({"wifi":false,"connected":true,"connection":"Plant LAN","auto":false,)"
              R"("ip":"192.168.10.20","prefix":24,"gw":"192.168.10.1","dns":[]})");
    // Two addresses: the device lists the profile's first address last.
    EXPECT_EQ(json::serialize(map.at("eth1")),
              R"({"wifi":false,"connected":true,"connection":"Cell network","auto":false,)"
              R"("ip":"10.20.0.7","prefix":16,"gw":"10.20.0.1","dns":[]})");
    // Automatic without a lease: still connecting; its method is asked, so the
    // page keeps its form and says it waits for a DHCP server.
    EXPECT_EQ(json::serialize(map.at("eth2")),
              R"({"wifi":false,"connected":false,"connecting":true,"connection":"Lab DHCP","auto":true})");
    EXPECT_EQ(json::serialize(map.at("eth3")), R"({"wifi":false,"connected":false,"connection":"--"})");
    EXPECT_EQ(service.stop(), 0);
}

/// The IPv4 addresses the kernel holds on `device`, "A/P" each, in its order.
std::vector<std::string> kernel_addresses(const std::string& device) {
    std::vector<std::string> addresses;
    for (const auto& line : split(run("ip", {"-4", "-o", "address", "show", "dev", device}), "\n")) {
        const auto words = split(line, " ");
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "inet") addresses.push_back(words[i + 1]);
    }
    return addresses;
}

/// The gateways of the kernel's default routes through `device`.
std::vector<std::string> default_gateways(const std::string& device) {
    std::vector<std::string> gateways;
    for (const auto& line : split(run("ip", {"-4", "route", "show", "default", "dev", device}), "\n")) {
        const auto words = split(line, " ");
        for (std::size_t i = 0; i + 1 < words.size(); ++i)
            if (words[i] == "via") gateways.push_back(words[i + 1]);
    }
    return gateways;
}

/// Waits up to `limit` for `holds` to become true; whether it did.
template <class Condition>
bool eventually(Condition holds, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

using Strings = std::vector<std::string>;

// What the systemd unit's restart does to a running NetworkManager: ends it
// with SIGTERM, which leaves the devices configured, and starts it again.
void restart_network_manager_as_systemd_does() { run("systemctl", {"restart", "NetworkManager.service"}); }

TEST_F(RealNetworkManager, PageShowsThePrefixAndTheNameServersInTheirOrder) {
    // A /16 profile given two name servers, the second one the lower, and
    // applied to its device: the page shows what the device now holds.
    run("nmcli", {"connection", "modify", "Cell network", "ipv4.addresses", "10.20.0.7/16", "ipv4.dns",
                  "10.20.0.54,10.20.0.53"});
    run("nmcli", {"device", "reapply", "eth1"});
    ASSERT_EQ(nmcli_get({"IP4.DNS", "device", "show", "eth1"}), "10.20.0.54 | 10.20.0.53");
    e2e::Service service;
    const auto eth1 = page_net("eth1");
    EXPECT_EQ(json::serialize(eth1),
              R"({"wifi":false,"connected":true,"connection":"Cell network","auto":false,)"
              R"("ip":"10.20.0.7","prefix":16,"gw":"10.20.0.1","dns":["10.20.0.54","10.20.0.53"]})");
    // The prefix is the one the kernel holds for that address.
    EXPECT_EQ(kernel_addresses("eth1"), Strings{"10.20.0.7/16"});
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
    // The same in /api/device.
    const auto api = e2e::http("GET", "/api/device");
    ASSERT_EQ(api.status, 200u);
    EXPECT_EQ(json::parse(api.body).at("nets").at("eth1"), eth1);
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(RealNetworkManager, SetIpChangesTheAddressAtOnceAndForGood) {
    e2e::Service service;
    for (const char* ip : {"192.168.10.77", "192.168.10.78"}) {
        const auto reply = e2e::http("POST", "/setip", set_ip_body("Plant LAN", ip, "192.168.10.254"), json_type);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "OK");
        // Exactly the new configuration: old address and gateway gone.
        EXPECT_EQ(kernel_addresses("eth0"), Strings{std::string(ip) + "/24"});
        EXPECT_EQ(default_gateways("eth0"), Strings{"192.168.10.254"});
    }
    // Only the probes of the two addresses: no restart of NetworkManager needed.
    EXPECT_EQ(e2e::sim::calls(),
              (Calls{{"systemctl", "start", "keltran-vexa-manager-probe@eth0-192.168.10.77.service"},
                     {"systemctl", "start", "keltran-vexa-manager-probe@eth0-192.168.10.78.service"}}));
    EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n192.168.10.78/24\n192.168.10.254");
    EXPECT_EQ(json::serialize(page_net("eth0")),
              R"({"wifi":false,"connected":true,"connection":"Plant LAN","auto":false,)"
              R"("ip":"192.168.10.78","prefix":24,"gw":"192.168.10.254","dns":[]})");
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
    EXPECT_THAT(service.out(), HasSubstr("do set ip: Plant LAN, 192.168.10.77, 192.168.10.254\n"));

    // A restart of NetworkManager later (a reboot's, an update's) keeps it.
    restart_network_manager_as_systemd_does();
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.78/24"}; }, 15s))
        << ::testing::PrintToString(kernel_addresses("eth0"));
    EXPECT_EQ(default_gateways("eth0"), Strings{"192.168.10.254"});
}

TEST_F(RealNetworkManager, AddressZeroSwitchesToTheLeaseAlone) {
    e2e::Service service;
    const auto reply = e2e::http("POST", "/setip", set_ip_body("Cell network", "0.0.0.0", "10.20.0.1"), json_type);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(stored_ipv4("Cell network"), "auto\n\n");

    // eth1's link has a DHCP server: the device ends with the lease only.
    const auto lease_only = [] {
        const auto addresses = kernel_addresses("eth1");
        return addresses.size() == 1 && addresses[0].starts_with("10.40.0.") && addresses[0].ends_with("/24");
    };
    ASSERT_TRUE(eventually(lease_only, 20s)) << ::testing::PrintToString(kernel_addresses("eth1"));
    EXPECT_TRUE(eventually([] { return default_gateways("eth1") == Strings{"10.40.0.1"}; }, 5s))
        << ::testing::PrintToString(default_gateways("eth1"));
    const auto eth1 = page_net("eth1");
    EXPECT_EQ(eth1.at("connected"), true) << eth1;
    EXPECT_EQ(eth1.at("auto"), true) << eth1;
    const auto lease = kernel_addresses("eth1").at(0);
    EXPECT_EQ(eth1.at("ip"), json::value(lease.substr(0, lease.find('/')))) << eth1;
    EXPECT_EQ(eth1.at("gw"), "10.40.0.1") << eth1;
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
}

TEST_F(RealNetworkManager, AutomaticWithoutALeaseDropsTheStaticAddress) {
    // "Plant LAN" switched to automatic on a link where no DHCP server
    // answers: the static address and gateway go at once, and the page shows
    // none while the device waits for a lease.
    e2e::Service service;
    ASSERT_EQ(e2e::http("POST", "/setip", set_ip_body("Plant LAN", "0.0.0.0", ""), json_type).body, "OK");
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0").empty(); }, 5s))
        << ::testing::PrintToString(kernel_addresses("eth0"));
    EXPECT_TRUE(default_gateways("eth0").empty());
    const auto eth0 = page_net("eth0");
    EXPECT_FALSE(eth0.contains("ip")) << eth0;
    EXPECT_FALSE(eth0.contains("gw")) << eth0;
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
}

// systemd passes the system's LANG to services, and LANGUAGE with it; the
// translations ship with network-manager.
TEST_F(RealNetworkManager, TheServicesLocaleDoesNotChangeWhatItReads) {
    // The fault this guards against: nmcli in this locale prints the state
    // translated, without the "(connected)" the page looks for.
    const auto translated =
        run("env", {"-u", "LC_ALL", "LANGUAGE=zh_CN", "LANG=C.UTF-8", "nmcli", "device", "show", "eth0"});
    ASSERT_EQ(translated.find("(connected)"), std::string::npos) << translated;

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& [name, value] : {std::pair{"LANGUAGE", "zh_CN"}, std::pair{"LANG", "C.UTF-8"}}) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value, 1);
    }
    std::optional<e2e::Service> service;
    service.emplace();
    for (const auto& [name, old] : saved) {
        if (old) ::setenv(name.c_str(), old->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    EXPECT_EQ(page_net("eth0").at("connected"), true);
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
    const auto reply =
        e2e::http("POST", "/setip", set_ip_body("No such profile", "192.168.20.5", "192.168.20.1"), json_type);
    EXPECT_THAT(reply.body, HasSubstr("unknown connection 'No such profile'"));
}

std::string guarded_body(std::string_view connection, std::string_view ip, std::string_view gw, int seconds) {
    return json::serialize(json::object{{"connection", connection}, {"ip", ip}, {"gw", gw}, {"rollback", seconds}});
}

bool plant_lan_as_before() {
    return kernel_addresses("eth0") == Strings{"192.168.10.20/24"} &&
           default_gateways("eth0") == Strings{"192.168.10.1"} &&
           stored_ipv4("Plant LAN") == "manual\n192.168.10.20/24\n192.168.10.1";
}

/// GET /setip/pending; fails the test when it is not a JSON object.
json::object pending() {
    const auto reply = e2e::http("GET", "/setip/pending");
    EXPECT_EQ(reply.status, 200u);
    boost::system::error_code ec;
    auto value = json::parse(reply.body, ec);
    if (ec || !value.is_object()) {
        ADD_FAILURE() << "not a JSON object: " << reply.body;
        return {};
    }
    return std::move(value.as_object());
}

/// The outcome the pending route tells of the change that ended last, with
/// no change pending: "" when it tells something else.
std::string last_outcome() {
    const auto p = pending();
    if (p.contains("connection") || !p.contains("last")) {
        ADD_FAILURE() << p;
        return {};
    }
    return std::string(p.at("last").at("outcome").as_string());
}

json::object pending_ended(std::chrono::milliseconds limit);

// The guarded change in each of its endings: rolled back on time with the
// service running or killed, or kept.
TEST_F(RealNetworkManager, AGuardedChangeRollsBackUnlessKept) {
    enum class Ending { time_runs_out, service_killed, kept };
    for (const auto ending : {Ending::time_runs_out, Ending::service_killed, Ending::kept}) {
        SCOPED_TRACE(static_cast<int>(ending));
        ASSERT_TRUE(plant_lan_as_before());
        e2e::Service service;
        const auto started = std::chrono::steady_clock::now();
        const auto reply =
            e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 10), json_type);
        ASSERT_EQ(reply.body, "OK");
        EXPECT_EQ(kernel_addresses("eth0"), Strings{"192.168.10.77/24"});
        EXPECT_EQ(default_gateways("eth0"), Strings{"192.168.10.254"});
        auto pending = json::parse(e2e::http("GET", "/setip/pending").body).as_object();
        pending.erase("seconds_left");
        pending.erase("last");  // how the change of the ending before ended
        EXPECT_EQ(json::serialize(pending),
                  R"({"connection":"Plant LAN","device":"eth0","old_ip":"192.168.10.20","old_gw":"192.168.10.1",)"
                  R"("old_auto":false,"new_ip":"192.168.10.77","new_gw":"192.168.10.254"})");
        // One change at a time.
        const auto second =
            e2e::http("POST", "/setip", guarded_body("Cell network", "10.20.0.8", "10.20.0.1", 60), json_type);
        EXPECT_THAT(second.body, HasSubstr("'Plant LAN' is still pending ("));
        EXPECT_EQ(stored_ipv4("Cell network"), "manual\n10.20.0.7/16, 10.30.0.9/24\n10.20.0.1");

        if (ending == Ending::service_killed) {
            EXPECT_EQ(service.stop(SIGKILL), -SIGKILL);
        }
        if (ending == Ending::kept) {
            EXPECT_EQ(e2e::http("POST", "/setip/keep").body, "OK");
            EXPECT_EQ(last_outcome(), "kept");
            std::this_thread::sleep_until(started + 12s);
            EXPECT_EQ(kernel_addresses("eth0"), Strings{"192.168.10.77/24"});
            EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n192.168.10.77/24\n192.168.10.254");
            // Back for the next ending.
            ASSERT_EQ(
                e2e::http("POST", "/setip", set_ip_body("Plant LAN", "192.168.10.20", "192.168.10.1"), json_type).body,
                "OK");
            continue;
        }
        EXPECT_FALSE(plant_lan_as_before());
        EXPECT_TRUE(eventually(plant_lan_as_before, 15s))
            << ::testing::PrintToString(kernel_addresses("eth0")) << stored_ipv4("Plant LAN");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
        if (ending == Ending::time_runs_out) {
            // Told within a step of the watcher once NetworkManager and the
            // kernel show it.
            pending_ended(e2e::patience(6s));
            EXPECT_EQ(last_outcome(), "rolled_back");
            EXPECT_EQ(e2e::http("POST", "/setip/keep").body,
                      "The change of 'Plant LAN' was rolled back by NetworkManager: eth0 is at 192.168.10.20 again");
            EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
        }
    }
}

/// The routes the kernel holds through `device` to the networks on its link
/// ("NET/P" each): those its addresses' prefixes make.
std::vector<std::string> on_link_networks(const std::string& device) {
    std::vector<std::string> networks;
    for (const auto& line : split(run("ip", {"-4", "route", "show", "dev", device, "scope", "link"}), "\n")) {
        const auto words = split(line, " ");
        if (!words.empty() && !words[0].empty()) networks.push_back(words[0]);
    }
    return networks;
}

/// The name servers the device shows (`nmcli device show`'s IP4.DNS), in order.
std::string device_dns(const std::string& device) { return nmcli_get({"IP4.DNS", "device", "show", device}); }

std::string body_with(std::string_view connection, std::string_view ip, std::string_view gw, json::object more) {
    json::object body{{"connection", connection}, {"ip", ip}, {"gw", gw}};
    for (auto& [key, value] : more) body[key] = value;
    return json::serialize(body);
}

// A prefix other than 24 reaches the kernel's address and its on-link route;
// name servers reach the profile and the device, and an empty list clears
// them; a guarded change of both rolls back to what was there.
TEST_F(RealNetworkManager, PrefixAndNameServersReachTheKernelAndTheProfile) {
    e2e::Service service;
    ASSERT_TRUE(plant_lan_as_before());
    ASSERT_EQ(nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}), "");

    auto reply = e2e::http("POST", "/setip",
                           body_with("Plant LAN", "10.50.3.7", "10.50.0.1",
                                     {{"prefix", 16}, {"dns", json::array{"10.50.0.2", "9.9.9.9"}}}),
                           json_type);
    EXPECT_EQ(reply.status, 200u);
    ASSERT_EQ(reply.body, "OK");
    EXPECT_EQ(kernel_addresses("eth0"), Strings{"10.50.3.7/16"});
    EXPECT_EQ(on_link_networks("eth0"), Strings{"10.50.0.0/16"});
    EXPECT_EQ(default_gateways("eth0"), Strings{"10.50.0.1"});
    EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n10.50.3.7/16\n10.50.0.1");
    EXPECT_EQ(nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}), "10.50.0.2,9.9.9.9");
    EXPECT_TRUE(eventually([] { return device_dns("eth0") == "10.50.0.2 | 9.9.9.9"; }, 5s)) << device_dns("eth0");
    EXPECT_THAT(service.out(), HasSubstr("nmcli con mod 'Plant LAN' ipv4.addresses 10.50.3.7/16 ipv4.gateway "
                                         "10.50.0.1 ipv4.method manual ipv4.dns 10.50.0.2,9.9.9.9\n"));

    // Without dns the name servers stay; an empty list clears them.
    ASSERT_EQ(
        e2e::http("POST", "/setip", body_with("Plant LAN", "10.50.3.8", "10.50.0.1", {{"prefix", 20}}), json_type).body,
        "OK");
    EXPECT_EQ(kernel_addresses("eth0"), Strings{"10.50.3.8/20"});
    EXPECT_EQ(on_link_networks("eth0"), Strings{"10.50.0.0/20"});
    EXPECT_EQ(nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}), "10.50.0.2,9.9.9.9");
    ASSERT_EQ(e2e::http("POST", "/setip",
                        body_with("Plant LAN", "192.168.10.20", "192.168.10.1", {{"dns", json::array{}}}), json_type)
                  .body,
              "OK");
    EXPECT_TRUE(plant_lan_as_before());
    EXPECT_EQ(nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}), "");
    EXPECT_TRUE(eventually([] { return device_dns("eth0").empty(); }, 5s)) << device_dns("eth0");

    // Refused values change nothing.
    for (const auto& more : {json::object{{"prefix", 33}}, json::object{{"dns", json::array{"10.50.0.2", "x"}}}}) {
        reply = e2e::http("POST", "/setip", body_with("Plant LAN", "10.50.3.9", "10.50.0.1", more), json_type);
        EXPECT_EQ(reply.status, 400u) << reply.body;
        EXPECT_THAT(reply.body, ::testing::StartsWith("Invalid ")) << reply.body;
    }
    EXPECT_TRUE(plant_lan_as_before());

    // Guarded: both come back when the time runs out.
    const auto started = std::chrono::steady_clock::now();
    reply = e2e::http("POST", "/setip",
                      body_with("Plant LAN", "10.50.3.7", "10.50.0.1",
                                {{"prefix", 16}, {"dns", json::array{"10.50.0.2"}}, {"rollback", 10}}),
                      json_type);
    ASSERT_EQ(reply.body, "OK");
    EXPECT_EQ(kernel_addresses("eth0"), Strings{"10.50.3.7/16"});
    EXPECT_EQ(on_link_networks("eth0"), Strings{"10.50.0.0/16"});
    EXPECT_EQ(nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}), "10.50.0.2");
    EXPECT_TRUE(eventually([] { return device_dns("eth0") == "10.50.0.2"; }, 5s)) << device_dns("eth0");
    const auto back = [] {
        return plant_lan_as_before() && on_link_networks("eth0") == Strings{"192.168.10.0/24"} &&
               nmcli_get({"ipv4.dns", "connection", "show", "id", "Plant LAN"}).empty() && device_dns("eth0").empty();
    };
    EXPECT_TRUE(eventually(back, 20s)) << ::testing::PrintToString(kernel_addresses("eth0"))
                                       << ::testing::PrintToString(on_link_networks("eth0")) << stored_ipv4("Plant LAN")
                                       << " dns " << device_dns("eth0");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
    // Told within a step of the watcher once NetworkManager and the kernel show it.
    pending_ended(e2e::patience(6s));
    EXPECT_EQ(last_outcome(), "rolled_back");
}

/// POSTs `body` to the service at `address` from the peers' side of the
/// links (the network namespace kt-peers), as a client on that link does;
/// curl's output, or "curl failed: ..." when no answer came within 10 s.
std::string post_from_peer(const std::string& address, const std::string& path, const std::string& body) {
    const auto outcome = run_process(
        "ip", {"netns", "exec", "kt-peers", "curl", "-sS", "-m", "10", "-X", "POST", "-H",
               "Content-Type: application/json", "--data-binary", body, "http://" + address + ":8100" + path});
    if (!outcome) return "curl failed: not started";
    if (!outcome->succeeded()) return "curl failed: " + status_text(outcome->status) + ": " + outcome->err;
    return outcome->out;
}

// A client that reaches the controller through the link being changed gets
// its answer before the address moves, and finds the change at the new one.
TEST_F(RealNetworkManager, AClientOnTheChangedLinkGetsItsAnswer) {
    run("ip", {"-n", "kt-peers", "address", "add", "192.168.10.5/24", "dev", "peer0"});
    e2e::Service service;
    EXPECT_EQ(post_from_peer("192.168.10.20", "/setip", set_ip_body("Plant LAN", "192.168.10.77", "192.168.10.1")),
              "OK");
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.77/24"}; }, 5s))
        << ::testing::PrintToString(kernel_addresses("eth0"));

    EXPECT_EQ(post_from_peer("192.168.10.77", "/setip", guarded_body("Plant LAN", "192.168.10.78", "192.168.10.1", 60)),
              "OK");
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.78/24"}; }, 5s))
        << ::testing::PrintToString(kernel_addresses("eth0"));
    EXPECT_EQ(post_from_peer("192.168.10.78", "/setip/keep", ""), "OK");
    EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n192.168.10.78/24\n192.168.10.1");
}

struct RefusedCase {
    const char* what;
    std::string connection;
    std::string ip;
    std::string reason;  // part of the one-line answer
};

// A change nmcli refuses is answered with nmcli's reason instead of "OK",
// and nothing is applied: nothing changed.
TEST_F(RealNetworkManager, RefusedChangesAreReportedAndChangeNothing) {
    // Leading zeros pass the page's own check, but not NetworkManager's.
    const std::vector<RefusedCase> cases = {
        {"leading zeros", "Spare port", "192.168.001.010", "Invalid IPv4 address '192.168.001.010'"},
        {"unknown connection", "No such profile", "192.168.20.5", "unknown connection 'No such profile'"},
    };
    e2e::Service service;
    const auto before = stored_ipv4("Spare port");
    std::vector<std::pair<e2e::HttpReply, Calls>> answers;
    for (const auto& c : cases) {
        e2e::sim::clear_calls();
        answers.emplace_back(e2e::http("POST", "/setip", set_ip_body(c.connection, c.ip, "192.168.20.1"), json_type),
                             e2e::sim::calls());
        EXPECT_EQ(stored_ipv4("Spare port"), before) << c.what;
        EXPECT_EQ(answers.back().first.status, 200u) << c.what;
    }
    EXPECT_THAT(service.err(), HasSubstr("[Error] nmcli: run error[exit status: 2]: "));
    EXPECT_THAT(service.err(), HasSubstr("[Error] nmcli: run error[exit status: 10]: "));
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [reply, calls] = answers[i];
        SCOPED_TRACE(cases[i].what);
        EXPECT_NE(reply.body, "OK");
        EXPECT_THAT(reply.body, HasSubstr(cases[i].reason));
        EXPECT_EQ(reply.body.find('\n'), std::string::npos) << reply.body;
        EXPECT_TRUE(calls.empty()) << "a host program other than nmcli ran";
    }
}

}  // namespace
}  // namespace kvm::real

namespace kvm::real {
namespace {

/// Waits up to `limit` until the pending route no longer tells a pending change.
json::object pending_ended(std::chrono::milliseconds limit) {
    auto p = pending();
    for (const auto until = std::chrono::steady_clock::now() + limit;
         p.contains("connection") && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        p = pending();
    }
    return p;
}

// The service restarted while a change waits (as systemd restarts it after a
// crash): it still shows and keeps the change, and refuses what the rollback
// would undo. Then NetworkManager restarted while a change waits: its
// checkpoint is gone, and the service says so.
TEST_F(RealNetworkManager, APendingChangeOutlivesTheServiceAndALostOneIsTold) {
    std::optional<e2e::Service> service;
    service.emplace();
    ASSERT_EQ(
        e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 60), json_type).body,
        "OK");
    const auto checkpoints_held = [] {
        return run("busctl", {"--system", "get-property", "org.freedesktop.NetworkManager",
                              "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager", "Checkpoints"});
    };
    EXPECT_THAT(checkpoints_held(), HasSubstr("ao 1 "));
    EXPECT_EQ(service->stop(SIGKILL), -SIGKILL);
    service.emplace();

    const auto shown = pending();
    EXPECT_EQ(shown.at("connection"), "Plant LAN") << shown;
    EXPECT_EQ(shown.at("new_ip"), "192.168.10.77") << shown;
    EXPECT_GT(shown.at("seconds_left").as_int64(), 30) << shown;
    for (const auto& body : {set_ip_body("Plant LAN", "192.168.10.78", "192.168.10.1"),
                             guarded_body("Plant LAN", "192.168.10.78", "192.168.10.1", 60)}) {
        const auto refused = e2e::http("POST", "/setip", body, json_type).body;
        EXPECT_THAT(refused, ::testing::StartsWith("The change of 'Plant LAN' is still pending (")) << body;
    }
    EXPECT_EQ(kernel_addresses("eth0"), Strings{"192.168.10.77/24"});
    EXPECT_EQ(e2e::http("POST", "/setip/keep").body, "OK");
    EXPECT_EQ(last_outcome(), "kept");
    EXPECT_EQ(checkpoints_held(), "ao 0\n");

    // NetworkManager restarted as systemd restarts it: the checkpoint goes
    // with the old instance, and nothing will roll the change back.
    ASSERT_EQ(
        e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.78", "192.168.10.254", 60), json_type).body,
        "OK");
    restart_network_manager_as_systemd_does();
    EXPECT_EQ(checkpoints_held(), "ao 0\n");
    const auto lost = pending_ended(e2e::patience(10s));
    EXPECT_FALSE(lost.contains("connection")) << lost;
    ASSERT_TRUE(lost.contains("last")) << lost;
    EXPECT_EQ(lost.at("last").at("outcome"), "lost") << lost;
    EXPECT_EQ(e2e::http("POST", "/setip/keep").body,
              "The change of 'Plant LAN' can no longer be rolled back: NetworkManager no longer holds its checkpoint "
              "(it was stopped or restarted, or the checkpoint was removed), so the change stays: eth0 is at "
              "192.168.10.78");
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.78/24"}; }, 15s))
        << ::testing::PrintToString(kernel_addresses("eth0"));
    EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n192.168.10.78/24\n192.168.10.254");
}

/// Plant LAN back at 192.168.10.20 through the service, unguarded.
void plant_lan_back() {
    EXPECT_EQ(e2e::http("POST", "/setip", set_ip_body("Plant LAN", "192.168.10.20", "192.168.10.1"), json_type).body,
              "OK");
    EXPECT_TRUE(eventually(plant_lan_as_before, 15s)) << ::testing::PrintToString(kernel_addresses("eth0"));
}

/// The outcome the kernel's eth0 calls for: back at 192.168.10.20 is
/// rolled_back, still at 192.168.10.77 lost.
std::string outcome_of_the_kernel() {
    const auto held = kernel_addresses("eth0");
    if (held == Strings{"192.168.10.20/24"}) return "rolled_back";
    if (held == Strings{"192.168.10.77/24"}) return "lost";
    return "eth0 holds " + ::testing::PrintToString(held);
}

// NetworkManager stopped while a change waits holds no checkpoint: the
// change ends as lost while it is down, before its time (no countdown to a
// rollback that never comes), Keep says so, and the address stays once it
// runs again. Restarted near the deadline, and with the service down across
// a restart, the outcome told is the one the kernel shows.
TEST_F(RealNetworkManager, TheOutcomeIsWhatNetworkManagerAndTheKernelShow) {
    {
        SCOPED_TRACE("NetworkManager stopped at 3 s of 15 s, started after the deadline");
        e2e::Service service;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(
            e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 15), json_type)
                .body,
            "OK");
        std::this_thread::sleep_until(started + 3s);
        run("systemctl", {"stop", "NetworkManager.service"});
        const auto ended = pending_ended(e2e::patience(8s));
        ASSERT_TRUE(ended.contains("last")) << ended;
        EXPECT_FALSE(ended.contains("connection")) << "still counting down with NetworkManager stopped: " << ended;
        EXPECT_EQ(ended.at("last").at("outcome"), "lost") << ended;
        EXPECT_EQ(ended.at("last").at("now_ip"), "192.168.10.77") << ended;
        EXPECT_EQ(e2e::http("POST", "/setip/keep").body,
                  "The change of 'Plant LAN' can no longer be rolled back: NetworkManager no longer holds its "
                  "checkpoint (it was stopped or restarted, or the checkpoint was removed), so the change stays: "
                  "eth0 is at 192.168.10.77");
        std::this_thread::sleep_until(started + 17s);
        run("systemctl", {"start", "NetworkManager.service"});
        EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.77/24"}; }, 15s))
            << ::testing::PrintToString(kernel_addresses("eth0"));
        EXPECT_EQ(last_outcome(), "lost");
        plant_lan_back();
    }
    {
        SCOPED_TRACE("NetworkManager restarted at 8.8 s of 10 s");
        e2e::Service service;
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(
            e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 10), json_type)
                .body,
            "OK");
        std::this_thread::sleep_until(started + 8800ms);
        restart_network_manager_as_systemd_does();
        const auto ended = pending_ended(e2e::patience(10s));
        ASSERT_TRUE(ended.contains("last")) << ended;
        // Settled: NetworkManager may have rolled back just before it ended.
        std::this_thread::sleep_for(2s);
        const auto kernel = outcome_of_the_kernel();
        EXPECT_EQ(last_outcome(), kernel);
        std::cout << "restart at 8.8 s of 10 s: " << kernel << std::endl;
        if (kernel == "lost") plant_lan_back();
        EXPECT_TRUE(eventually(plant_lan_as_before, 15s));
    }
    {
        SCOPED_TRACE("service stopped, NetworkManager restarted, service started after the deadline");
        std::optional<e2e::Service> service;
        service.emplace();
        const auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(
            e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 10), json_type)
                .body,
            "OK");
        EXPECT_EQ(service->stop(), 0);
        restart_network_manager_as_systemd_does();
        std::this_thread::sleep_until(started + 12s);
        service.emplace();
        const auto ended = pending_ended(e2e::patience(10s));
        ASSERT_TRUE(ended.contains("last")) << ended;
        EXPECT_EQ(ended.at("last").at("outcome"), "lost") << ended;
        EXPECT_EQ(kernel_addresses("eth0"), Strings{"192.168.10.77/24"});
        plant_lan_back();
    }
}

// The runtime folder full while a change is made. A new address is refused
// in so many words: the probe of whether another device answers to it leaves
// its verdict there, and a change that could not be checked is not made. A
// change the probe is not asked about (the device's own address, another
// gateway) is made and guarded (NetworkManager holds the checkpoint), the
// failure to keep it in the file logged once, and the file written as soon
// as there is room, so that a restarted service still knows the change.
TEST_F(RealNetworkManager, AFullRuntimeFolderIsWrittenOnceThereIsRoom) {
    const std::filesystem::path runtime = "/run/kt-real/runtime";
    ASSERT_EQ(::mount("kt-full", runtime.c_str(), "tmpfs", 0, "size=16k,mode=0700"), 0) << std::strerror(errno);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{runtime};
    {
        std::ofstream filler(runtime / "filler");
        filler << std::string(64 * 1024, 'x');
    }
    std::optional<e2e::Service> service;
    service.emplace();
    EXPECT_THAT(
        e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 60), json_type).body,
        ::testing::StartsWith("The change was not made: whether another device on eth0's link already uses "
                              "192.168.10.77 could not be checked, because "));
    EXPECT_TRUE(plant_lan_as_before());
    EXPECT_EQ(e2e::http("GET", "/setip/pending").body, "{}");
    ASSERT_EQ(
        e2e::http("POST", "/setip", guarded_body("Plant LAN", "192.168.10.20", "192.168.10.254", 60), json_type).body,
        "OK");
    EXPECT_EQ(default_gateways("eth0"), Strings{"192.168.10.254"});
    EXPECT_FALSE(std::filesystem::exists(runtime / "pending-change.json"));
    std::filesystem::remove(runtime / "filler");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(runtime / "pending-change.json"); }, 10s));
    const auto err = service->err();
    EXPECT_EQ(err.find("cannot write"), err.rfind("cannot write")) << "logged once: " << err;
    EXPECT_NE(err.find("cannot write"), std::string::npos) << err;
    EXPECT_EQ(service->stop(SIGKILL), -SIGKILL);
    service.emplace();
    const auto shown = pending();
    EXPECT_EQ(shown.at("connection"), "Plant LAN") << shown;
    EXPECT_EQ(e2e::http("POST", "/setip/keep").body, "OK");
    plant_lan_back();
}

// A checkpoint made by someone else holds the device: its rollback would undo
// any change, so every change of it is refused in the service's words before
// anything is changed (a plain one naming the device, a guarded one when its
// own checkpoint is refused); the checkpoint's object path is in the log
// only. Once it is gone, a change goes through again.
TEST_F(RealNetworkManager, ADeviceHeldByAnotherCheckpointIsRefusedInOwnWords) {
    const std::string nm = "org.freedesktop.NetworkManager";
    const std::string nm_path = "/org/freedesktop/NetworkManager";
    const auto quoted = [](std::string text) {
        text = text.substr(text.find('"') + 1);
        return text.substr(0, text.find('"'));
    };
    const auto device = quoted(run("busctl", {"--system", "call", nm, nm_path, nm, "GetDeviceByIpIface", "s", "eth0"}));
    const auto checkpoint = quoted(
        run("busctl", {"--system", "call", nm, nm_path, nm, "CheckpointCreate", "aouu", "1", device, "60", "0"}));
    ASSERT_THAT(checkpoint, ::testing::StartsWith(nm_path + "/Checkpoint/"));
    e2e::Service service;
    const std::string refusal =
        "The change was not made: eth0 is held by a NetworkManager checkpoint that this service did not make: "
        "another rollback is pending on it, which would undo the change. Keep or roll back that change first, or "
        "wait until its time runs out";
    // Guarded, NetworkManager itself refuses a second checkpoint of the device.
    const std::string not_guarded =
        "The change was not made: eth0 could not be guarded, because the device is already held by another "
        "NetworkManager checkpoint (a change made elsewhere that waits to be kept or rolled back)";
    for (const auto& [body, answer] :
         {std::pair{set_ip_body("Plant LAN", "192.168.10.77", "192.168.10.254"), refusal},
          std::pair{guarded_body("Plant LAN", "192.168.10.77", "192.168.10.254", 30), not_guarded}}) {
        EXPECT_EQ(e2e::http("POST", "/setip", body, json_type).body, answer) << body;
        EXPECT_EQ(e2e::http("GET", "/setip/pending").body, "{}") << body;
        EXPECT_TRUE(plant_lan_as_before()) << body;
    }
    EXPECT_THAT(service.out(), HasSubstr("eth0 is held by the NetworkManager checkpoint " + checkpoint +
                                         ", which this service did not make\n"));
    EXPECT_THAT(service.out(), HasSubstr("do set ip refused: " + refusal + "\n"));

    run("busctl", {"--system", "call", nm, nm_path, nm, "CheckpointDestroy", "o", checkpoint});
    EXPECT_EQ(e2e::http("POST", "/setip", set_ip_body("Plant LAN", "192.168.10.77", "192.168.10.254"), json_type).body,
              "OK");
    EXPECT_TRUE(eventually([] { return kernel_addresses("eth0") == Strings{"192.168.10.77/24"}; }, 15s))
        << ::testing::PrintToString(kernel_addresses("eth0"));
    plant_lan_back();
}

// NetworkManager in a Chinese locale names its own profiles "有线连接 1":
// the page shows the name, and the profile is changed, guarded and kept under
// it (nmcli in the plain C locale prints it "???? 1" and knows no such
// profile).
TEST_F(RealNetworkManager, AProfileNamedInChinese) {
    const std::string name = "有线连接 1";
    run("nmcli",
        {"connection", "add", "type", "ethernet", "autoconnect", "no", "ipv6.method", "disabled", "ifname", "eth3",
         "con-name", name, "ipv4.method", "manual", "ipv4.addresses", "172.16.5.5/24", "ipv4.gateway", "172.16.5.1"});
    run("nmcli", {"connection", "up", "id", name});
    const auto in_c = run_process("env", {"LC_ALL=C", "nmcli", "-g", "GENERAL.CONNECTION", "device", "show", "eth3"});
    ASSERT_TRUE(in_c && in_c->succeeded());
    EXPECT_EQ(in_c->out, "???? 1\n") << "nmcli no longer turns the name into \"?\" in the C locale";

    e2e::Service service;
    const auto eth3 = page_net("eth3");
    EXPECT_EQ(eth3.at("connection"), json::value(name)) << eth3;
    EXPECT_EQ(eth3.at("ip"), "172.16.5.5") << eth3;
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());

    EXPECT_EQ(e2e::http("POST", "/setip", set_ip_body(name, "172.16.5.6", "172.16.5.1"), json_type).body, "OK");
    EXPECT_EQ(kernel_addresses("eth3"), Strings{"172.16.5.6/24"});
    EXPECT_EQ(e2e::http("POST", "/setip", guarded_body(name, "172.16.5.7", "172.16.5.1", 60), json_type).body, "OK");
    EXPECT_EQ(pending().at("connection"), json::value(name));
    EXPECT_EQ(kernel_addresses("eth3"), Strings{"172.16.5.7/24"});
    EXPECT_EQ(e2e::http("POST", "/setip/keep").body, "OK");
    EXPECT_EQ(stored_ipv4(name), "manual\n172.16.5.7/24\n172.16.5.1");
    EXPECT_THAT(service.err(), ::testing::Not(HasSubstr("????")));
    EXPECT_THAT(service.out(), HasSubstr("do keep ip: " + name + "\n"));
}

}  // namespace
}  // namespace kvm::real
