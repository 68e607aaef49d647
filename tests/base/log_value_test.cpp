/*
 * Pins the exact text that log_value and log_message give for a value bound for the log. Both
 * tests walk a table of LogValueCase rows and name the row when a result differs. Control
 * characters and bytes that are not UTF-8 become visible escapes, so a value cannot begin a log
 * line of its own; log_message differs in leaving one line feed at the very end as it is.
 */
#include "base/log_value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

using namespace std::string_literals;

struct LogValueCase {
    const char* what;
    std::string value;
    std::string written;
};

TEST(LogValue, EscapesControlCharactersOnly) {
    // A backslash is not doubled, so the escaping cannot be undone: a real line feed and a typed
    // backslash with n are written alike. In the same way C2 85, a C1 control as UTF-8, and a
    // stray byte 85 both give \x85.
    const std::vector<LogValueCase> cases = {
        {"empty", "", ""},
        {"plain text is unchanged", "Wired connection 1", "Wired connection 1"},
        {"printable ASCII, backslash and quotes unchanged", R"(a\n 'b' "c" ~!@#$%^&*()_+{}|:<>?)",
         R"(a\n 'b' "c" ~!@#$%^&*()_+{}|:<>?)"},
        {"non-ASCII text unchanged", "Büro-Netz 工厂 😀 \u00A0\u2028", "Büro-Netz 工厂 😀 \u00A0\u2028"},
        {"line feed", "x\nFAKE: [Error] forged line\ndo close", R"(x\nFAKE: [Error] forged line\ndo close)"},
        {"carriage return", "a\rb\r\n", R"(a\rb\r\n)"},
        {"tab", "a\tb", R"(a\tb)"},
        {"escape sequence", "\x1B[2J\x1B]0;title\x07", R"(\e[2J\e]0;title\x07)"},
        {"NUL and other C0 controls", "a\0b\x01\x08\x0B\x0C\x1F"s, R"(a\x00b\x01\x08\x0b\x0c\x1f)"},
        {"DEL", "a\x7F", R"(a\x7f)"},
        {"C1 controls as UTF-8", "a\xC2\x80|\xC2\x85|\xC2\x9B|\xC2\x9F", R"(a\x80|\x85|\x9b|\x9f)"},
        {"first character after the C1 controls unchanged", "\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF"},
        {"bytes that are not UTF-8", "a\x85 \xC0\xAF \xFF", R"(a\x85 \xc0\xaf \xff)"},
        {"truncated sequence at the end", "ok\xE2\x9C", R"(ok\xe2\x9c)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_value(c.value), c.written) << c.what;
}

TEST(LogValue, AProgramMessageKeepsOnlyItsFinalLineFeed) {
    // With two line feeds at the end the first is escaped and the last stays real. A carriage
    // return before the last line feed is escaped as well.
    const std::vector<LogValueCase> cases = {
        {"empty", "", ""},
        {"one line with its line feed", "Error: unknown connection 'x'.\n", "Error: unknown connection 'x'.\n"},
        {"without line feed", "Error", "Error"},
        {"inner line ends", "line 1\nline 2\n", "line 1\\nline 2\n"},
        {"two line feeds at the end", "msg\n\n", "msg\\n\n"},
        {"windows line end", "msg\r\n", "msg\\r\n"},
        {"line feed alone", "\n", "\n"},
        {"forged line inside", "x\n[Error] forged\n\x1B[31m", R"(x\n[Error] forged\n\e[31m)"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_message(c.value), c.written) << c.what;
}

}  // namespace
}  // namespace kvm
