// The configuration page of the shipped binary carries the device's data as
// read from the (simulated) controller: the installed-package identity, the
// GPIO expander lines and the network interfaces, each as compact JSON in a
// script string.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/device_profile_record.h"
#include "comm/gpio_chip_record.h"
#include "comm/net_info_record.h"
#include "e2e_harness.h"

namespace kvm::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// What the default simulated controller shows (sim/README.md).
const std::string default_info = json_text(DeviceProfile{"255", "vx3568-hmi"});
// Chips in by-name order of their sysfs paths: gpiochip10 (1-0020) before
// gpiochip2 (1-0021). The empty line name (line 2) has no member; "NC" names
// lines 4 and 5 and keeps its first place with the later number.
const std::string default_gpiochips = json_text(GpioChipMap{{
    {"10", GpioChipInfo{{{"DO_0", 496}, {"DO_1", 497}, {"DO_3", 499}, {"NC", 501}, {"RUN_LED", 502}}}},
    {"2", GpioChipInfo{{{"BUZZER", 480}}}},
}});
// lo, docker0, br-5a1e3c and can0 are left out; eth1's second address wins, with
// its prefix; eth1 uses the name server its DHCP server gave.
const NetInfo eth0_default{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 1",
                           .is_auto = false,
                           .ip = "192.168.1.10",
                           .prefix = 24,
                           .gw = "192.168.1.1",
                           .dns = std::vector<std::string>{"192.168.1.1"}};
const NetInfo eth1_default{.wifi = false,
                           .connected = true,
                           .connection = "Wired connection 2",
                           .is_auto = true,
                           .ip = "10.20.0.7",
                           .prefix = 16,
                           .gw = "192.168.2.1",
                           .dns = std::vector<std::string>{"192.168.2.1"}};
const NetInfo wlan0_default{.wifi = true, .connected = false, .connection = "--"};

std::string nets(const NetInfo& eth0, const NetInfo& eth1 = eth1_default, const NetInfo& wlan0 = wlan0_default) {
    return json_text(NetInterfaceMap{{{"eth0", eth0}, {"eth1", eth1}, {"wlan0", wlan0}}});
}

