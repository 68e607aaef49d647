/*
 * Checks how a device's profile is read from the listing of dpkg -l and written as JSON.
 * parse_device_profile gets listings put together from head and pkg, and json_text gets ready
 * profiles. get_device_profile is run as a whole, against a FakeHost that answers for dpkg and
 * once with a PATH where no dpkg is found. In those runs stderr is captured around the call,
 * because an empty profile alone does not tell a failed dpkg from a device without matching
 * packages; the log line does.
 */
#include "comm/device_profile.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

// The head of a real listing: five lines that never hold a package.
const std::string head =
    "Desired=Unknown/Install/Remove/Purge/Hold\n"
    "| Status=Not/Inst/Conf-files/Unpacked/halF-conf/Half-inst/trig-aWait/Trig-pend\n"
    "|/ Err?=(none)/Reinst-required (Status,Err: uppercase=bad)\n"
    "||/ Name                   Version          Architecture Description\n"
    "+++-======================-================-============-=========================================\n";

// Gives one row in dpkg's layout: state, two blanks, name, version, architecture, description. The
// name is padded only when shorter than 22, because resize would cut a longer one:
// kt-ab-firmware-c-firmware has 25 characters and would lose its suffix. The literal after it
// begins with a blank, so a name that fills the column is still followed by one.
std::string pkg(const std::string& state, const std::string& name, const std::string& description = "package") {
    std::string padded = name;
    if (padded.size() < 22) padded.resize(22, ' ');
    return state + "  " + padded + " 1.2.0-1          arm64        " + description + "\n";
}

struct ListingCase {
    const char* what;
    std::string listing;
    DeviceProfile profile;
};

// GoogleTest prints a row with this when it shows the test's parameter; without it the row would
// appear as a dump of its bytes.
std::ostream& operator<<(std::ostream& os, const ListingCase& c) { return os << c.what; }

class ParseDeviceProfile : public ::testing::TestWithParam<ListingCase> {};

TEST_P(ParseDeviceProfile, GivesProfile) { EXPECT_EQ(parse_device_profile(GetParam().listing), GetParam().profile); }

