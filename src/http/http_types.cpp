#include "http/http_types.h"

namespace kvm {

http::response<http::string_body> make_response(unsigned version, bool keep_alive, Answer answer) {
    http::response<http::string_body> res{answer.status, version};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    if (answer.no_store) res.set(http::field::cache_control, "no-store");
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
    return make_response(req.version(), keep_alive(req), std::move(answer));
}

http::response<http::string_body> not_found(const RequestHead& req) {
    return make_response(req, {http::status::not_found, std::string(text_plain), "Not found\n"});
}

}  // namespace kvm
