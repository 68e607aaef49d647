// The page and /setip of the shipped binary against a real NetworkManager
// (tests/real/enter --network-manager: eth0..eth3 with the profiles "Plant
// LAN", "Cell network", "Lab DHCP" and "Spare port"). Only systemctl is a
// fake; where a controller's restart of NetworkManager would apply a changed
// profile, the test brings the profile up itself.
#include <algorithm>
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
        const auto fields = split(
            nmcli_get({"GENERAL.TYPE,GENERAL.STATE,GENERAL.CONNECTION,IP4.ADDRESS,IP4.GATEWAY", "device", "show",
                       name}),
            "\n");
        if (fields.size() != 5) {
            ADD_FAILURE() << name << ": " << fields.size() << " fields";
            continue;
        }
        const auto& type = fields[0];
        const auto& state = fields[1];
        const auto& connection = fields[2];
        const auto& addresses = fields[3];
        const auto& gateway = fields[4];
        json::object info;
        info["wifi"] = type == "wifi";
        info["connected"] = state == "100 (connected)";
        info["connection"] = connection.empty() ? "--" : connection;
        if (info["connected"].as_bool())
            info["auto"] = nmcli_get({"ipv4.method", "connection", "show", "id", connection}) != "manual";
        // The device lists its addresses with " | " between them; the page
        // shows the last one, without its prefix length.
        if (!addresses.empty()) {
            const auto last = split(addresses, " | ").back();
            info["ip"] = last.substr(0, last.find('/'));
        }
        if (!gateway.empty()) info["gw"] = gateway;
        map[name] = std::move(info);
    }
    return json::serialize(map);
}

std::string page_nets() {
    const auto reply = e2e::http("GET", "/");
    EXPECT_EQ(reply.status, 200u);
    return e2e::script_string(reply.body, "nets_str");
}

json::object page_net(const std::string& name) {
    return json::parse(page_nets()).as_object().at(name).as_object();
}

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
              R"("ip":"192.168.10.20","gw":"192.168.10.1"})");
    // Two addresses: the device lists the profile's first address last.
    EXPECT_EQ(json::serialize(map.at("eth1")),
              R"({"wifi":false,"connected":true,"connection":"Cell network","auto":false,)"
              R"("ip":"10.20.0.7","gw":"10.20.0.1"})");
    // Automatic without a lease: still connecting, so the method is not asked.
    EXPECT_EQ(json::serialize(map.at("eth2")), R"({"wifi":false,"connected":false,"connection":"Lab DHCP"})");
    EXPECT_EQ(json::serialize(map.at("eth3")), R"({"wifi":false,"connected":false,"connection":"--"})");
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(RealNetworkManager, SetIpChangesTheAddress) {
    e2e::Service service;
    const auto reply = e2e::http("POST", "/setip", set_ip_body("Plant LAN", "192.168.10.77", "192.168.10.254"),
                                 json_type);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(e2e::sim::calls(), (Calls{{"systemctl", "restart", "NetworkManager.service"}}));
    EXPECT_EQ(stored_ipv4("Plant LAN"), "manual\n192.168.10.77/24\n192.168.10.254");

    run("nmcli", {"connection", "up", "id", "Plant LAN"});
    EXPECT_EQ(json::serialize(page_net("eth0")),
              R"({"wifi":false,"connected":true,"connection":"Plant LAN","auto":false,)"
              R"("ip":"192.168.10.77","gw":"192.168.10.254"})");
    EXPECT_THAT(run("ip", {"-4", "-o", "address", "show", "dev", "eth0"}), HasSubstr(" 192.168.10.77/24 "));
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
    EXPECT_THAT(service.out(), HasSubstr("do set ip: Plant LAN, 192.168.10.77, 192.168.10.254\n"));
}

TEST_F(RealNetworkManager, AddressZeroSwitchesToAutomatic) {
    e2e::Service service;
    const auto reply = e2e::http("POST", "/setip", set_ip_body("Cell network", "0.0.0.0", "10.20.0.1"), json_type);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, "OK");
    EXPECT_EQ(e2e::sim::calls(), (Calls{{"systemctl", "restart", "NetworkManager.service"}}));
    // Only the method changes; the stored addresses and gateway stay.
    EXPECT_EQ(stored_ipv4("Cell network"), "auto\n10.20.0.7/16, 10.30.0.9/24\n10.20.0.1");

    // eth1's link has a DHCP server: the profile comes up with a lease.
    // NetworkManager applies the stored addresses and gateway beside it.
    run("nmcli", {"connection", "up", "id", "Cell network"});
    EXPECT_THAT(nmcli_get({"IP4.ADDRESS", "device", "show", "eth1"}), HasSubstr("10.40.0."));
    const auto eth1 = page_net("eth1");
    EXPECT_EQ(eth1.at("connected"), true) << eth1;
    EXPECT_EQ(eth1.at("auto"), true) << eth1;
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
}

TEST_F(RealNetworkManager, AutomaticWithoutALeaseIsNotConnected) {
    // "Plant LAN" switched to automatic on a link where no DHCP server
    // answers: the device waits for a lease, still showing the static
    // addresses it had, and is not connected, so the page does not ask for
    // its method.
    e2e::Service service;
    ASSERT_EQ(e2e::http("POST", "/setip", set_ip_body("Plant LAN", "0.0.0.0", ""), json_type).body, "OK");
    run("nmcli", {"--wait", "0", "connection", "up", "id", "Plant LAN"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (nmcli_get({"GENERAL.STATE", "device", "show", "eth0"}) != "70 (connecting (getting IP configuration))") {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "eth0 never waits for a lease";
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(json::serialize(page_net("eth0")),
              R"({"wifi":false,"connected":false,"connection":"Plant LAN","ip":"192.168.10.20","gw":"192.168.10.1"})");
    EXPECT_EQ(page_nets(), nets_reported_by_nmcli());
}

struct RefusedCase {
    const char* what;
    std::string connection;
    std::string ip;
    std::string reason;  // part of the one-line answer
};

// A change nmcli refuses is answered with nmcli's reason instead of "OK",
// and NetworkManager is not restarted: nothing changed.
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
        EXPECT_TRUE(calls.empty()) << "NetworkManager restarted";
    }
}

}  // namespace
}  // namespace kvm::real
