/*
 * Checks the ASCII text helpers against tables of inputs and expected results: strict decimal
 * parsing, trimming, comparison without letter case, and splitting. Each test loops over its table
 * and attaches the input to a failure, so a new case needs only a new row. Several rows hold bytes
 * outside ASCII, which must not count as digits, blanks or letters.
 */
#include "base/ascii_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kvm {
namespace {

// Every parse_decimal case is read as three types: the rule is the same for
// signed and unsigned numbers, only the range differs.
struct DecimalCase {
    const char* text;
    std::optional<std::uint32_t> as_u32;
    std::optional<std::int32_t> as_i32;
    std::optional<std::uint64_t> as_u64;
};

// Folds the success flag and the number into one optional, so a single comparison catches both a
// wrong refusal and a wrong value.
template <class Number>
std::optional<Number> parsed(std::string_view text) {
    Number value{};
    if (!parse_decimal(text, value)) return std::nullopt;
    return value;
}

TEST(ParseDecimal, DigitsOnlyWithinTheRange) {
    const auto none = std::nullopt;
    // Limits come as the last number that fits and the first that does not: 2147483647 fits int32,
    // 2147483648 only the other two types. 18446744073709551616 is one past uint64 and must be
    // refused, not wrapped to 0. A leading zero does not mean octal: "0117" is 117, not 79.
    const std::vector<DecimalCase> cases = {
        {"0", 0, 0, 0},
        {"117", 117, 117, 117},
        {"0117", 117, 117, 117},
        {"2147483647", 2147483647U, 2147483647, 2147483647U},
        {"2147483648", 2147483648U, none, 2147483648U},
        {"4294967295", 4294967295U, none, 4294967295U},
        {"4294967296", none, none, 4294967296U},
        {"18446744073709551615", none, none, 18446744073709551615U},
        {"18446744073709551616", none, none, none},
        {"99999999999999999999999999", none, none, none},
        {"", none, none, none},
        {"+1", none, none, none},
        {"-1", none, none, none},
        {"-0", none, none, none},
        {"+", none, none, none},
        {"-", none, none, none},
        {" 1", none, none, none},
        {"1 ", none, none, none},
        {"1\n", none, none, none},
        {"1e2", none, none, none},
        {"0x10", none, none, none},
        {"1.0", none, none, none},
        {"١", none, none, none},  // an Arabic-Indic digit is no ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        EXPECT_EQ(parsed<std::uint32_t>(c.text), c.as_u32);
        EXPECT_EQ(parsed<std::int32_t>(c.text), c.as_i32);
        EXPECT_EQ(parsed<std::uint64_t>(c.text), c.as_u64);
    }
}

TEST(AsciiText, TrimBlanks) {
    // Only spaces and tabs at the ends go; the one inside "a b" stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"   ", ""},
        {" \t", ""},
        {"a", "a"},
        {" a", "a"},
        {"a\t", "a"},
        {" \ta b\t ", "a b"},
        {"\na\r", "\na\r"},          // blanks only
        {"\xC2\xA0x", "\xC2\xA0x"},  // no-break space is no blank
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_blanks(text), trimmed) << '"' << text << '"';
}

TEST(AsciiText, IequalsTakesOnlyAsciiLettersAsEqual) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Lengths must agree too: a trailing blank or a mere prefix makes the texts unequal.
    const std::vector<Case> cases = {
        {"", "", true},
        {"chunked", "CHUNKED", true},
        {"Plc.Local", "plc.local", true},
        {"chunked", "chunked ", false},
        {"chunk", "chunked", false},
        {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
        {"@", "`", false},
        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: no ASCII
    };
    for (const auto& c : cases) EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(AsciiText, PiecesBetweenAnyOfSeveralSeparators) {
    // There is one piece more than there are separators: "a, b\tc\nd" has four and gives five, the
    // empty one lying between the comma and the space. Empty text therefore gives one empty piece.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {""}},
        {"a", {"a"}},
        {"a, b\tc\nd", {"a", "", "b", "c", "d"}},
        {",a,", {"", "a", ""}},
    };
    for (const auto& [text, pieces] : cases) {
        std::vector<std::string> got;
        for_each_piece(text, std::string_view(", \t\n"), [&](std::string_view p) { got.emplace_back(p); });
        EXPECT_EQ(got, pieces) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace kvm
