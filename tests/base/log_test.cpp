/*
 * Checks two decisions of the logging code with tables: which priority prefix a line gets from its
 * stream and its opening words, and whether a "device:inode" text names a given stream.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

TEST(JournalPriority, ErrorsDebugAndInfoByStreamAndTag) {
    struct Case {
        bool error_stream;
        std::string line;
        std::string prefix;
    };
    // On the error stream each row expects "<3>", whatever the line says. On stdout the start of
    // the line decides: a tag after a blank, or in another letter case, is plain text and gets
    // "<6>".
    const std::vector<Case> cases = {
        {true, "[Error] nmcli: run error[exit status: 10]: Error: unknown connection 'x'.", "<3>"},
        {true, "Error: Address already in use", "<3>"},
        {true, "[mustache Error] unclosed section", "<3>"},
        {true, "", "<3>"},  // the blank line after a program's own final line feed
        {false, "[Error] Invalid devices config format \"x\": \"255\"", "<3>"},
        {false, "Failed to write devdesc file for ./static/devdescs/a.xml: No space left on device", "<3>"},
        {false, "[Debug] found net device: eth0", "<7>"},
        {false, "Starting server at http://0.0.0.0:8100", "<6>"},
        {false, "do close", "<6>"},
        {false, "do set ip: Wired connection 1, 192.168.1.20, 192.168.1.1", "<6>"},
        {false, " [Debug] not at the start", "<6>"},
        {false, "[debug] other case", "<6>"},
        {false, "", "<6>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(journal_priority(c.error_stream, c.line), c.prefix)
            << (c.error_stream ? "stderr: " : "stdout: ") << c.line;
}

TEST(NamesStream, MatchesDeviceAndInodeExactly) {
    struct Case {
        const char* value;
        bool names;
    };
    // The stream looked for: device 2049, inode 123456.
    const std::vector<Case> cases = {
        {"2049:123456", true},
        {"2049:123457", false},
        {"2050:123456", false},
        {"123456:2049", false},
        {"2049", false},
        {"2049:", false},
        {":123456", false},
        {"", false},
        {"2049:123456:7", false},
        {" 2049:123456", false},
        {"2049:123456 ", false},
        {"+2049:123456", false},
        {"-2049:123456", false},
        {"0x801:123456", false},
        {"2049:99999999999999999999999", false},
    };
    // Both numbers must be plain decimal and fill the whole text, so a sign, a blank, hex or a
    // third field is no match, and an inode too large for 64 bits must not match by wrapping
    // round.
    for (const auto& c : cases) EXPECT_EQ(names_stream(c.value, 2049, 123456), c.names) << '"' << c.value << '"';
}

}  // namespace
}  // namespace kvm
