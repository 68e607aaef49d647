/*
 * Checks script_string_text against a table: single quotes, backslashes, line breaks, the
 * less-than sign and the two Unicode line separators come out escaped for a script string, while
 * double quotes, ampersands and other UTF-8 text pass unchanged.
 */
#include "main/page_script_text.h"

#include <gtest/gtest.h>

namespace kvm {
namespace {

TEST(ScriptStringText, EscapesWhatWouldEndOrChangeTheString) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"power":"255"})", R"({"power":"255"})"},
        {"it's", "it\\'s"},
        {"a\\b", "a\\\\b"},
        {"</script><b>",
         "\\x3C/script>\\x3C"
         "b>"},
        {"line\r\nbreak", "line\\r\\nbreak"},
        {"\"&<>", "\"&\\x3C>"},  // no HTML entities
        {"\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(script_string_text(in), out) << in;
}

}  // namespace
}  // namespace kvm
