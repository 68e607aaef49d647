#pragma once
// A route of the application: one path and method, the handler that answers
// it and what the server reads of its body.
#include "http/app_data.h"
#include "http/http_types.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

namespace kvm {

/// A handler that answers once its work (host programs included) is done; it
/// runs on the server's handler threads, several at once. It is told the
/// local address the client reached.
using Handler = Answer (*)(const Request&, const AppData&, const LocalAddress& local_address);
/// A handler that waits for nothing: called on the event loop, it queues
/// work shared with other requests and answers later through the Reply.
using LaterHandler = void (*)(const Request&, const AppData&, std::shared_ptr<Reply>);

/// Where a route's `handler` runs.
enum class Lane {
    /// On the handler threads, in its client's share of them.
    handler_threads,
    /// On the event loop, as soon as the request is read: for a handler that
    /// only reads memory (under a short lock at most), so that its answer
    /// never waits for a thread whatever holds them.
    event_loop,
    /// On a thread kept for these routes alone, beside the handler threads:
    /// for the operator's safety net, which must never wait behind other
    /// clients' work or hung host programs.
    own_thread,
};

/// A route: one path, one method, one handler of either kind, logged under
/// `name` when it fails.
struct Route {
    std::string_view name;
    http::verb method = http::verb::get;
    std::string_view path;
    std::variant<Handler, LaterHandler> handler;
    /// Where a `Handler` runs (a `LaterHandler` always starts on the event loop).
    Lane lane = Lane::handler_threads;
    /// Largest body the handler reads, kept in the request for it; 0 when the
    /// handler ignores the body, which is then read and dropped as it arrives.
    std::uint64_t body_limit = 0;
};

/// What the server does with a request's body before its answer: reads at
/// most `limit` bytes of it, keeping them in the request only when `kept`.
struct BodyUse {
    bool kept = false;
    std::uint64_t limit = 0;
};

}  // namespace kvm
