// Which names the service answers to: a page of another site that points its
// own name at the controller (DNS rebinding) sends that name as Host and is
// refused with 421 before anything runs; the Origin check of POSTs still holds.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <climits>
#include <cstdlib>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// This machine's host name, as the service learns it.
std::string host_name() {
    // HOST_NAME_MAX leaves out the terminating null. The extra zeroed byte, which the call below
    // is not told about, keeps the text terminated even if the name is cut.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// Changes ASCII letters only, so "hmi-7" becomes "HMI-7". The parameter is a copy, and the
// caller's string stays as it was.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Sets an environment variable (inherited by the service started next) for
// the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
    // Removes the variable rather than restoring a value it had before the constructor overwrote
    // it.
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object, as a string literal does.
    const char* name_;
};

TEST(HostCheck, OnlyTheMachinesOwnNamesAreServed) {
    // Declared before the service so that the variable is set when the service starts. The blank
    // after the comma must not become part of the second name, which the "HMI-7" row checks.
    ScopedEnv extra("KVM_ALLOWED_HOSTS", "scada.plant.example, hmi-7");
    Service service;
    const std::string own = host_name();
    ASSERT_FALSE(own.empty());
    // Without a dot, find gives npos and the whole name is kept: "ctl.plant" gives "ctl", and
    // "ctl" stays "ctl".
    const std::string own_label = own.substr(0, own.find('.'));

    struct Case {
        std::string what;
        std::string host;
        std::string origin;  // empty: none sent
        unsigned status;     // for POSTs; a GET is answered 200 unless this is 421
    };
    // Host is judged before Origin: the rebound name sent with the controller's origin fails both
    // checks, and the expected answer is 421, not 403.
    const std::vector<Case> cases = {
        {"IPv4 address", "127.0.0.1:8100", "", 200},
        {"IPv4 address and its origin", "127.0.0.1:8100", "http://127.0.0.1:8100", 200},
        {"IPv4 address without port", "127.0.0.1", "", 200},
        {"IPv6 address", "[::1]:8100", "http://[::1]:8100", 200},
        {"localhost", "localhost:8100", "http://localhost:8100", 200},
        {"localhost, other case, trailing dot", "LOCALHOST.:8100", "", 200},
        {"host name", own + ":8100", "http://" + own + ":8100", 200},
        {"host name in upper case", upper(own) + ":8100", "", 200},
        {"host name .local", own_label + ".local:8100", "http://" + own_label + ".local:8100", 200},
        {"extra name", "scada.plant.example:8100", "http://scada.plant.example:8100", 200},
        {"second extra name", "HMI-7", "", 200},
        {"rebound name and its own origin", "evil.example:8100", "http://evil.example:8100", 421},
        {"rebound name without origin", "evil.example:8100", "", 421},
        {"rebound name, origin of the controller", "evil.example:8100", "http://127.0.0.1:8100", 421},
        {"name that only begins like localhost", "localhost.evil.example:8100", "", 421},
        {"name that only begins like the host name", own_label + ".local.evil.example", "", 421},
        {"address inside a name", "127.0.0.1.evil.example:8100", "", 421},
        {"empty Host", "", "", 421},
        {"controller's name, cross-site origin", "127.0.0.1:8100", "http://evil.example:8100", 403},
        {"controller's name, null origin", "localhost:8100", "null", 403},
    };
    const std::string wired = R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Headers headers = {{"Host", c.host}};
        if (!c.origin.empty()) headers.emplace_back("Origin", c.origin);
        // The 403 rows do not count as refused here, because the Origin check covers POSTs only
        // and their GETs are still answered.
        const bool refused = c.status == 421;

        sim::clear_calls();
        auto close = http("POST", "/close", {}, headers);
        EXPECT_EQ(close.status, c.status);
        // Compares two truths: a 200 must have run at least one host program, and a 403 or 421
        // none. Clearing the calls before each request ties the result to that request alone.
        EXPECT_EQ(sim::calls().empty(), c.status != 200);

        // A copy, so that the GETs below go out without the Content-Type.
        Headers json = headers;
        json.emplace_back("Content-Type", "application/json");
        sim::clear_calls();
        EXPECT_EQ(http("POST", "/setip", wired, json).status, c.status);
        EXPECT_EQ(sim::calls().empty(), c.status != 200);

        sim::clear_calls();
        auto page = http("GET", "/", {}, headers);
        EXPECT_EQ(page.status, refused ? 421u : 200u);
        EXPECT_EQ(sim::calls().empty(), refused);  // a refused page reads nothing from the host

        EXPECT_EQ(http("GET", "/static/", {}, headers).status, refused ? 421u : 200u);
        // An unknown path tells the order of the checks: a foreign name gets 421 before routing
        // could give 404.
        EXPECT_EQ(http("GET", "/nowhere", {}, headers).status, refused ? 421u : 404u);
        if (refused) {
            EXPECT_EQ(close.header("Content-Type"), "text/plain; charset=utf-8");
            // The refused page learns none of the names; the log has them.
            EXPECT_THAT(close.body, ::testing::Not(HasSubstr(own)));
            EXPECT_THAT(close.body, ::testing::Not(HasSubstr("scada.plant.example")));
            EXPECT_THAT(close.body, ::testing::Not(HasSubstr("hmi-7")));
            EXPECT_THAT(close.body, HasSubstr("KVM_ALLOWED_HOSTS"));
        }
    }
    EXPECT_EQ(http("POST", "/devdesc", {}, {{"Host", "evil.example:8100"}}).status, 421u);
    // No earlier request in this test posts to /devdesc, so the folder could only come from the
    // refused one.
    EXPECT_FALSE(std::filesystem::exists(service.workdir() / "static/devdescs"));
    const std::string names_line = "[Debug] accepted host names: localhost, " + own;
    const auto out = service.out();
    EXPECT_THAT(out, HasSubstr(names_line));
    EXPECT_THAT(out, HasSubstr(", scada.plant.example, hmi-7\n"));
    // Equal first and last positions mean one occurrence. Two npos values would be equal too, so
    // this relies on the line having been found above.
    EXPECT_EQ(out.find(names_line), out.rfind(names_line)) << "written more than once";
    EXPECT_THAT(service.out(), ::testing::Not(HasSubstr("do devdesc")));
}

TEST(HostCheck, WithoutTheVariableOnlyTheBuiltInNamesAreServed) {
    ::unsetenv("KVM_ALLOWED_HOSTS");
    Service service;
    EXPECT_EQ(http("GET", "/static/", {}, {{"Host", "localhost:8100"}}).status, 200u);
    // The previous test has this name served, so its refusal here shows that the variable alone
    // admitted it.
    EXPECT_EQ(http("GET", "/static/", {}, {{"Host", "scada.plant.example:8100"}}).status, 421u);
}

// A missing Host differs from an empty one, which the table above expects to be refused with 421.
TEST(HostCheck, AnHttp10RequestWithoutHostIsServed) {
    Service service;
    sim::clear_calls();
    const std::string answer = raw_exchange("POST /close HTTP/1.0\r\n\r\n");
    EXPECT_THAT(answer, StartsWith("HTTP/1.0 200 OK\r\n"));
    EXPECT_EQ(sim::calls().size(), 2u);
    // HTTP/1.0 is excused only from sending a Host. One that is sent is checked as usual, again
    // ahead of the 404.
    EXPECT_THAT(raw_exchange("GET /nowhere HTTP/1.0\r\nHost: evil.example\r\n\r\n"),
                StartsWith("HTTP/1.0 421 Misdirected Request\r\n"));
}

}  // namespace
}  // namespace kvm::e2e
