#pragma once
// A connection's request on its way to its route's handler and the answer
// on the way back. Internal to the HTTP engine.
#include "http/blocking_pool.h"
#include "http/http_types.h"
#include "http/route.h"

#include <atomic>
#include <memory>
#include <string>

namespace kvm {

class Connection;

/// Takes a whole request to its route's handler: on the event loop for a
/// handler that only reads memory, on the handler threads (in its client's
/// share) for one that may wait, through a Reply for one that answers later.
/// The answer comes back to the connection's worker to be written. A client
/// that leaves meanwhile takes its request with it: queued, it is withdrawn;
/// under way, its answer is dropped.
class HandlerHandoff {
public:
    /// For the connection of the client at `client` (its address).
    HandlerHandoff(Connection& connection, std::string client) : connection_(connection), client_(std::move(client)) {}

    /// Runs `route`'s handler for `req`, the connection's whole request.
    void handle(const Route& route, Request req);

    /// On the worker: writes the answer a handler made on another thread.
    /// Nothing is written once the client has gone (the connection is
    /// closed then).
    void answered(http::response<http::string_body> res, bool head);

    /// On the worker: the answer will not come; closes the connection.
    void abandon();

    /// The request is over: what comes later belongs to the next.
    void request_over() { gone_.reset(); }

    /// Closes the connection, taking back its queued request, when its
    /// client sent bytes after the request being handled and then closed or
    /// reset the connection.
    void notice_leaving();

private:
    void in_pool(BlockingPool& pool, const Route& route, Request req, bool head);
    void on_loop(const Route& route, const Request& req, bool head);
    void later(const Route& route, const Request& req, bool head);
    void watch_for_leaving();
    void client_left();
    /// This, sharing the ownership of its connection: what a handler's
    /// answer comes back to.
    std::shared_ptr<HandlerHandoff> shared();

    Connection& connection_;
    const std::string client_;                 // whose share of the handlers it uses
    std::shared_ptr<std::atomic<bool>> gone_;  // the client of the request being handled has left
    bool sent_ahead_ = false;                  // bytes followed the request being handled
    BlockingPool* pool_ = nullptr;             // the threads its handler runs on
    BlockingPool::Ticket ticket_ = 0;          // that request's place in their queue
};

}  // namespace kvm
