// GET /api/device against the real NetworkManager and dpkg: the same three
// JSON texts as the page's script strings.
#include "../e2e/e2e_harness.h"
#include "real_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

namespace kvm::real {
namespace {

using ::testing::HasSubstr;

class RealDeviceApi : public RealTest<true> {};

TEST_F(RealDeviceApi, HoldsThePageVariables) {
    e2e::Service service;
    const auto page = e2e::http("GET", "/");
    const auto api = e2e::http("GET", "/api/device");
    ASSERT_EQ(page.status, 200u);
    ASSERT_EQ(api.status, 200u);
    EXPECT_EQ(api.header("Content-Type"), "application/json");
    const std::string nets = e2e::script_string(page.body, "nets_str");
    // Everything could be read: no errors.
    EXPECT_EQ(api.body, R"({"version":1,"identity":)" + e2e::script_string(page.body, "g_info_str") + R"(,"gpio":)" +
                            e2e::script_string(page.body, "gpiochips_str") + R"(,"nets":)" + nets + R"(,"errors":{}})");
    // What NetworkManager reported, not an empty inventory.
    EXPECT_THAT(nets, HasSubstr(R"("eth0":{"wifi":false,"connected":true,"connection":"Plant LAN")"));
    boost::system::error_code ec;
    boost::json::parse(api.body, ec);
    EXPECT_FALSE(ec) << api.body;
    EXPECT_EQ(service.stop(), 0);
}

}  // namespace
}  // namespace kvm::real
