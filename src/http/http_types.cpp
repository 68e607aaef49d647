#include "http/http_types.h"

#include "http/content_coding.h"

namespace kvm {

http::response<http::string_body> make_response(unsigned version, bool keep_alive, Answer answer, bool gzip_accepted) {
    http::response<http::string_body> res{answer.status, version};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    if (answer.no_store) res.set(http::field::cache_control, "no-store");
    if (answer.compressible) {
        // Caches must keep the two forms apart.
        res.set(http::field::vary, "Accept-Encoding");
        if (gzip_accepted && answer.body.size() >= gzip_threshold) {
            if (auto packed = gzip_compress(answer.body)) {
                answer.body = std::move(*packed);
                res.set(http::field::content_encoding, "gzip");
            }
        }
    }
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

bool keep_alive(const RequestHead& req) {
    // As the HTTP library decides it for a whole message: HTTP/1.1 stays
    // open unless its first Connection field says "close", HTTP/1.0 only
    // when it says "keep-alive".
    const auto connection = req.find(http::field::connection);
    if (req.version() < 11)
        return connection != req.end() && http::token_list(connection->value()).exists("keep-alive");
    return connection == req.end() || !http::token_list(connection->value()).exists("close");
}

http::response<http::string_body> make_response(const RequestHead& req, Answer answer) {
    const bool gzip = answer.compressible && accepts_gzip(req);
    return make_response(req.version(), keep_alive(req), std::move(answer), gzip);
}

http::response<http::string_body> not_found(const RequestHead& req) {
    return make_response(req, {http::status::not_found, std::string(text_plain), "Not found\n"});
}

}  // namespace kvm
