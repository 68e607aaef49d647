/*
 * Checks how GPIO expander chips of the pca953x driver are found in sysfs and how the resulting
 * map is written as JSON. The tests of get_gpiochips build a small tree in a TempDir and pass it
 * as the root, so the machine's own chips play no part. A line's number is the chip's base plus
 * the position of its name in the NUL-separated list. Most of these tests also capture stdout,
 * where a chip is logged once its base is known, even if it is then left out of the map.
 */
#include "comm/gpio_chips.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

GpioChipInfo lines(std::vector<GpioLine> list) { return {std::move(list)}; }
// This has to stand above the fixture GpioChip: below that class the plain name would mean the
// fixture and no longer the library's type. Chips and lines are given as lists because their order
// is part of the result.
GpioChipMap chips(std::vector<GpioChip> list) { return {std::move(list)}; }

fs::path driver_dir(const fs::path& root) { return root / "sys/bus/i2c/drivers/pca953x"; }

/// One expander chip laid out as sysfs shows it: <device>/<chip>/of_node/
/// gpio-line-names and <device>/gpio/<gpio_entry>/base.
void add_chip(const fs::path& device, const std::string& chip, const std::optional<std::string>& base,
              const std::optional<std::string>& names, const std::string& gpio_entry = "gpiochip496") {
    // of_node is made in any case, while an absent base or names leaves out just that file, so a
    // row can tell a missing file from an empty one. The base lies under the device, not under the
    // chip: chips added to one device with the same gpio_entry share one base file, and the last
    // call sets it.
    fs::create_directories(device / chip / "of_node");
    if (base) test::write_file(device / "gpio" / gpio_entry / "base", *base);
    if (names) test::write_file(device / chip / "of_node/gpio-line-names", *names);
}

// `base` and `names` are the raw contents of the two files, `log` the whole text expected on
// stdout.
struct ChipCase {
    const char* what;
    std::string chip;
    std::optional<std::string> base;
    std::optional<std::string> names;
    GpioChipMap map;
    std::string log;
};

std::ostream& operator<<(std::ostream& os, const ChipCase& c) { return os << c.what; }

class GpioChip : public ::testing::TestWithParam<ChipCase> {};

TEST_P(GpioChip, MapAndLog) {
    const ChipCase& c = GetParam();
    test::TempDir root;
    add_chip(driver_dir(root.path()) / "0-0020", c.chip, c.base, c.names);
    test::CapturedFd out(STDOUT_FILENO);
    const GpioChipMap map = get_gpiochips(root.path().string());
    const std::string log = out.text();
    // stdout is given back before the checks, because GoogleTest writes its reports there too.
    out.restore();
    EXPECT_EQ(map, c.map);
    EXPECT_EQ(log, c.log);
}

const std::string logged_496 = "[Debug] found gpiochip: gpiochip2, base: 496\n";

