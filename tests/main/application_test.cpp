/*
 * Checks is_cross_site, which sets a request's Origin header against its Host header, and the
 * refusal text of AcceptedHosts. The first test builds one POST per table row, in which only these
 * two headers vary. The second reads the text from a constructed object and involves no request.
 */
#include "main/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kvm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(IsCrossSite, ComparesOriginWithHost) {
    struct Case {
        const char* what;
        const char* origin;  // null: no Origin header
        const char* host;
        bool cross;
    };
    const std::vector<Case> cases = {
        {"no origin", nullptr, "192.168.1.10:8100", false},
        {"same origin", "http://192.168.1.10:8100", "192.168.1.10:8100", false},
        {"same origin, host case differs", "http://Controller.local:8100", "controller.local:8100", false},
        {"default port both sides", "http://plc", "plc", false},
        {"other host", "http://evil.example:8100", "192.168.1.10:8100", true},
        {"other port", "http://192.168.1.10:8080", "192.168.1.10:8100", true},
        {"https default port differs", "https://plc", "plc", true},
        {"null origin", "null", "192.168.1.10:8100", true},
        {"IPv6 same", "http://[::1]:8100", "[::1]:8100", false},
        {"IPv6 other port", "http://[::1]:81", "[::1]:8100", true},
        {"IPv6 default port both sides", "http://[::1]", "[::1]:80", false},
        {"explicit default port", "http://plc:80", "plc", false},
        // The service speaks plain HTTP: a page of any other scheme is another site.
        {"https on the same host and port", "https://127.0.0.1:8100", "127.0.0.1:8100", true},
        {"https with its port written", "https://plc:443", "plc:443", true},
        {"scheme in capitals", "HTTP://plc:8100", "plc:8100", false},
        {"other scheme", "ftp://plc:8100", "plc:8100", true},
        {"empty port is the default", "http://plc:", "plc", false},
        {"IPv6 without closing bracket", "http://[::1:8100", "[::1]:8100", true},
        {"port not digits", "http://plc:http", "plc", true},
        {"user information", "http://u@plc", "plc", true},
    };
    for (const auto& c : cases) {
        Request req{http::verb::post, "/close", 11};
        req.set(http::field::host, c.host);
        // Left unset for a null pointer, since an absent header and one with the text "null"
        // expect opposite results.
        if (c.origin) req.set(http::field::origin, c.origin);
        EXPECT_EQ(is_cross_site(req), c.cross) << c.what;
    }
}

TEST(AcceptedHosts, TheRefusalNamesTheVariableButNoneOfTheAcceptedNames) {
    // Both names go into the constructor, so a refusal that listed what is accepted would contain
    // them and fail the first two checks.
    const AcceptedHosts hosts("plc-7", "hmi-3", misdirected_request_text());
    EXPECT_THAT(hosts.refusal_text(), Not(HasSubstr("plc-7")));
    EXPECT_THAT(hosts.refusal_text(), Not(HasSubstr("hmi-3")));
    EXPECT_THAT(hosts.refusal_text(), HasSubstr("IP addresses"));
    EXPECT_THAT(hosts.refusal_text(), HasSubstr("KVM_ALLOWED_HOSTS"));
    EXPECT_TRUE(hosts.refusal_text().ends_with("\n"));
}

}  // namespace
}  // namespace kvm