/// `info` with `change` made to it.
NetInfo with(NetInfo info, const std::function<void(NetInfo&)>& change) {
    change(info);
    return info;
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string page_template() {
    std::ifstream in(source_dir() / "templates" / "index.html", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PageData : public SimTest {};

TEST_F(PageData, BothRoutesCarryTheDefaultControllerData) {
    Service service;
    for (const auto& [route, name] : {std::pair{"/", "user"}, std::pair{"/admin", "admin"}}) {
        SCOPED_TRACE(route);
        const auto reply = http("GET", route);
        ASSERT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(script_string(reply.body, "g_name"), name);
        EXPECT_EQ(script_string(reply.body, "g_info_str"), default_info);
        EXPECT_EQ(script_string(reply.body, "gpiochips_str"), default_gpiochips);
        EXPECT_EQ(script_string(reply.body, "nets_str"), nets(eth0_default));
    }
    EXPECT_EQ(service.stop(), 0);
}

TEST_F(PageData, OnePageRequestAsksTheHostOnceForEachFact) {
    Service service;
    sim::clear_calls();
    ASSERT_EQ(http("GET", "/").status, 200u);
    // The package listing, per kept interface its device, and for a
    // connected one its connection's method, named after the keyword "id".
    // The listing and the interfaces are asked side by side, in any order;
    // a connection only after its device.
    using Argv = std::vector<std::string>;
    const auto calls = sim::calls();
    EXPECT_THAT(calls, UnorderedElementsAre(Argv{"dpkg", "-l"},                                               //
                                            Argv{"nmcli", "device", "show", "eth0"},                          //
                                            Argv{"nmcli", "connection", "show", "id", "Wired connection 1"},  //
                                            Argv{"nmcli", "device", "show", "eth1"},                          //
                                            Argv{"nmcli", "connection", "show", "id", "Wired connection 2"},  //
                                            Argv{"nmcli", "device", "show", "wlan0"}));
    const auto at = [&](const Argv& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
    EXPECT_LT(at({"nmcli", "device", "show", "eth0"}), at({"nmcli", "connection", "show", "id", "Wired connection 1"}));
    EXPECT_LT(at({"nmcli", "device", "show", "eth1"}), at({"nmcli", "connection", "show", "id", "Wired connection 2"}));
}

/// Starts the service with wrappers first on PATH: each runs its bash lines
/// (program, lines), then the simulated program with the same arguments.
std::unique_ptr<Service> service_with_wrappers(const std::vector<std::pair<std::string, std::string>>& wrappers) {
    const auto bin = sim::state_dir() / "wrapper-bin";
    std::filesystem::remove_all(bin);
    std::filesystem::create_directories(bin);
    for (const auto& [program, lines] : wrappers) {
        {
            std::ofstream wrapper(bin / program);
            wrapper << "#!/bin/bash\n"
                    << lines << "exec \"" << (source_dir() / "sim/bin" / program).string() << "\" \"$@\"\n";
        }
        std::filesystem::permissions(bin / program, std::filesystem::perms::owner_all);
    }
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    auto service = std::make_unique<Service>();
    ::setenv("PATH", path.c_str(), 1);
    return service;
}

/// Starts the service with the simulated `program` waiting `seconds` before
/// it answers when its argument vector holds `word` (any call when `word` is
/// empty).
struct SlowProgram {
    std::string program;
    std::string word;
    std::string seconds;
};

std::unique_ptr<Service> service_with_slow(const std::vector<SlowProgram>& slow) {
    std::vector<std::pair<std::string, std::string>> wrappers;
    for (const auto& s : slow)
        wrappers.emplace_back(s.program, s.word.empty() ? "sleep " + s.seconds + "\n"
                                                        : "for a in \"$@\"; do [ \"$a\" = '" + s.word +
                                                              "' ] && sleep " + s.seconds + "; done\n");
    return service_with_wrappers(wrappers);
}

/// Starts the service with every run of the simulated `programs` waiting (20
/// s at most) until the whole of its group runs at the same time, and
/// recording in "meetings" whether it met them ("met") or not ("alone"). A
/// group is the runs with `word` among their arguments when `word` is one of
/// `groups`' words, and the runs of `others` otherwise; its size is the number
/// beside it. Runs made one after another never meet their whole group; no
/// clock decides it, so a loaded machine cannot change the outcome.
std::unique_ptr<Service> service_with_meetings(const std::vector<std::string>& programs,
                                               const std::vector<std::pair<std::string, int>>& groups, int others) {
    std::filesystem::remove_all(sim::state_dir() / "meeting");
    std::filesystem::remove(sim::state_dir() / "meetings");
    std::string lines =
        "d=\"$KT_SIM_STATE/meeting\"\n"
        "mkdir -p \"$d\"\n"
        "group=others need=" +
        std::to_string(others) + "\n";
    for (std::size_t i = 0; i < groups.size(); ++i)
        lines += "for a in \"$@\"; do [ \"$a\" = '" + groups[i].first + "' ] && group=g" + std::to_string(i) +
                 " need=" + std::to_string(groups[i].second) + "; done\n";
    lines +=
        ": >\"$d/$group.$$\"\n"
        "result=alone\n"
        "for ((i = 0; i < 400; i++)); do\n"
        "  if [ -e \"$d/met.$$\" ]; then result=met; break; fi\n"
        "  runs=(\"$d\"/$group.*)\n"
        "  if [ ${#runs[@]} -ge $need ]; then\n"
        "    for r in \"${runs[@]}\"; do : >\"$d/met.${r##*.}\"; done\n"
        "    result=met; break\n"
        "  fi\n"
        "  sleep 0.05\n"
        "done\n"
        "echo \"$result $*\" >>\"$KT_SIM_STATE/meetings\"\n"
        "rm -f \"$d/$group.$$\"\n";
    std::vector<std::pair<std::string, std::string>> wrappers;
    for (const auto& program : programs) wrappers.emplace_back(program, lines);
    return service_with_wrappers(wrappers);
}

TEST_F(PageData, LogLinesOfAPageComeInTheOrderOfItsSteps) {
    // eth0's device is the slowest to answer: the lines still follow the
    // steps (expander chips, then the interfaces by name), each interface's
    // lines together.
    const auto service = service_with_slow({{"nmcli", "eth0", "0.3"}});
    const auto out_before = service->out();
    ASSERT_EQ(http("GET", "/").status, 200u);
    const auto out = service->out().substr(out_before.size());
    const std::string expected_nets =
        "[Debug] found net device: eth0\n[Debug] net info: " + json_text(eth0_default) +
        "\n[Debug] found net device: eth1\n[Debug] net info: " + json_text(eth1_default) +
        "\n[Debug] found net device: wlan0\n[Debug] net info: " + json_text(wlan0_default) + "\n";
    EXPECT_TRUE(out.ends_with(expected_nets)) << out;
    EXPECT_EQ(out.find("[Debug]"), out.find("[Debug] found gpiochip")) << out;
    EXPECT_LT(out.rfind("[Debug] found gpiochip"), out.find("[Debug] found net device")) << out;
}

TEST_F(PageData, ThePagesProgramsRunSideBySide) {
    // dpkg and the three devices are asked at once, then the two connected
    // devices' connections (each as soon as its device has answered): all
    // four of the first and both of the second run at the same time.
    // Programs run one after another would never meet their whole group.
    const auto service = service_with_meetings({"dpkg", "nmcli"}, {{"connection", 2}}, 4);
    const auto reply = http("GET", "/");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(script_string(reply.body, "nets_str"), nets(eth0_default));
    const auto meetings = sim::read_file("meetings");
    EXPECT_EQ(meetings.find("alone"), std::string::npos) << "the page's programs ran one after another:\n" << meetings;
    EXPECT_EQ(std::count(meetings.begin(), meetings.end(), '\n'), 6) << meetings;
}

struct StateCase {
    const char* what;
    std::function<void()> change;  // applied to the default state before the service starts
    std::string info;
    std::string nets;
    std::vector<std::string> expected_call;  // one call the page request must make, if any
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.what; }

class PageDataState : public SimTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(PageDataState, PageShowsTheControllerAsItIsNow) {
    const auto& c = GetParam();
    c.change();
    Service service;
    sim::clear_calls();
    const auto reply = http("GET", "/");
    ASSERT_EQ(reply.status, 200u);
    EXPECT_EQ(script_string(reply.body, "g_info_str"), c.info);
    EXPECT_EQ(script_string(reply.body, "gpiochips_str"), default_gpiochips);
    EXPECT_EQ(script_string(reply.body, "nets_str"), c.nets);
    if (!c.expected_call.empty()) {
        EXPECT_THAT(sim::calls(), Contains(c.expected_call));
    }
    // Data never closes the page's script element early.
    EXPECT_EQ(count(reply.body, "</script"), count(page_template(), "</script"));
}

const std::string odd_name = R"(Bob's "line" \ </script><b>)";

INSTANTIATE_TEST_SUITE_P(
    Cases, PageDataState,
    ::testing::Values(StateCase{"no maker packages give an empty profile",
                                [] {
                                    sim::remove_file("model");
                                    sim::remove_file("edition");
                                },
                                json_text(DeviceProfile{}),
                                nets(eth0_default),
                                {}},
                      StateCase{"another model and edition",
                                [] {
                                    sim::write_file("model", "tmx-ec1\n");
                                    sim::write_file("edition", "130\n");
                                },
                                json_text(DeviceProfile{"130", "tmx-ec1"}),
                                nets(eth0_default),
                                {}},
                      StateCase{"a model listed before the runtime package comes first",
                                [] { sim::write_file("model", "abc\n"); },
                                json_text(DeviceProfile{"255", "abc", true}),
                                nets(eth0_default),
                                {}},
                      StateCase{"a package description naming a firmware package is not the model",
                                [] {
                                    sim::write_file(
                                        "extra-packages",
                                        "ii\tkt-codesys-301\t1.0\tall\ttest package for kt-x-firmware devices\n");
                                },
                                default_info,
                                nets(eth0_default),
                                {}},
                      StateCase{"quote and backslash in the model are JSON-escaped",
                                [] { sim::write_file("model", "z\"b\\c\n"); },
                                json_text(DeviceProfile{"255", "z\"b\\c"}),
                                nets(eth0_default),
                                {}},
                      StateCase{"a connection name with quotes, backslash and a closing tag",
                                [] {
                                    sim::set_value("connections/1", "id", odd_name);
                                    sim::set_value("devices/eth0", "connection", odd_name);
                                },
                                default_info,
                                nets(with(eth0_default, [](NetInfo& eth0) { eth0.connection = odd_name; })),
                                {"nmcli", "connection", "show", "id", odd_name}},
                      StateCase{"a disconnected device",
                                [] {
                                    sim::set_value("devices/eth0", "state", "30 (disconnected)");
                                    sim::set_value("devices/eth0", "connection", "");
                                },
                                default_info,
                                nets(NetInfo{.wifi = false, .connected = false, .connection = "--"}),
                                {}},
                      StateCase{"a device connected externally is not connected",
                                [] { sim::set_value("devices/eth1", "state", "100 (connected (externally))"); },
                                default_info,
                                nets(eth0_default, with(eth1_default,
                                                        [](NetInfo& eth1) {
                                                            eth1.connected = false;
                                                            eth1.is_auto.reset();
                                                        })),
                                {}}),
    [](const auto& row) {
        std::string name;
        for (const char* p = row.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

}  // namespace
}  // namespace kvm::e2e
