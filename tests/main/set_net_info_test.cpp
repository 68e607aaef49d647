/*
 * Runs tables of request bodies through parse_set_net_info and checks, row by row, whether a
 * result comes back and what it carries. Parsing refuses a body of the wrong shape, but lets
 * unusable values of rollback, prefix and dns through; invalid_member then takes the parsed result
 * and gives the reason against it, or nothing. Each test walks its own table, whose what text
 * labels a failure, and some add single cases after the loop.
 */
#include "main/set_net_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvm {
namespace {

// The last three fields are compared only for accepted rows, so rows that expect a refusal leave
// them at their defaults.
struct BodyCase {
    const char* what;
    const char* json;
    bool accepted;
    const char* connection = "";
    const char* ip = "";
    const char* gw = "";
};

TEST(ParseSetNetInfo, AcceptsTheObjectAndArrayFormsOnly) {
    const std::vector<BodyCase> cases = {
        {"object", R"({"connection":"Wired connection 1","ip":"10.0.0.5","gw":"10.0.0.1"})", true, "Wired connection 1",
         "10.0.0.5", "10.0.0.1"},
        {"any member order", R"({"gw":"g","ip":"i","connection":"c"})", true, "c", "i", "g"},
        {"extra member ignored", R"({"connection":"c","ip":"i","gw":"g","iface":"eth0","n":{"a":[1]}})", true, "c", "i",
         "g"},
        {"empty strings", R"({"connection":"","ip":"","gw":""})", true, "", "", ""},
        {"escapes decoded", R"({"connection":"a\"b\\c\u00e9","ip":"i","gw":"g"})", true, "a\"b\\c\xC3\xA9", "i", "g"},
        {"array of three", R"(["c","i","g"])", true, "c", "i", "g"},
        {"empty object", "{}", false},
        {"missing gw", R"({"connection":"c","ip":"i"})", false},
        {"ip as number", R"({"connection":"c","ip":1,"gw":"g"})", false},
        {"gw as null", R"({"connection":"c","ip":"i","gw":null})", false},
        {"connection as object", R"({"connection":{},"ip":"i","gw":"g"})", false},
        {"duplicate member", R"({"connection":"c","ip":"i","gw":"g","ip":"j"})", false},
        {"array of two", R"(["c","i"])", false},
        {"array of four", R"(["c","i","g","x"])", false},
        {"array with a number", R"(["c",1,"g"])", false},
        {"string", R"("c")", false},
        {"number", "5", false},
        {"trailing garbage", R"({"connection":"c","ip":"i","gw":"g"} x)", false},
        {"trailing comma", R"({"connection":"c","ip":"i","gw":"g",})", false},
        {"truncated", R"({"connection":"c","ip":"i","gw":"g")", false},
        {"invalid UTF-8", "{\"connection\":\"\xFF\",\"ip\":\"i\",\"gw\":\"g\"}", false},
        {"empty text", "", false},
    };
    for (const auto& c : cases) {
        auto info = parse_set_net_info(c.json);
        ASSERT_EQ(info.has_value(), c.accepted) << c.what;
        // Past the assert, info is empty exactly for the rows that expect a refusal, and those
        // must not reach the dereferences below.
        if (!info) continue;
        EXPECT_EQ(info->connection, c.connection) << c.what;
        EXPECT_EQ(info->ip, c.ip) << c.what;
        EXPECT_EQ(info->gw, c.gw) << c.what;
    }
}

