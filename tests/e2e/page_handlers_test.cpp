// GET / and GET /admin of the shipped binary: what reaches the page's script.
#include "comm/device_profile_record.h"
#include "comm/gpio_chip_record.h"
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

TEST(PageHandlers, UserAndAdminPagesDifferOnlyInTheName) {
    Service service;
    auto user = http("GET", "/");
    auto admin = http("GET", "/admin");
    ASSERT_EQ(user.status, 200u);
    ASSERT_EQ(admin.status, 200u);
    EXPECT_EQ(user.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(script_string(user.body, "g_name"), "user");
    EXPECT_EQ(script_string(admin.body, "g_name"), "admin");
    std::string a = user.body, b = admin.body;
    // Only the first quoted name is swapped, six characters with its quotes, so the equality below
    // covers every other byte of both pages. Were 'user' absent, find would give npos and replace
    // would throw, failing the test.
    a.replace(a.find("'user'"), 6, "'admin'");
    EXPECT_EQ(a, b);
}

TEST(PageHandlers, QueryStringAndBodyAreIgnored) {
    Service service;
    auto plain = http("GET", "/");
    // The value of x decodes to a script tag; comparing whole bodies shows that neither it nor
    // lang changes the page.
    auto with_query = http("GET", "/?lang=zh&x=%3Cscript%3E");
    auto with_body = http("GET", "/", "{\"some\":\"body\"}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(with_query.status, 200u);
    EXPECT_EQ(with_query.body, plain.body);
    EXPECT_EQ(with_body.body, plain.body);
}

TEST(PageHandlers, HostWithoutThePackagesGivesAnEmptyProfile) {
    // Both files go before the service starts and the page is requested, so neither profile member
    // has a source and the JSON is an empty object.
    sim::remove_file("model");
    sim::remove_file("edition");
    Service service;
    auto page = http("GET", "/");
    EXPECT_EQ(page.status, 200u);
    EXPECT_EQ(script_string(page.body, "g_info_str"), "{}");
}

TEST(PageHandlers, AwkwardCharactersReachTheScriptUnchanged) {
    // A model code with quotes, a backslash and "<" (dpkg lists whatever the
    // package is called), and GPIO line names with a line feed as well.
    sim::write_file("model", "m'x\"y\\z</script>\n");
    fs::path chip = "/sys/bus/i2c/drivers/pca953x/1-0030";
    fs::create_directories(chip / "gpiochip7/of_node");
    fs::create_directories(chip / "gpio/gpiochip300");
    // The temporary stream closes at the end of the statement, so the base is on disk before the
    // service starts.
    std::ofstream(chip / "gpio/gpiochip300/base") << "300\n";
    // The length is explicit because the names are NUL-terminated: 4 bytes for the first and 10
    // for the second. Without it the string would end after q'1.
    const std::string names("q'1\0a\"b\\c<d\ne\0", 14);
    std::ofstream(chip / "gpiochip7/of_node/gpio-line-names", std::ios::binary) << names;

    Service service;
    auto page = http("GET", "/");
    ASSERT_EQ(page.status, 200u);
    EXPECT_THAT(page.body, ::testing::Not(HasSubstr("</script><")));
    EXPECT_EQ(script_string(page.body, "g_info_str"), json_text(DeviceProfile{"255", "m'x\"y\\z</script>"}));
    std::string chips = script_string(page.body, "gpiochips_str");
    // Line numbers are the base plus the position in the names: 300 + 0 and 300 + 1. The key 7
    // comes from the gpiochip7 directory, not from gpiochip300.
    EXPECT_THAT(chips, HasSubstr(R"("7":)" + json_text(GpioChipInfo{{{"q'1", 300}, {"a\"b\\c<d\ne", 301}}})));
}

}  // namespace
}  // namespace kvm::e2e
