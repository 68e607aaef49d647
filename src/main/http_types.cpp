/*
 * Builds the HTTP response for an Answer; the Request overload takes the version and keep-alive
 * from the request.
 */
#include "main/http_types.h"

namespace kvm {

http::response<http::string_body> make_response(unsigned version, bool keep_alive, Answer answer) {
    http::response<http::string_body> res{answer.status, version};
    if (answer.content_type) res.set(http::field::content_type, *answer.content_type);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    // Sets Content-Length from the body, so the body must be in place first.
    res.prepare_payload();
    return res;
}

http::response<http::string_body> make_response(const Request& req, Answer answer) {
    return make_response(req.version(), req.keep_alive(), std::move(answer));
}

}  // namespace kvm