// `rollback` is kept as it came for the handler to judge: present or not,
// and its value only when it is a JSON integer; given twice, the body is
// invalid like any member given twice.
TEST(ParseSetNetInfo, KeepsTheRollbackMemberAsItCame) {
    struct RollbackCase {
        const char* what;
        std::string rollback;  // the member's JSON text; empty: no member
        bool accepted = true;
        bool present = true;
        std::optional<std::int64_t> value = std::nullopt;
    };
    // Rows that stop after the two flags expect the member to be present without a value.
    // 9223372036854775808 is one more than INT64_MAX, and 120.0 and 1e2 are whole in value but not
    // written as integers, so none of them yields a number.
    const std::vector<RollbackCase> cases = {
        {"absent", "", true, false},
        {"integer", "120", true, true, 120},
        {"negative", "-5", true, true, -5},
        {"zero", "0", true, true, 0},
        {"largest int64", "9223372036854775807", true, true, INT64_MAX},
        {"beyond int64", "9223372036854775808", true, true},
        {"fraction", "120.5", true, true},
        {"whole number written as a fraction", "120.0", true, true},
        {"exponent", "1e2", true, true},
        {"string", "\"120\"", true, true},
        {"null", "null", true, true},
        {"array", "[120]", true, true},
        {"object with an integer inside", "{\"s\":120}", true, true},
    };
    for (const auto& c : cases) {
        std::string json = R"({"connection":"c","ip":"i","gw":"g")";
        // The body is left open above so that the member can be added before the closing brace:
        // the text 120 gives ,"rollback":120 after gw, and an empty text adds nothing, not even
        // the comma.
        if (!c.rollback.empty()) json += R"(,"rollback":)" + c.rollback;
        json += "}";
        auto info = parse_set_net_info(json);
        // All rows here expect acceptance, so info can be dereferenced without a check once this
        // assert has passed.
        ASSERT_EQ(info.has_value(), c.accepted) << c.what;
        EXPECT_EQ(info->has_rollback, c.present) << c.what;
        EXPECT_EQ(info->rollback, c.value) << c.what;
        EXPECT_EQ(info->gw, "g") << c.what;
    }
    // Both values are plain integers, so only the repetition can cause the refusal.
    EXPECT_FALSE(parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","rollback":10,"rollback":20})"));
    // The array form has three strings and nothing else.
    EXPECT_FALSE(parse_set_net_info(R"(["c","i","g",120])"));
    const auto nested = parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","x":{"rollback":30}})");
    ASSERT_TRUE(nested);
    // The 30 sits inside x, so it must not be taken for the body's own rollback.
    EXPECT_FALSE(nested->has_rollback);
}

// Extra members are ignored however deeply they nest; the three members
// themselves must still be strings at the top level.
TEST(ParseSetNetInfo, IgnoresExtraMembersAtAnyDepth) {
    struct DepthCase {
        std::string what;
        std::string json;
        bool accepted;
    };
    std::vector<DepthCase> cases;
    // The verdicts must be the same at each depth, so a cap on nesting or a recursion that
    // exhausts the stack fails the test. The body's own object adds one level: depth 31 makes 32
    // in all.
    for (std::size_t depth : {31, 32, 33, 64, 10000}) {
        // Parentheses matter here: with braces the string would hold two characters instead of
        // depth copies of the bracket.
        const std::string open(depth, '['), close(depth, ']');
        std::string objects;
        // Each pass opens one more object, and the closing braces follow together: depth 2 gives
        // {"k":{"k":"v"}}.
        for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
        objects += R"("v")" + std::string(depth, '}');
        const std::string at = " at depth " + std::to_string(depth);
        // The nested value stands between wanted members here and before them in the next row, so
        // reading has to resume correctly after it.
        cases.push_back({"arrays" + at, R"({"connection":"c","x":)" + open + close + R"(,"ip":"i","gw":"g"})", true});
        cases.push_back({"objects first" + at, R"({"x":)" + objects + R"(,"connection":"c","ip":"i","gw":"g"})", true});
        // The innermost array holds the two strings "ip" and "i", and the top level has no ip, so
        // the body is incomplete.
        cases.push_back({"a nested ip does not count" + at,
                         R"({"connection":"c","gw":"g","x":)" + open + R"("ip","i")" + close + "}", false});
        // All three members are complete before the brackets open, yet the broken JSON after them
        // must still sink the body.
        cases.push_back({"unclosed" + at, R"({"connection":"c","ip":"i","gw":"g","x":)" + open + "}", false});
    }
    for (const auto& c : cases) {
        auto info = parse_set_net_info(c.json);
        ASSERT_EQ(info.has_value(), c.accepted) << c.what;
        if (!info) continue;
        EXPECT_EQ(info->connection, "c") << c.what;
        EXPECT_EQ(info->ip, "i") << c.what;
        EXPECT_EQ(info->gw, "g") << c.what;
    }
}

