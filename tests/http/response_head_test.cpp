/*
 * Compares format_response_head, byte for byte, with the head that Boost.Beast's own serializer
 * produces for the same message. The add helper builds a table of responses, then each one is
 * rendered by both routes and the two strings must be equal. The serializer supplies the expected
 * text, so no head is spelled out by hand here.
 */
#include "http/response_head.h"

#include <boost/beast/core/buffers_to_string.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

// The head as the library's serializer writes it.
std::string serialized_head(const http::response<http::string_body>& res) {
    http::response_serializer<http::string_body> sr{res};
    // Split mode hands out the header apart from the body, so the loop can stop at
    // is_header_done() with no body bytes in the result.
    sr.split(true);
    std::string out;
    boost::beast::error_code ec;
    while (!sr.is_header_done()) {
        sr.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            out += boost::beast::buffers_to_string(buffers);
            // next() only lends the buffers; without consume() the serializer would not advance
            // and the loop would not end.
            sr.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return out;
}

TEST(FormatResponseHead, WritesWhatTheSerializerWrites) {
    struct Case {
        const char* what;
        http::response<http::string_body> res;
    };
    std::vector<Case> cases;
    auto add = [&](const char* what, http::status status, unsigned version, auto&& fill) {
        http::response<http::string_body> res{status, version};
        fill(res);
        cases.push_back({what, std::move(res)});
    };
    add("empty 404", http::status::not_found, 11, [](auto& r) { r.content_length(0); });
    add("HTTP/1.0 kept alive", http::status::not_found, 10, [](auto& r) {
        r.keep_alive(true);
        r.content_length(0);
    });
    add("closing 431 with text", http::status::request_header_fields_too_large, 11, [](auto& r) {
        r.set(http::field::content_type, "text/plain; charset=utf-8");
        r.body() = "Request Header Fields Too Large\n";
        r.keep_alive(false);
        r.prepare_payload();
    });
    add("503 with Retry-After", http::status::service_unavailable, 11, [](auto& r) {
        r.set(http::field::retry_after, "1");
        r.content_length(0);
    });
    add("own reason, unknown field, repeated field", http::status::ok, 11, [](auto& r) {
        r.reason("Fine");
        r.insert("X-Own", "a");
        r.insert("X-Own", "b");
        r.insert(http::field::cache_control, "no-cache");
    });
    add("status without a usual reason", static_cast<http::status>(299), 11, [](auto&) {});
    for (const auto& c : cases) {
        // Starts non-empty so that a formatter that appends instead of replacing the content fails
        // the comparison.
        std::string out = "left over";
        format_response_head(c.res, out);
        EXPECT_EQ(out, serialized_head(c.res)) << c.what;
    }
}

}  // namespace
}  // namespace kvm
