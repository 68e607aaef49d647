/*
 * Checks how split_authority cuts an authority into host, port and a bracket flag, and which
 * structures it refuses with nullopt. The table mixes both outcomes, and one loop compares each
 * part. Only the structure is judged, so odd bytes in a host pass, while a port must be digits or
 * empty.
 */
#include "http/authority.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kvm {
namespace {

struct AuthorityCase {
    const char* what;
    const char* text;
    // "plc" and "plc:" give equal parts, so an empty port can't be told from a missing one.
    // Brackets are stripped from the host, and the flag alone records them.
    std::optional<Authority> parts;  // nullopt: malformed
};

TEST(SplitAuthority, SplitsHostAndPortOrRefusesTheStructure) {
    const std::vector<AuthorityCase> cases = {
        {"name alone", "plc", Authority{"plc", "", false}},
        {"name and port", "plc.local:8100", Authority{"plc.local", "8100", false}},
        {"IPv4 and port", "192.168.1.10:80", Authority{"192.168.1.10", "80", false}},
        {"empty", "", Authority{"", "", false}},
        {"only a port", ":8100", Authority{"", "8100", false}},
        {"empty port", "plc:", Authority{"plc", "", false}},
        {"the last colon starts the port", "a:b:80", Authority{"a:b", "80", false}},
        {"IPv6 alone", "[::1]", Authority{"::1", "", true}},
        {"IPv6 and port", "[fe80::1]:8100", Authority{"fe80::1", "8100", true}},
        {"IPv6 and empty port", "[::1]:", Authority{"::1", "", true}},
        {"the bytes of a host are not checked", "a b%zz", Authority{"a b%zz", "", false}},
        {"IPv6 without closing bracket", "[::1", std::nullopt},
        {"IPv6 without closing bracket, port", "[::1:8100", std::nullopt},
        {"empty brackets", "[]:80", std::nullopt},
        {"text after the bracket", "[::1]x", std::nullopt},
        {"text after the bracket, then port", "[::1]x:80", std::nullopt},
        {"port not digits", "plc:http", std::nullopt},
        {"port with a blank", "plc:81 00", std::nullopt},
        {"port with a sign", "plc:+80", std::nullopt},
        {"IPv6 port not digits", "[::1]:8o", std::nullopt},
        {"IPv6 and two ports", "[::1]:80:81", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = split_authority(c.text);
        // Must be an ASSERT: if only one side held a value, the code below would skip the row or
        // dereference an empty optional. After it, an empty result means both are empty.
        ASSERT_EQ(got.has_value(), c.parts.has_value());
        if (!got) continue;
        EXPECT_EQ(got->host, c.parts->host);
        EXPECT_EQ(got->port, c.parts->port);
        EXPECT_EQ(got->bracketed, c.parts->bracketed);
    }
}

}  // namespace
}  // namespace kvm
