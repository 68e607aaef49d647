#pragma once
// One worker's application: the page template set, the route table and the
// static file service, assembled on the worker's own thread.
#include "main/app_data.h"
#include "main/http_types.h"
#include "main/static_files.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

using Handler = Answer (*)(const Request&, const AppData&);

/// A route: one path, one method, one handler, registered under `name`.
struct Route {
    std::string_view name;
    http::verb method;
    std::string_view path;
    Handler handler;
};

/// The five routes in registration order.
const std::vector<Route>& route_table();

/// Whether a request names an origin other than the one it was sent to: it
/// carries an Origin header whose host and port differ from its Host header
/// (an Origin of "null" always differs). Requests without Origin are not
/// cross-site.
bool is_cross_site(const Request& req);

class Application {
public:
    /// Assembles a new application on the calling thread: the template set
    /// with the page document as "index", the routes and the static files.
    /// Null, with `error` set to the failure's message, when the page
    /// document is missing, is not UTF-8 or is rejected by the engine.
    static std::unique_ptr<Application> assemble(std::string& error);

    /// Answers one request: the first route with its path and method, then the
    /// static files under /static, else 404 with an empty body.
    Response handle(const Request& req) const;

    /// Largest request body the request `head` may carry (its route's limit).
    std::uint64_t body_limit(const Request& head) const;

private:
    Application();

    AppData data_;
    StaticFiles static_files_;
};

}  // namespace kvm
