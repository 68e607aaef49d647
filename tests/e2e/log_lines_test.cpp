// Values from outside cannot forge log lines: control characters in request
// bodies, in the programs' messages and in sysfs names are written escaped,
// so every line of standard output and standard error is one the service
// wrote as a whole.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <sstream>

namespace kvm::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether every line of standard output begins the way one of the service's
// own lines does.
void expect_own_stdout_lines(const std::string& out) {
    for (const auto& line : lines_of(out)) {
        const bool own = line.starts_with("Starting server at ") || line.starts_with("do set ip: ") ||
                         line == "do close" || line == "do devdesc" || line.starts_with("[Debug] ") ||
                         line.starts_with("nmcli con mod '");
        EXPECT_TRUE(own) << "forged line on standard output: " << line;
    }
}

// Standard error: "[Error] " lines, each possibly followed by the blank line
// that the message's own final line feed leaves.
void expect_own_stderr_lines(const std::string& err) {
    for (const auto& line : lines_of(err))
        EXPECT_TRUE(line.empty() || line.starts_with("[Error] ")) << "forged line on standard error: " << line;
}

struct ForgeCase {
    const char* what;
    std::string connection;  // as the page would send it
    std::string logged;      // as it appears in the log lines
    std::string refused;     // nmcli's message as the refusal's one line gives it
};

TEST(LogLines, ControlCharactersInASetIpBodyCannotForgeLines) {
    const std::vector<ForgeCase> cases = {
        {"line feeds", "x\nFAKE: [Error] forged line\ndo close", R"(x\nFAKE: [Error] forged line\ndo close)",
         "Error: unknown connection 'x"},
        {"carriage returns", "x\rdo close\r\n", R"(x\rdo close\r\n)", "Error: unknown connection 'x do close"},
        {"escape sequences", "x\x1B[2J\x1B[1;31mred\x1B]0;title\x07", R"(x\e[2J\e[1;31mred\e]0;title\x07)",
         "Error: unknown connection 'x [2J [1;31mred ]0;title '."},
        {"tab, backspace, vertical tab, form feed, unit separator", "a\tb\bc\vd\fe\x1F", R"(a\tb\x08c\x0bd\x0ce\x1f)",
         "Error: unknown connection 'a b c d e '."},
        {"DEL", "x\x7F", R"(x\x7f)", "Error: unknown connection 'x '."},
        {"C1 controls encoded as UTF-8", "x\xC2\x85NEL\xC2\x9B[31m\xC2\x9F", R"(x\x85NEL\x9b[31m\x9f)",
         R"(Error: unknown connection 'x\x85NEL\x9b[31m\x9f'.)"},
        {"printable text unchanged", "Büro-Netz 工厂 \\n 'q' \"dq\"", "Büro-Netz 工厂 \\n 'q' \"dq\"",
         "Error: unknown connection 'Büro-Netz 工厂 \\n 'q' \"dq\"'."},
    };
    Service service;
    std::vector<std::string> out = {"Starting server at http://0.0.0.0:8100"};
    std::vector<std::string> err;
    for (const auto& c : cases) {
        const boost::json::object body = {{"connection", c.connection}, {"ip", "10.1.2.3"}, {"gw", "10.1.2.1"}};
        ASSERT_EQ(http("POST", "/setip", boost::json::serialize(body), {{"Content-Type", "application/json"}}).status,
                  200u)
            << c.what;
        out.push_back("do set ip: " + c.logged + ", 10.1.2.3, 10.1.2.1");
        out.push_back("nmcli con mod '" + c.logged +
                      "' ipv4.addresses 10.1.2.3/24 ipv4.gateway 10.1.2.1 "
                      "ipv4.method manual");
        // nmcli does not know the connection and says so with its name; the
        // message's own line feed stays, as with any message.
        err.push_back("[Error] nmcli: run error[exit status: 10]: Error: unknown connection '" + c.logged + "'.");
        err.push_back("");
        // The refusal follows, in one line that carries no control character.
        err.push_back("[Error] do set ip refused: " + c.refused);
    }
    // The accepted host names are written once, after the start line.
    auto lines = lines_of(service.out());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[1], ::testing::StartsWith("[Debug] accepted host names: localhost"));
    lines.erase(lines.begin() + 1);
    EXPECT_THAT(lines, ElementsAreArray(out));
    EXPECT_THAT(lines_of(service.err()), ElementsAreArray(err));
}

TEST(LogLines, ControlCharactersInAddressesAndAStartFailureCannotForgeLines) {
    Service service;
    const std::vector<boost::json::object> bodies = {
        {{"connection", "Wired connection 1"}, {"ip", "1.2.3.4\n[Error] forged"}, {"gw", "1.2.3.1"}},
        {{"connection", "Wired connection 1"}, {"ip", "1.2.3.4"}, {"gw", "1.2.3.1\r\ndo close"}},
        // A NUL cannot be passed to a program: the start fails, with its own line.
        {{"connection", std::string("nul\0\nFAKE", 9)}, {"ip", "1.2.3.4"}, {"gw", "1.2.3.1"}},
    };
    for (const auto& body : bodies)
        EXPECT_EQ(http("POST", "/setip", boost::json::serialize(body), {{"Content-Type", "application/json"}}).status,
                  200u);
    const std::string out = service.out();
    EXPECT_THAT(out, HasSubstr("do set ip: Wired connection 1, 1.2.3.4\\n[Error] forged, 1.2.3.1\n"));
    EXPECT_THAT(out, HasSubstr("do set ip: Wired connection 1, 1.2.3.4, 1.2.3.1\\r\\ndo close\n"));
    EXPECT_THAT(out, HasSubstr("do set ip: nul\\x00\\nFAKE, 1.2.3.4, 1.2.3.1\n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] output nmcli failed.\n"));
    expect_own_stdout_lines(out);
    expect_own_stderr_lines(service.err());
}

TEST(LogLines, ControlCharactersInANetworkDeviceNameCannotForgeLines) {
    // The simulated controller's /sys/class/net is a tmpfs of this test's own.
    const std::string name = "x\nFAKE: [Error] forged\x1B[2J\xC2\x9B";
    const fs::path device = fs::path("/sys/class/net") / name;
    ASSERT_TRUE(fs::create_directory(device));
    struct Cleanup {
        fs::path path;
        ~Cleanup() { fs::remove(path); }
    } cleanup{device};

    Service service;
    ASSERT_EQ(http("GET", "/").status, 200u);
    const std::string logged = R"(x\nFAKE: [Error] forged\e[2J\x9b)";
    EXPECT_THAT(service.out(), HasSubstr("\n[Debug] found net device: " + logged + "\n"));
    EXPECT_THAT(service.err(),
                HasSubstr("[Error] nmcli: run error[exit status: 10]: Error: Device '" + logged + "' not found.\n\n"));
    expect_own_stdout_lines(service.out());
    expect_own_stderr_lines(service.err());
}

}  // namespace
}  // namespace kvm::e2e
