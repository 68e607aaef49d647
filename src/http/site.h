#pragma once
// What the HTTP engine asks of the application that answers its requests.
// Each worker thread assembles its own Site before it accepts a connection.
#include "http/http_types.h"
#include "http/route.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace kvm {

/// What becomes of a request, decided once, when its head has arrived.
/// The route whose handler answers a request once its body is read, and
/// how that body is read.
struct Routed {
    const Route* route;
    BodyUse body;
};

/// What dispatch decided: an answer now, without the body being read (a
/// refusal, a static file, 404; the connection closes after it when a body
/// was announced), or the route that answers once the body is read.
struct Dispatch {
    Dispatch(http::response<http::string_body> now) : outcome(Response(std::move(now))) {}
    Dispatch(Response now) : outcome(std::move(now)) {}
    Dispatch(const Route& r, BodyUse use) : outcome(Routed{&r, use}) {}
    std::variant<Response, Routed> outcome;
};

class Site {
public:
    virtual ~Site() = default;

    /// Decides what becomes of the request with head `head` (checked and in
    /// origin form). Called on the worker's loop: never waits for anything.
    virtual Dispatch dispatch(const http::request_header<>& head) const = 0;

    /// Runs the Handler of `route`, which dispatch() chose for `req` from a
    /// client that reached `local_address`, and returns its answer (with the
    /// work it leaves for after it, if any). Waits for the handler's work
    /// however long it takes; runs on a handler thread, several at once.
    virtual Answer handle(const Route& route, const Request& req, const LocalAddress& local_address) const = 0;

    /// Starts the LaterHandler of `route` for `req`, which answers through
    /// `reply`. Called on the worker's loop; waits for nothing.
    virtual void handle_later(const Route& route, const Request& req, std::shared_ptr<Reply> reply) const = 0;
};

/// Assembles one worker's Site on the worker's thread; null, with `error`
/// set, when that fails.
using SiteFactory = std::function<std::unique_ptr<Site>(std::string& error)>;

}  // namespace kvm
