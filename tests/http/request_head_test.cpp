/*
 * Builds request heads field by field and runs normalise_request_head on them, which accepts or
 * refuses a head and rewrites an accepted one in place. Each row gives the target, version and
 * Host fields going in, and for accepted heads the target and Host expected afterwards. Heads are
 * built directly, not parsed from text, so the rows test this step alone.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kvm {
namespace {

TEST(NormaliseRequestHead, ChecksHostAndBringsTheTargetToOriginForm) {
    struct Case {
        const char* what;
        const char* target;
        // Major version times ten plus minor, so 11 is HTTP/1.1.
        unsigned version;
        std::vector<const char*> hosts;
        bool accepted;
        const char* target_after;  // with the Host after it, when accepted
        // Nothing means that no Host field may be present, which differs from an empty string, a
        // Host field with an empty value.
        std::optional<std::string> host_after;
    };
    const std::vector<Case> cases = {
        {"origin form", "/static/?a=1", 11, {"127.0.0.1:8100"}, true, "/static/?a=1", "127.0.0.1:8100"},
        {"IPv6 host", "/", 11, {"[::1]:8100"}, true, "/", "[::1]:8100"},
        {"empty host", "/", 11, {""}, true, "/", ""},
        {"no host in HTTP/1.1", "/", 11, {}, false, nullptr, std::nullopt},
        {"no host in HTTP/1.0", "/", 10, {}, true, "/", std::nullopt},
        {"two hosts", "/", 11, {"a", "a"}, false, nullptr, std::nullopt},
        {"two hosts in HTTP/1.0", "/", 10, {"a", "b"}, false, nullptr, std::nullopt},
        {"host with user info", "/", 11, {"user@127.0.0.1"}, false, nullptr, std::nullopt},
        {"host with a blank", "/", 11, {"a b"}, false, nullptr, std::nullopt},
        {"host with a path", "/", 11, {"a/b"}, false, nullptr, std::nullopt},
        {"host with a bad port", "/", 11, {"a:x"}, false, nullptr, std::nullopt},
        {"host with a bad escape", "/", 11, {"a%g0"}, false, nullptr, std::nullopt},
        {"host with an unclosed bracket", "/", 11, {"[::1:8100"}, false, nullptr, std::nullopt},
        {"name beginning like an address",
         "/",
         11,
         {"127.0.0.1.evil.example:8100"},
         true,
         "/",
         "127.0.0.1.evil.example:8100"},
        {"escaped name, empty port", "/", 11, {"pl%63:"}, true, "/", "pl%63:"},
        {"absolute form", "http://127.0.0.1:8100/static/", 11, {"127.0.0.1"}, true, "/static/", "127.0.0.1:8100"},
        {"absolute form, authority wins",
         "http://127.0.0.1:8100/close",
         11,
         {"evil.example:8100"},
         true,
         "/close",
         "127.0.0.1:8100"},
        {"absolute form, no path", "http://plc.local", 11, {"plc.local"}, true, "/", "plc.local"},
        {"absolute form, query only", "http://plc:8100?x=1", 11, {"plc"}, true, "/?x=1", "plc:8100"},
        {"absolute form, scheme in capitals", "HTTP://plc/admin", 11, {"plc"}, true, "/admin", "plc"},
        {"absolute form, https", "https://[::1]:8100/a%20b", 11, {"x"}, true, "/a%20b", "[::1]:8100"},
        {"absolute form, name beginning like an address",
         "http://127.0.0.1.evil.example/",
         11,
         {"x"},
         true,
         "/",
         "127.0.0.1.evil.example"},
        {"absolute form in HTTP/1.0 without Host", "http://plc/", 10, {}, true, "/", "plc"},
        {"absolute form still needs Host in HTTP/1.1", "http://plc/", 11, {}, false, nullptr, std::nullopt},
        {"absolute form with user info", "http://u:p@plc/", 11, {"plc"}, false, nullptr, std::nullopt},
        {"absolute form without host", "http:///static/", 11, {"plc"}, false, nullptr, std::nullopt},
        {"absolute form without authority", "http:/static/", 11, {"plc"}, false, nullptr, std::nullopt},
        {"other scheme left for routing", "ftp://plc/static/", 11, {"plc"}, true, "ftp://plc/static/", "plc"},
        {"asterisk form left for routing", "*", 11, {"plc"}, true, "*", "plc"},
        {"authority form left for routing", "plc:22", 11, {"plc"}, true, "plc:22", "plc"},
    };
    for (const auto& c : cases) {
        http::request_header<> head;
        head.method(http::verb::get);
        head.target(c.target);
        head.version(c.version);
        // Inserting adds a second Host beside the first; setting would replace it, and the rows
        // with two hosts would no longer test anything.
        for (const char* h : c.hosts) head.insert(http::field::host, h);
        // The call changes the head itself, so the checks below read the rewritten fields. A wrong
        // verdict ends the whole test, leaving later rows unrun.
        ASSERT_EQ(normalise_request_head(head), c.accepted) << c.what;
        // What a refused head looks like afterwards is not checked, so callers cannot count on it.
        if (!c.accepted) continue;
        EXPECT_EQ(head.target(), c.target_after) << c.what;
        // Counting catches a Host from the authority added beside the old one instead of replacing
        // it.
        EXPECT_EQ(head.count(http::field::host), c.host_after ? 1u : 0u) << c.what;
        if (c.host_after) {
            EXPECT_EQ(head[http::field::host], *c.host_after) << c.what;
        }
    }
}

}  // namespace
}  // namespace kvm
