// The program as the package installs it (unpacked from the .deb), run on the
// simulated controller the way its systemd unit runs it: no arguments, in an
// empty working folder that stands for /var/lib/keltran-vexa-manager.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kvm::e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

const fs::path package_root = KVM_PACKAGE_ROOT;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the systemd units the package installs.
std::vector<std::string> packaged_units() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(package_root / "lib/systemd/system"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PackagedProgram, ShowsTheControllerOnItsPage) {
    // The harness starts the unpacked program, not the one of the build.
    ASSERT_EQ(service_binary(), package_root / "usr/bin/keltran-vexa-manager");
    Service service;
    auto reply = http("GET", "/");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(script_string(reply.body, "g_info_str"), R"({"power":"255","firmware":"vx3568-hmi"})");
    EXPECT_THAT(reply.body, HasSubstr("PLC Setting"));
    EXPECT_EQ(service.stop(), 0) << service.err();
}

TEST(PackagedProgram, WritesTheDeviceFilesBelowItsWorkingFolder) {
    Service service;
    auto reply = http("POST", "/devdesc");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(reply.body, "/static/Devdesc.zip");
    const fs::path zip = service.workdir() / "static/Devdesc.zip";
    ASSERT_TRUE(fs::is_regular_file(zip));
    EXPECT_TRUE(fs::is_regular_file(service.workdir() / "static/devdescs/KELTRA-VX3568-HMI-255-ARM64.devdesc.xml"));
    auto download = http("GET", "/static/Devdesc.zip");
    ASSERT_EQ(download.status, 200u);
    EXPECT_EQ(download.body.substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(download.body, read_bytes(zip));
}

TEST(PackagedProgram, CloseDisablesAndStopsTheUnitThePackageInstalls) {
    // The unit the program switches off is the one the package ships, and
    // the unit it starts to disable that one is the package's too.
    ASSERT_THAT(packaged_units(), ElementsAre("keltran-vexa-manager-disable.service",
                                              "keltran-vexa-manager-probe@.service", "keltran-vexa-manager.service"));
    const std::string disabler = packaged_units().front();
    const std::string unit = packaged_units().back();
    Service service;
    sim::clear_calls();
    auto reply = http("POST", "/close");
    ASSERT_EQ(reply.status, 200u) << service.err();
    EXPECT_EQ(sim::calls(), (Calls{{"systemctl", "start", disabler}, {"systemctl", "stop", "--no-block", unit}}));
}

TEST(PackagedProgram, AnAddressChangeFirstStartsAnInstanceOfTheProbeUnitThePackageInstalls) {
    Service service;
    sim::clear_calls();
    auto reply = http("POST", "/setip", R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})",
                      {{"Content-Type", "application/json"}});
    ASSERT_EQ(reply.body, "OK") << service.err();
    const auto calls = sim::calls();
    const auto start = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return call.size() == 3 && call[0] == "systemctl" && call[1] == "start";
    });
    ASSERT_NE(start, calls.end()) << "no systemctl start";
    const auto modify = std::find_if(calls.begin(), calls.end(), [](const auto& call) {
        return std::find(call.begin(), call.end(), "modify") != call.end();
    });
    EXPECT_LT(start - calls.begin(), modify - calls.begin()) << "the probe comes before the change";
    // keltran-vexa-manager-probe@eth0-10.1.2.3.service: an instance of the
    // packaged template.
    const std::string started = (*start)[2];
    const auto at = started.find('@');
    ASSERT_NE(at, std::string::npos) << started;
    EXPECT_EQ(started.substr(at), "@eth0-10.1.2.3.service");
    EXPECT_TRUE(fs::is_regular_file(package_root / "lib/systemd/system" / (started.substr(0, at) + "@.service")))
        << started;
}

}  // namespace
}  // namespace kvm::e2e
