#include "main/device_reading.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "../comm/test_support.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string field(const std::string& label, const std::string& value) {
    std::string line = label;
    line.resize(40, ' ');
    return line + value + "\n";
}

/// Standard output and standard error both into one file while it lives,
/// so that the order of lines across the two streams shows.
class CapturedLog {
public:
    CapturedLog() : saved_err_(::dup(STDERR_FILENO)) { ::dup2(STDOUT_FILENO, STDERR_FILENO); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;
    ~CapturedLog() { restore(); }
    std::string text() { return out_.text(); }
    void restore() {
        if (saved_err_ < 0) return;
        ::dup2(saved_err_, STDERR_FILENO);
        ::close(saved_err_);
        saved_err_ = -1;
        out_.restore();
    }

private:
    test::CapturedFd out_{STDOUT_FILENO};
    int saved_err_;
};

// The host programs run side by side and end in another order than the
// reading's steps (the listing last, the first interface after the second),
// yet every line, the "[Error] ..." lines of failing runs included, comes in
// the order of the steps done one after another: the listing, the GPIO
// chips, then each interface in name order with its own lines together.
TEST(ReadDevice, LogsInTheOrderOfItsStepsWhateverOrderTheProgramsEnd) {
    test::TempDir sysfs;
    const fs::path chip = sysfs.path() / "sys/bus/i2c/drivers/pca953x/0-0020";
    test::write_file(chip / "gpio/gpiochip496/base", "496\n");
    test::write_file(chip / "gpiochip2/of_node/gpio-line-names", "DI1\0DO1\0"s);
    fs::create_directories(sysfs.path() / "sys/class/net/eth0");
    fs::create_directories(sysfs.path() / "sys/class/net/eth1");

    test::FakeHost host({"dpkg", "nmcli"});
    host.answer({"dpkg", "-l"}, "", "dpkg: error: database locked\n", 2);
    host.delay({"dpkg", "-l"}, "0.4");
    const std::string wired = "Wired connection 1";
    host.answer({"nmcli", "device", "show", "eth0"},
                field("GENERAL.TYPE:", "ethernet") + field("GENERAL.STATE:", "100 (connected)") +
                    field("GENERAL.CONNECTION:", wired) + field("IP4.ADDRESS[1]:", "192.168.1.10/24"));
    host.delay({"nmcli", "device", "show", "eth0"}, "0.2");
    host.answer({"nmcli", "connection", "show", "id", wired}, "", "Error: no such profile.\n", 10);
    host.answer({"nmcli", "device", "show", "eth1"}, "", "Error: Device 'eth1' not found.\n", 10);

    CapturedLog log;
    const DeviceReading reading = read_device(sysfs.path().string());
    const std::string text = log.text();
    log.restore();

    const NetInfo eth0{.wifi = false,
                       .connected = true,
                       .connection = "Wired connection 1",
                       .ip = "192.168.1.10",
                       .prefix = 24,
                       .dns = std::vector<std::string>{}};
    EXPECT_EQ(reading.identity, DeviceProfile{});
    EXPECT_EQ(reading.gpio, (GpioChipMap{{{"2", GpioChipInfo{{{"DI1", 496}, {"DO1", 497}}}}}}));
    EXPECT_EQ(reading.nets, (NetInterfaceMap{{{"eth0", eth0}}}));
    EXPECT_EQ(text,
              "[Error] dpkg: run error[exit status: 2]: dpkg: error: database locked\n\n"
              "[Debug] found gpiochip: gpiochip2, base: 496\n"
              "[Debug] found net device: eth0\n"
              "[Error] nmcli: run error[exit status: 10]: Error: no such profile.\n\n"
              "[Debug] net info: " +
                  json_text(eth0) +
                  "\n"
                  "[Debug] found net device: eth1\n"
                  "[Error] nmcli: run error[exit status: 10]: Error: Device 'eth1' not found.\n\n");

    // Each failed run names the member it leaves out, with its log line.
    const std::string dpkg_failed = "dpkg: run error[exit status: 2]: dpkg: error: database locked";
    const std::string lookup_failed = "nmcli: run error[exit status: 10]: Error: no such profile.";
    const std::string eth1_failed = "nmcli: run error[exit status: 10]: Error: Device 'eth1' not found.";
    ASSERT_EQ(reading.errors.size(), 3u);
    EXPECT_EQ(reading.errors[0].part, "/identity");
    EXPECT_EQ(reading.errors[0].reason, dpkg_failed);
    EXPECT_EQ(reading.errors[1].part, "/nets/eth0/auto");
    EXPECT_EQ(reading.errors[1].reason, lookup_failed);
    EXPECT_EQ(reading.errors[2].part, "/nets/eth1");
    EXPECT_EQ(reading.errors[2].reason, eth1_failed);
}

// A reading where every program fails at once, as with NetworkManager
// stopped: every interface is named with the program's first line only, an
// interface name that a JSON Pointer must escape included.
TEST(ReadDevice, EveryFailedInterfaceIsNamedWithTheFirstLineOfItsMessage) {
    test::TempDir sysfs;
    fs::create_directories(sysfs.path() / "sys/class/net/eth0");
    fs::create_directories(sysfs.path() / "sys/class/net/v~lan");
    test::FakeHost host({"dpkg", "nmcli"});
    host.answer({"dpkg", "-l"}, "ii  kt-codesys-255 1.0 arm64 x\n");
    const std::string stopped = "\nError: NetworkManager is not running.\nsecond line\n";
    host.answer({"nmcli", "device", "show", "eth0"}, "", stopped, 8);
    host.answer({"nmcli", "device", "show", "v~lan"}, "", stopped, 8);

    test::CapturedFd err(STDERR_FILENO);
    test::CapturedFd out(STDOUT_FILENO);
    const DeviceReading reading = read_device(sysfs.path().string());
    out.restore();
    err.restore();

    const std::string line = "nmcli: run error[exit status: 8]: Error: NetworkManager is not running.";
    EXPECT_EQ(reading.identity, (DeviceProfile{"255", std::nullopt}));
    EXPECT_EQ(reading.nets, NetInterfaceMap{});
    ASSERT_EQ(reading.errors.size(), 2u);
    EXPECT_EQ(reading.errors[0].part, "/nets/eth0");
    EXPECT_EQ(reading.errors[0].reason, line);
    EXPECT_EQ(reading.errors[1].part, "/nets/v~0lan");
    EXPECT_EQ(reading.errors[1].reason, line);
}

// The JSON form of a reading, the answer of /api/device: members in order,
// each part the JSON form of its record, the failures keyed by their parts.
TEST(DeviceJson, PartsInOrderAndErrorsByPart) {
    const DeviceReading everything_read{
        DeviceProfile{"255", std::nullopt}, GpioChipMap{}, NetInterfaceMap{{{"eth0", NetInfo{.wifi = false}}}}, {}};
    EXPECT_EQ(device_json(everything_read),
              R"({"version":1,"identity":{"power":"255"},"gpio":{},"nets":{"eth0":{"wifi":false}},"errors":{}})");

    const DeviceReading failed{DeviceProfile{},
                               GpioChipMap{{{"2", GpioChipInfo{{{"DI1", 496}, {"DO1", 497}}}}}},
                               NetInterfaceMap{},
                               {{"/identity", "dpkg: run error[exit status: 2]: \"locked\""},
                                {"/nets/eth0/auto", "no such profile."},
                                {"/nets/v~0lan", "not running."}}};
    EXPECT_EQ(device_json(failed),
              R"({"version":1,"identity":{},"gpio":{"2":{"DI1":496,"DO1":497}},"nets":{},"errors":{)"
              R"("/identity":"dpkg: run error[exit status: 2]: \"locked\"","/nets/eth0/auto":"no such profile.",)"
              R"("/nets/v~0lan":"not running."}})");
}

TEST(DeviceJson, PointerTokensEscapeTildeAndSlash) {
    EXPECT_EQ(json_pointer_token("eth0"), "eth0");
    EXPECT_EQ(json_pointer_token("a/b~c"), "a~1b~0c");
    EXPECT_EQ(json_pointer_token("~1"), "~01");
}

}  // namespace
}  // namespace kvm
