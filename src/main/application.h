#pragma once
// One worker's application: the page template set, the route table and the
// static file service, assembled on the worker's own thread.
#include "main/accepted_hosts.h"
#include "main/app_data.h"
#include "main/http_types.h"
#include "main/shared_work.h"
#include "main/static_files.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

using Handler = Answer (*)(const Request&, const AppData&);
/// A handler that waits for nothing and answers later through the Reply.
using LaterHandler = void (*)(const Request&, const AppData&, std::shared_ptr<Reply>);

/// A route: one path, one method, one handler (`handler`, or else `later`),
/// registered under `name`.
struct Route {
    std::string_view name;
    http::verb method;
    std::string_view path;
    Handler handler;
    /// Its requests are handled one at a time, in the order they came: the
    /// handler holds a lock for its whole run, and requests waiting for it
    /// should not take up threads meanwhile.
    bool one_at_a_time = false;
    /// Largest body the handler reads, kept in the request for it; 0 when the
    /// handler ignores the body, which is then read and dropped as it arrives.
    std::uint64_t body_limit = 0;
    /// The handler when it answers later: called on the event loop, it
    /// queues shared work and holds no handler thread while that runs.
    LaterHandler later = nullptr;
};

/// What the server does with a request's body before its answer: reads at
/// most `limit` bytes of it, keeping them in the request only when `kept`.
struct BodyUse {
    bool kept = false;
    std::uint64_t limit = 0;
};

/// Learns the names this machine answers to (see AcceptedHosts) and writes
/// them to the log, once: the line "[Debug] accepted host names: ...".
void log_accepted_hosts();

/// The routes in registration order.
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
    /// Its handlers share the runs of `work` with the other workers'; without
    /// it, the application runs shared work on the thread that asks.
    /// Null, with `error` set to the failure's message, when the page
    /// document is missing, is not UTF-8 or is rejected by the engine.
    static std::unique_ptr<Application> assemble(std::string& error,
                                                 std::shared_ptr<const SharedWork> work = nullptr);

    /// How a request is answered: at once, or by a route's handler.
    struct Dispatch {
        Dispatch(http::response<http::string_body> now) : answer(std::move(now)) {}
        Dispatch(Response now) : answer(std::move(now)) {}
        explicit Dispatch(const Route& r) : route(&r) {}
        /// The answer, ready now (when `route` is null).
        std::optional<Response> answer;
        /// The route whose handler answers: give the request to run().
        const Route* route = nullptr;
    };

    /// Dispatches one request: 421 at once when a Host field names something
    /// other than this service (see AcceptedHosts; a request without Host
    /// passes), else the first route with its path and method (cross-site
    /// POSTs are refused at once), then the static files under /static, else
    /// 404 with an empty body. Never waits for a host program.
    Dispatch handle(const Request& req) const;

    /// Runs the handler of `route`, which handle() chose for `req`, and makes
    /// its answer. Waits for the handler's host programs, however long they
    /// take (and for the shared work of a `later` route); may run on any
    /// thread, several at once.
    http::response<http::string_body> run(const Route& route, const Request& req) const;

    /// Starts the `later` handler of `route` for `req`; it answers through
    /// `reply`. Waits for nothing.
    void run_later(const Route& route, const Request& req, std::shared_ptr<Reply> reply) const;

    /// How the body of the request with head `head` is read: its route's
    /// limit, kept; for every other request (routes that ignore their body,
    /// static files, 404) a fixed limit, dropped as it arrives.
    BodyUse body_use(const http::request_header<>& head) const;

private:
    Application();

    AcceptedHosts hosts_;
    AppData data_;
    StaticFiles static_files_;
};

}  // namespace kvm