// A usable base is a decimal number from 1 to 4294967295 with at most one plus sign, after white
// space is trimmed from both ends; otherwise the chip is neither logged nor listed. An empty name
// uses up its number: with base 496, A, an empty name and C give A 496 and C 498. A repeated name
// keeps its first place and takes the later number, so A, B, A from base 10 gives A 12, B 11. The
// suffix s on the name lists is needed, as a plain literal would end at its first NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, GpioChip,
    ::testing::Values(
        ChipCase{"empty name between names keeps its number", "gpiochip2", "496\n", "A\0\0C\0"s,
                 chips({{"2", lines({{"A", 496}, {"C", 498}})}}), logged_496},
        ChipCase{"plus sign and line feed around the base", "gpiochip2", "+512\n", "X\0"s,
                 chips({{"2", lines({{"X", 512}})}}), "[Debug] found gpiochip: gpiochip2, base: 512\n"},
        ChipCase{"blanks and leading zeros", "gpiochip2", " \t0496 \n", "A\0"s, chips({{"2", lines({{"A", 496}})}}),
                 logged_496},
        ChipCase{"Unicode white space is trimmed too", "gpiochip2",
                 "\xc2\xa0"
                 "496\xe3\x80\x80",
                 "A\0"s, chips({{"2", lines({{"A", 496}})}}), logged_496},
        ChipCase{"largest base", "gpiochip2", "4294967295", "A\0"s, chips({{"2", lines({{"A", 4294967295}})}}),
                 "[Debug] found gpiochip: gpiochip2, base: 4294967295\n"},
        ChipCase{"base 0", "gpiochip2", "0\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"negative base", "gpiochip2", "-1\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"base above 32 bits", "gpiochip2", "4294967296\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"text base", "gpiochip2", "abc\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"hexadecimal base", "gpiochip2", "0x10\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"two plus signs", "gpiochip2", "++5\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"plus sign alone", "gpiochip2", "+\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"blank inside the base", "gpiochip2", "4 96\n", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"empty base file", "gpiochip2", "", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"base file not UTF-8", "gpiochip2", "496\xff", "A\0"s, GpioChipMap{}, ""},
        ChipCase{"no base file", "gpiochip2", std::nullopt, "A\0"s, GpioChipMap{}, ""},
        ChipCase{"no line names: logged yet left out", "gpiochip2", "496\n", std::nullopt, GpioChipMap{}, logged_496},
        ChipCase{"line names not UTF-8: logged yet left out", "gpiochip2", "496\n", "A\0\xff\0"s, GpioChipMap{},
                 logged_496},
        ChipCase{"chip name without digits: logged yet left out", "gpiochip", "496\n", "A\0"s, GpioChipMap{},
                 "[Debug] found gpiochip: gpiochip, base: 496\n"},
        ChipCase{"chip number found later in the name", "gpiochip-gpiochip07x", "496\n", "A\0"s,
                 chips({{"07", lines({{"A", 496}})}}), "[Debug] found gpiochip: gpiochip-gpiochip07x, base: 496\n"},
        ChipCase{"repeated name takes the later number in the first place", "gpiochip2", "10\n", "A\0B\0A\0"s,
                 chips({{"2", lines({{"A", 12}, {"B", 11}})}}), "[Debug] found gpiochip: gpiochip2, base: 10\n"},
        ChipCase{"last name without NUL", "gpiochip2", "496\n", "A\0B"s,
                 chips({{"2", lines({{"A", 496}, {"B", 497}})}}), logged_496},
        ChipCase{"empty name list gives an empty chip", "gpiochip2", "496\n", "", chips({{"2", lines({})}}),
                 logged_496},
        ChipCase{"non-ASCII and special characters in names", "gpiochip2", "496\n",
                 "L\xc3\xbc"
                 "fter\0say \"hi\"\\\n\0"s,
                 chips({{"2", lines({{"L\xc3\xbc"
                                      "fter",
                                      496},
                                     {"say \"hi\"\\\n", 497}})}}),
                 logged_496}),
    [](const auto& row) { return test::case_name(row.param.what); });

// The JSON form that /api/device and the page carry: chips and lines in
// order, numbers as whole numbers, names escaped.
TEST(GpioChipJson, ChipsAndLinesInOrder) {
    // A chip's key is the text of its number, so 07 keeps its zero, and 10 stays ahead of 2 when
    // the map has it so. A chip without lines is still written, as an empty object.
    const std::vector<std::pair<GpioChipMap, std::string>> cases = {
        {GpioChipMap{}, "{}"},
        {chips({{"2", lines({})}}), R"({"2":{}})"},
        {chips({{"10", lines({{"Y", 200}})}, {"2", lines({{"B", 4294967295}, {"A", 0}})}}),
         R"({"10":{"Y":200},"2":{"B":4294967295,"A":0}})"},
        {chips({{"07", lines({{"say \"hi\"\\\n</script>", 497}})}}), R"({"07":{"say \"hi\"\\\n</script>":497}})"},
    };
    for (const auto& [map, json] : cases) EXPECT_EQ(json_text(map), json);
}