// A package counts if its line starts with ii and two blanks and its name is followed by a blank;
// a tab or the line's end does not do. The runtime code is exactly three digits. Firmware and bsp
// packages fill the same member, so the first of them in the listing decides it, and within one
// name the firmware suffix is tried first: kt-a-bsp-firmware gives a-bsp. The third member of
// DeviceProfile is true when the firmware was listed before the runtime. Labels become test names,
// which GoogleTest requires to be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDeviceProfile,
    ::testing::Values(
        ListingCase{"fully installed device, board support package listed before firmware",
                    head + pkg("ii", "adduser") + pkg("ii", "kt-codesys-255") + pkg("ii", "kt-vx3568-hmi-bsp") +
                        pkg("ii", "kt-vx3568-hmi-firmware") + pkg("ii", "zlib1g"),
                    DeviceProfile{"255", "vx3568-hmi"}},
        ListingCase{"first edition wins", head + pkg("ii", "kt-codesys-301") + pkg("ii", "kt-codesys-302"),
                    DeviceProfile{"301", std::nullopt}},
        ListingCase{"four-digit and two-digit codes do not match",
                    head + pkg("ii", "kt-codesys-3011") + pkg("ii", "kt-codesys-30"), DeviceProfile{}},
        ListingCase{"digits must be followed by a blank", head + "ii  kt-codesys-301\n" + pkg("ii", "kt-codesys-301x"),
                    DeviceProfile{}},
        ListingCase{"removed and held packages are ignored",
                    head + pkg("rc", "kt-codesys-301") + pkg("hi", "kt-abc-firmware") + pkg("hi", "kt-abc-bsp") +
                        pkg("iU", "kt-codesys-302"),
                    DeviceProfile{}},
        ListingCase{"bsp line wins over a later firmware line",
                    head + pkg("ii", "kt-abc-bsp") + pkg("ii", "kt-abc-firmware"), DeviceProfile{std::nullopt, "abc"}},
        ListingCase{"firmware listed first wins over a later bsp",
                    head + pkg("ii", "kt-abc-firmware") + pkg("ii", "kt-xyz-bsp"), DeviceProfile{std::nullopt, "abc"}},
        ListingCase{"bsp listed first wins over a later firmware",
                    head + pkg("ii", "kt-abc-bsp") + pkg("ii", "kt-xyz-firmware"), DeviceProfile{std::nullopt, "abc"}},
        ListingCase{"firmware pattern is tried before bsp on one line", head + pkg("ii", "kt-a-bsp-firmware"),
                    DeviceProfile{std::nullopt, "a-bsp"}},
        ListingCase{"members follow the listing order", head + pkg("ii", "kt-abc-bsp") + pkg("ii", "kt-codesys-243"),
                    DeviceProfile{"243", "abc", true}},
        ListingCase{"description with -firmware does not lengthen the model code",
                    head + "ii  kt-abc-firmware  1.2.0-1  arm64  Images for kt-abc-firmware updates\n",
                    DeviceProfile{std::nullopt, "abc"}},
        ListingCase{"runtime whose description names a firmware package gives no model",
                    head + pkg("ii", "kt-codesys-301", "test package for kt-x-firmware devices") +
                        pkg("ii", "kt-vx3568-hmi-bsp", "board support for kt-y-firmware and kt-z-bsp "),
                    DeviceProfile{"301", "vx3568-hmi"}},
        ListingCase{"version or architecture column holding a suffix",
                    head + "ii  kt-m2-bsp 1.0-firmware -bsp all\nii  kt-tools 2-firmware all desc\n",
                    DeviceProfile{std::nullopt, "m2"}},
        ListingCase{"runtime code only from the name column",
                    head + "ii  kt-tools  1.0  all  replaces kt-codesys-301 \n", DeviceProfile{}},
        ListingCase{"the last suffix within the name counts", head + pkg("ii", "kt-ab-firmware-c-firmware"),
                    DeviceProfile{std::nullopt, "ab-firmware-c"}},
        ListingCase{"name column ending the line without a blank gives nothing", head + "ii  kt-abc-firmware\n",
                    DeviceProfile{}},
        ListingCase{"kt- package fitting no pattern",
                    head + pkg("ii", "kt-tools") + pkg("ii", "kt-codesys-30l") + "ii  kt-\n", DeviceProfile{}},
        ListingCase{"tab instead of the blank after the name", "ii  kt-abc-firmware\t1.0\nii  kt-codesys-255\t1.0\n",
                    DeviceProfile{}},
        ListingCase{"edition without the status column layout", "ii kt-codesys-255 1.0\n ii  kt-codesys-254 1.0\n",
                    DeviceProfile{}},
        ListingCase{"non-ASCII and carriage return stay inside the model code",
                    "ii  kt-\xc3\x85"
                    "bc\r1-firmware \r\n",
                    DeviceProfile{std::nullopt,
                                  "\xc3\x85"
                                  "bc\r1"}},
        ListingCase{"carriage return ends are harmless", "ii  kt-codesys-255 \r\nii  kt-m1-bsp \r\n",
                    DeviceProfile{"255", "m1"}},
        ListingCase{"last line without line feed", head + "ii  kt-codesys-118 1.0", DeviceProfile{"118", std::nullopt}},
        ListingCase{"empty listing", "", DeviceProfile{}},
        ListingCase{"listing without kt packages", head + pkg("ii", "adduser") + pkg("ii", "bash"), DeviceProfile{}}),
    [](const auto& row) { return test::case_name(row.param.what); });