// The optional members prefix and dns as the handler judges them: the reason
// that refuses the body, or none; what a usable body carries.
TEST(InvalidMember, PrefixAndNameServers) {
    // An absent dns is expected as nullopt and an empty list as an empty vector; the two must stay
    // distinct.
    struct MemberCase {
        const char* what;
        std::string members;  // JSON text after the three, each with its leading comma
        std::string reason;   // "" when usable
        std::optional<std::vector<std::string>> dns = std::nullopt;
        std::string ip = "10.1.2.3";
    };
    using Servers = std::vector<std::string>;
    const std::string bad_prefix = "Invalid prefix: expected a whole number from 1 to 32";
    const std::string bad_dns = "Invalid dns: expected an array of at most 3 IPv4 addresses";
    const std::vector<MemberCase> cases = {
        {"neither", "", ""},
        {"prefix 1", R"(,"prefix":1)", ""},
        {"prefix 32", R"(,"prefix":32)", ""},
        {"prefix 0", R"(,"prefix":0)", bad_prefix},
        {"prefix 33", R"(,"prefix":33)", bad_prefix},
        {"negative prefix", R"(,"prefix":-24)", bad_prefix},
        {"prefix beyond int64", R"(,"prefix":18446744073709551615)", bad_prefix},
        {"prefix as text", R"(,"prefix":"24")", bad_prefix},
        {"prefix as a fraction", R"(,"prefix":24.5)", bad_prefix},
        {"prefix null", R"(,"prefix":null)", bad_prefix},
        {"a dotted mask is not a prefix", R"(,"prefix":"255.255.0.0")", bad_prefix},
        {"automatic: the prefix is not looked at", R"(,"prefix":"x")", "", std::nullopt, "0.0.0.0"},
        {"three servers", R"(,"dns":["10.0.0.2","9.9.9.9","1.1.1.1"])", "", Servers{"10.0.0.2", "9.9.9.9", "1.1.1.1"}},
        {"empty list clears", R"(,"dns":[])", "", Servers{}},
        {"automatic with a server", R"(,"dns":["1.1.1.1"])", "", Servers{"1.1.1.1"}, "0.0.0.0"},
        {"four servers", R"(,"dns":["1.1.1.1","1.1.1.2","1.1.1.3","1.1.1.4"])", "Invalid dns: at most 3 name servers"},
        {"a text, not a list", R"(,"dns":"1.1.1.1")", bad_dns},
        {"null", R"(,"dns":null)", bad_dns},
        {"a number in the list", R"(,"dns":["1.1.1.1",2])", bad_dns},
        {"a nested list", R"(,"dns":[["1.1.1.1"]])", bad_dns},
        {"an object", R"(,"dns":{"a":"1.1.1.1"})", bad_dns},
        {"three parts", R"(,"dns":["1.1.1"])", "Invalid dns: '1.1.1' is not an IPv4 address"},
        {"leading zero", R"(,"dns":["1.1.1.01"])", "Invalid dns: '1.1.1.01' is not an IPv4 address"},
        {"part over 255", R"(,"dns":["1.1.1.256"])", "Invalid dns: '1.1.1.256' is not an IPv4 address"},
        {"blank inside", R"(,"dns":[" 1.1.1.1"])", "Invalid dns: ' 1.1.1.1' is not an IPv4 address"},
        {"IPv6", R"(,"dns":["::1"])", "Invalid dns: '::1' is not an IPv4 address"},
        {"a zero byte after an address", R"(,"dns":["1.1.1.1\u0000x"])",
         "Invalid dns: '1.1.1.1\\x00x' is not an IPv4 address"},
        {"the empty text", R"(,"dns":[""])", "Invalid dns: '' is not an IPv4 address"},
        {"rollback judged first", R"(,"rollback":5,"prefix":0)",
         "Invalid rollback: expected a whole number of seconds from 10 to 600"},
        {"prefix before dns", R"(,"dns":5,"prefix":0)", bad_prefix},
    };
    for (const auto& c : cases) {
        const auto info = parse_set_net_info(R"({"connection":"c","ip":")" + c.ip + R"(","gw":"g")" + c.members + "}");
        // Even rows with an unusable prefix or dns must parse; refusing them is left to
        // invalid_member.
        ASSERT_TRUE(info) << c.what;
        // No reason becomes the empty text, which is how the table marks a usable body.
        EXPECT_EQ(invalid_member(*info).value_or(""), c.reason) << c.what;
        if (c.reason.empty()) {
            EXPECT_EQ(info->dns, c.dns) << c.what;
            EXPECT_EQ(info->has_dns, c.dns.has_value()) << c.what;
        }
    }
    // Each once, like every member.
    EXPECT_FALSE(parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","prefix":16,"prefix":24})"));
    // Two identical empty lists are still a repetition.
    EXPECT_FALSE(parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","dns":[],"dns":[]})"));
    // A nested dns is another member's content.
    const auto nested = parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","x":{"dns":5,"prefix":"y"}})");
    ASSERT_TRUE(nested);
    EXPECT_FALSE(nested->has_dns);
    EXPECT_FALSE(nested->has_prefix);
    // Either nested value would give a reason if it were read as the body's own, so no reason
    // means neither was.
    EXPECT_FALSE(invalid_member(*nested));
    const auto sixteen = parse_set_net_info(R"({"connection":"c","ip":"i","gw":"g","prefix":16})");
    ASSERT_TRUE(sixteen);
    // The table above checks prefixes only by their reason; this is where the parsed number itself
    // is compared.
    EXPECT_EQ(sixteen->prefix, 16);
}

}  // namespace
}  // namespace kvm
