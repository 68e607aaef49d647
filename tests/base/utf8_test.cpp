/*
 * Tests the UTF-8 helpers on tables of byte strings. is_valid_utf8 and utf8_lossy get the same
 * bytes, so a row shows both answers side by side: valid input comes back unchanged, and each
 * broken piece becomes one U+FFFD. trim_white_space is tested on text with ASCII and Unicode
 * blanks at its ends.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

using namespace std::string_literals;

// The three UTF-8 bytes of U+FFFD, the replacement character.
const std::string fffd = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
};

TEST(Utf8, ValidityAndLossyDecoding) {
    // The number of fffd in a row fixes where a broken sequence is cut. F0 9F 98 is a correct
    // start of a four-byte form, so its three bytes give one; in E0 80 AF the 80 may not follow
    // E0, so each byte gives its own.
    const std::vector<Utf8Case> cases = {
        {"empty", "", true, ""},
        {"ASCII with NUL and controls", "a\0\r\n"s, true, "a\0\r\n"s},
        {"two, three and four byte forms", "\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80", true,
         "\xC3\xBC\xE2\x9C\x93\xF0\x9F\x98\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"lone continuation byte", "a\x80z", false, "a" + fffd + "z"},
        {"bytes that never occur", "\xC0\xC1\xF5\xFF", false, fffd + fffd + fffd + fffd},
        {"overlong two-byte form", "\xC0\xAF", false, fffd + fffd},
        {"overlong three-byte form", "\xE0\x80\xAF", false, fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"truncated sequence is one maximal subpart", "\xF0\x9F\x98z", false, fffd + "z"},
        {"truncated at the end", "ok\xE2\x9C", false, "ok" + fffd},
        {"start byte followed by a new start", "\xE2\xC3\xBC", false, fffd + "\xC3\xBC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
    }
}

TEST(Utf8, TrimWhiteSpace) {
    // C2 A9 shares its first byte with the blanks C2 A0 and C2 85, so trimming has to judge whole
    // code points, not bytes.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\n512\n", "512"},
        {"a b", "a b"},
        {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break space, ideographic space
        {"\xE2\x80\xA8y\xC2\x85", "y"},  // line separator, next line
        {"\xC2\xA9", "\xC2\xA9"},        // copyright sign is no white space
        {"\xE2\x80\x8B"
         "z",
         "\xE2\x80\x8B"
         "z"},  // zero width space is not White_Space
    };
    for (const auto& [text, trimmed] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(trim_white_space(text), trimmed);
    }
}

}  // namespace
}  // namespace kvm