TEST(GetGpioChips, OrderByDeviceThenChipNameAsText) {
    test::TempDir root;
    const fs::path drivers = driver_dir(root.path());
    // The chips are added in another order than the one expected, so the result cannot come from
    // the order of creation. Names compare as text, which puts gpiochip10 before gpiochip2. Both
    // chips of 0-0074 read the same base, hence 200 twice in the log; 1-0020 comes last, and its Z
    // replaces X under key 2.
    add_chip(drivers / "1-0020", "gpiochip2", "300\n", "Z\0"s);
    add_chip(drivers / "0-0074", "gpiochip10", "200\n", "Y\0"s);
    add_chip(drivers / "0-0074", "gpiochip2", "200\n", "X\0"s);
    test::CapturedFd out(STDOUT_FILENO);
    const GpioChipMap map = get_gpiochips(root.path().string());
    const std::string log = out.text();
    out.restore();
    // The later chip 2 replaces the earlier one in place.
    EXPECT_EQ(map, chips({{"10", lines({{"Y", 200}})}, {"2", lines({{"Z", 300}})}}));
    EXPECT_EQ(log,
              "[Debug] found gpiochip: gpiochip10, base: 200\n"
              "[Debug] found gpiochip: gpiochip2, base: 200\n"
              "[Debug] found gpiochip: gpiochip2, base: 300\n");
}

TEST(GetGpioChips, RealLayoutWithLinkedDevicesAndDriverFiles) {
    test::TempDir root;
    const fs::path drivers = driver_dir(root.path());
    const fs::path bus = root.path() / "sys/devices/platform/fe5a0000.i2c/i2c-1";
    // The third name is empty, so DI0 is at position 3 and gets 496 + 3 = 499.
    add_chip(bus / "1-0021", "gpiochip3", "496\n", "DO0\0DO1\0\0DI0\0"s);
    // The entry under gpio has another name here, so the base must be found without relying on a
    // fixed one.
    add_chip(bus / "1-0022", "gpiochip4", "480\n", "LED\0"s, "gpiochip480");
    fs::create_directories(drivers);
    // Plain files like these lie beside the device links in a driver's folder and must be passed
    // over.
    test::write_file(drivers / "uevent", "DRIVER=pca953x\n");
    test::write_file(drivers / "bind", "");
    // The target is relative to the folder that holds the link: four steps up from pca953x lead to
    // sys.
    fs::create_directory_symlink("../../../../devices/platform/fe5a0000.i2c/i2c-1/1-0021", drivers / "1-0021");
    fs::create_directory_symlink("../../../../devices/platform/fe5a0000.i2c/i2c-1/1-0022", drivers / "1-0022");
    // This link leads nowhere; it must not end the search or disturb the two chips before it.
    fs::create_directory_symlink("../../../../devices/platform/missing", drivers / "1-0023");
    // Captured just to keep the log lines out of the test's output; this test does not check them.
    test::CapturedFd out(STDOUT_FILENO);
    const GpioChipMap map = get_gpiochips(root.path().string());
    out.restore();
    EXPECT_EQ(map, chips({{"3", lines({{"DO0", 496}, {"DO1", 497}, {"DI0", 499}})}, {"4", lines({{"LED", 480}})}}));
}

TEST(GetGpioChips, NoExpandersGivesEmptyMap) {
    test::TempDir root;
    // The same tree grows from check to check: first there is no driver folder at all, then a
    // device without a chip, and at last a chip that has line names but no base.
    EXPECT_EQ(get_gpiochips(root.path().string()), GpioChipMap{});
    fs::create_directories(driver_dir(root.path()) / "0-0020");
    EXPECT_EQ(get_gpiochips(root.path().string()), GpioChipMap{});
    // A gpio folder without entries gives no base.
    fs::create_directories(driver_dir(root.path()) / "0-0020/gpiochip5/of_node");
    fs::create_directories(driver_dir(root.path()) / "0-0020/gpio");
    test::write_file(driver_dir(root.path()) / "0-0020/gpiochip5/of_node/gpio-line-names", "A\0"s);
    EXPECT_EQ(get_gpiochips(root.path().string()), GpioChipMap{});
}

}  // namespace
}  // namespace kvm
