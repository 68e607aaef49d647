// A request on its way to its route's handler and its answer on the way
// back: handlers that wait run on the handler threads; later handlers answer
// through a Reply; either way the answer returns to the connection's worker,
// and a client that leaves meanwhile takes its request with it.
#include "http/connection.h"

#include "base/log.h"
#include "base/log_value.h"
#include "http/content_coding.h"

#include <boost/asio/post.hpp>

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>

namespace kvm {

namespace {

// The answer to a request that finds every handler thread taken and the
// queue for them full.
http::response<http::string_body> busy_response(unsigned version, bool keep_alive, std::chrono::seconds retry_after) {
    auto res = make_response(version, keep_alive, {http::status::service_unavailable, std::nullopt, ""});
    res.set(http::field::retry_after, std::to_string(retry_after.count()));
    return res;
}

// Brings an answer made on any thread back to the connection's worker.
// Dropped unsent, it closes the connection there; either way the
// connection's last owner moves back to its worker.
class ConnectionReply : public Reply {
public:
    ConnectionReply(std::shared_ptr<Connection> connection, std::shared_ptr<std::atomic<bool>> gone, unsigned version,
                    bool keep_alive, bool gzip_accepted, bool head)
        : connection_(std::move(connection)), gone_(std::move(gone)), version_(version), keep_alive_(keep_alive),
          gzip_accepted_(gzip_accepted), head_(head) {}
    ~ConnectionReply() override {
        if (!connection_) return;
        net::io_context& loop = connection_->loop();
        net::post(loop, [c = std::move(connection_)] { c->abandon(); });
    }
    ConnectionReply(const ConnectionReply&) = delete;
    ConnectionReply& operator=(const ConnectionReply&) = delete;

    void send(Answer a) override {
        std::shared_ptr<Connection> c;
        {
            std::lock_guard lock(mutex_);
            c = std::move(connection_);
        }
        if (!c) return;
        net::io_context& loop = c->loop();
        net::post(loop, [c = std::move(c), res = make_response(version_, keep_alive_, std::move(a), gzip_accepted_),
                         head = head_]() mutable { c->answer_from_handler(std::move(res), head); });
    }
    bool wanted() const override { return !gone_->load(); }

private:
    std::mutex mutex_;
    std::shared_ptr<Connection> connection_;
    const std::shared_ptr<std::atomic<bool>> gone_;
    const unsigned version_;
    const bool keep_alive_;
    const bool gzip_accepted_;
    const bool head_;
};

}  // namespace

// The whole request has arrived for the route dispatch chose.
void Connection::handle() {
    state_ = State::handling;
    sent_ahead_ = false;
    Request req = reader_.take_request();
    const bool head = req.method() == http::verb::head;
    gone_ = std::make_shared<std::atomic<bool>>(false);
    if (std::holds_alternative<LaterHandler>(route_->handler)) return handle_later(*route_, std::move(req), head);
    switch (route_->lane) {
        case Lane::event_loop: return handle_on_loop(*route_, req, head);
        case Lane::own_thread: return handle_in_pool(*worker_.own_lane, *route_, std::move(req), head);
        case Lane::handler_threads: break;
    }
    handle_in_pool(*worker_.handlers, *route_, std::move(req), head);
}

// The local address the client reached, as handlers are told it.
LocalAddress Connection::local_address() const {
    beast::error_code ec;
    const auto local = socket_.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4().to_string();
}

// Runs `route`'s handler for `req`; a handler that throws is answered 500.
Answer Connection::run_route(const Site& site, const Route& route, const Request& req,
                             const LocalAddress& local_address) {
    try {
        return site.handle(route, req, local_address);
    } catch (const std::exception& e) {
        log_err("[Error] " + std::string(route.name) + ": " + log_value(e.what()));
        return {http::status::internal_server_error, std::nullopt, ""};
    }
}

// A handler that only reads memory answers at once, here on the loop.
void Connection::handle_on_loop(const Route& route, const Request& req, bool head) {
    answer(make_response(req, run_route(*worker_.site, route, req, local_address())), head);
}

void Connection::answer_from_handler(http::response<http::string_body> res, bool head) {
    if (state_ != State::handling || (gone_ && gone_->load())) return;
    ticket_ = 0;
    answer(std::move(res), head);
}

// A route handler may wait for host programs, so it runs on the threads of
// `pool` and its answer comes back to this worker to be written. The task
// owns the request and keeps the connection alive until then; a connection
// closed meanwhile (time-out, stop) only makes that write fail. A client
// that goes while its request waits for a thread takes the request with it:
// the handler does not run.
void Connection::handle_in_pool(BlockingPool& pool, const Route& route, Request req, bool head) {
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    auto task = [self = shared_from_this(), &route, head, req = std::move(req), gone = gone_,
                 local_address = local_address()]() mutable {
        net::io_context& loop = self->worker_.ioc;
        if (gone->load()) {
            net::post(loop, [self = std::move(self)] {});
            return;
        }
        Answer answer = run_route(*self->worker_.site, route, req, local_address);
        auto after_answer = std::move(answer.after_answer);
        auto res = make_response(req, std::move(answer));
        auto handed_over = after_answer ? std::make_shared<std::promise<void>>() : nullptr;
        // The connection's last owner moves back to its worker, so that it
        // never ends on this thread.
        net::post(loop, [self = std::move(self), res = std::move(res), head, handed_over]() mutable {
            self->answer_from_handler(std::move(res), head);
            if (handed_over) handed_over->set_value();
        });
        // The work the answer carries for after it runs here once the answer
        // is with the connection (a short answer has then left in one send),
        // or after a while if the worker never gets to it.
        if (after_answer) {
            handed_over->get_future().wait_for(std::chrono::seconds(2));
            after_answer();
        }
    };
    pool_ = &pool;
    ticket_ = pool.submit(std::move(task), client_);
    if (ticket_ == 0) return answer(busy_response(version, keep_alive, worker_.settings->busy_retry_after), head);
    watch_for_leaving();
}

// A route whose handler shares work with other requests: it queues that work
// and answers later, through a Reply that brings the answer back to this
// worker.
void Connection::handle_later(const Route& route, Request req, bool head) {
    auto reply = std::make_shared<ConnectionReply>(shared_from_this(), gone_, req.version(), req.keep_alive(),
                                                   accepts_gzip(req), head);
    worker_.site->handle_later(route, req, std::move(reply));
    if (state_ == State::handling) watch_for_leaving();
}

// While its request is handled, a client that closes its connection (or
// resets it) has gone: what it asked for is not done if it has not begun.
// Bytes it sent ahead (its next request, or anything) stay in the socket
// for their turn; from then on the worker's sweep asks the socket whether
// the client closed or reset it behind them (notice_leaving).
void Connection::watch_for_leaving() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](beast::error_code ec) {
        if (ec || self->gone_ != gone || self->state_ != State::handling || !self->socket_.is_open()) return;
        char c;
        const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            self->sent_ahead_ = true;
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_leaving();
        self->client_left();
    });
}

void Connection::notice_leaving() {
    if (state_ != State::handling || !sent_ahead_ || !socket_.is_open()) return;
    pollfd p{socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) client_left();
}

void Connection::client_left() {
    gone_->store(true);
    // Destroyed here, on this worker: it holds this connection.
    if (pool_)
        if (auto task = pool_->withdraw(ticket_)) task = nullptr;
    ticket_ = 0;
    close();
}

}  // namespace kvm