// The JSON form that /api/device and the page carry: member names, their
// order and absent members.
TEST(DeviceProfileJson, MembersInListingOrderAndAbsentWhenNotFound) {
    // A member that was not found is left out, not written as null. The third member of the
    // profile swaps the order: 243 and abc with true give firmware first, then power.
    const std::vector<std::pair<DeviceProfile, std::string>> cases = {
        {DeviceProfile{}, "{}"},
        {DeviceProfile{"255", std::nullopt}, R"({"power":"255"})"},
        {DeviceProfile{std::nullopt, "vx3568-hmi"}, R"({"firmware":"vx3568-hmi"})"},
        {DeviceProfile{"255", "vx3568-hmi"}, R"({"power":"255","firmware":"vx3568-hmi"})"},
        {DeviceProfile{"243", "abc", true}, R"({"firmware":"abc","power":"243"})"},
        {DeviceProfile{"255", "z\"b\\c\r</script>"}, R"({"power":"255","firmware":"z\"b\\c\r</script>"})"},
    };
    for (const auto& [profile, json] : cases) EXPECT_EQ(json_text(profile), json);
}

// `out`, `err` and `status` are what the fake dpkg answers with; `profile` and `log` are what must
// come of it, the log being compared as a whole.
struct DpkgCase {
    const char* what;
    std::string out;
    std::string err;
    int status;
    DeviceProfile profile;
    std::string log;
};

TEST(GetDeviceProfile, RunsDpkgListingAndFallsBackToEmpty) {
    // In the failing row the log ends in two line feeds: dpkg's message brings its own and the log
    // entry adds another. In the last row dpkg succeeds and its first line has a fitting package,
    // yet one byte that is not UTF-8 makes the whole listing count as unread.
    const std::vector<DpkgCase> cases = {
        {"listing parsed", head + pkg("ii", "kt-codesys-254") + pkg("ii", "kt-tmx-ec1-firmware"), "", 0,
         DeviceProfile{"254", "tmx-ec1"}, ""},
        {"dpkg failing", "", "dpkg: error: broken database\n", 2, DeviceProfile{},
         "[Error] dpkg: run error[exit status: 2]: dpkg: error: broken database\n\n"},
        {"listing not UTF-8", "ii  kt-codesys-254 \xff\n", "", 0, DeviceProfile{}, "[Error] dpkg: read msg failed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set up anew for each row, so that calls() further down holds this row's calls alone.
        test::FakeHost host({"dpkg"});
        host.answer({"dpkg", "-l"}, c.out, c.err, c.status);
        // The capture begins right before the call and ends right after its text is read, so the
        // log holds nothing of the set-up or the checks.
        test::CapturedFd err(STDERR_FILENO);
        const DeviceProfile profile = get_device_profile();
        const std::string log = err.text();
        err.restore();
        EXPECT_EQ(profile, c.profile);
        EXPECT_EQ(log, c.log);
        // One call with exactly these arguments, also in the failing rows: there is no second try.
        EXPECT_EQ(host.calls(), (std::vector<std::vector<std::string>>{{"dpkg", "-l"}}));
    }
}

TEST(GetDeviceProfile, NoDpkgGivesEmptyProfile) {
    const char* saved = std::getenv("PATH");
    // Copied before setenv, which may make the pointer from getenv invalid. PATH belongs to the
    // whole process, so it has to be put back for the tests that run after this one.
    const std::string saved_path = saved ? saved : "";
    // As the only folder in PATH, an empty one makes sure that dpkg is not found even on a machine
    // that has it.
    test::TempDir empty;
    ::setenv("PATH", empty.path().c_str(), 1);
    test::CapturedFd err(STDERR_FILENO);
    const DeviceProfile profile = get_device_profile();
    const std::string log = err.text();
    err.restore();
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(profile, DeviceProfile{});
    // A dpkg that could not be started is logged differently from one that ran and gave an error
    // status.
    EXPECT_EQ(log, "[Error] output dpkg failed.\n");
}

}  // namespace
}  // namespace kvm
