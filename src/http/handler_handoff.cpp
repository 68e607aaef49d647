#include "http/handler_handoff.h"

#include "base/log.h"
#include "base/log_value.h"
#include "http/connection.h"
#include "http/content_coding.h"

#include <boost/asio/post.hpp>

#include <cerrno>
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

// Runs `route`'s handler for `req`; a handler that throws is answered 500.
Answer run_handler(const Site& site, const Route& route, const Request& req, const LocalAddress& local_address) {
    try {
        return site.handle(route, req, local_address);
    } catch (const std::exception& e) {
        log_err("[Error] " + std::string(route.name) + ": " + log_value(e.what()));
        return {http::status::internal_server_error, std::nullopt, ""};
    }
}

// The local address the client reached, as handlers are told it.
LocalAddress local_address(const tcp::socket& socket) {
    beast::error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec || !local.address().is_v4()) return std::nullopt;
    return local.address().to_v4().to_string();
}

// Brings an answer made on any thread back to the connection's worker.
// Dropped unsent, it closes the connection there; either way the
// connection's last owner moves back to its worker.
class ConnectionReply : public Reply {
public:
    ConnectionReply(std::shared_ptr<HandlerHandoff> handoff, net::io_context& loop,
                    std::shared_ptr<std::atomic<bool>> gone, unsigned version, bool keep_alive, bool gzip_accepted,
                    bool head)
        : handoff_(std::move(handoff)), loop_(loop), gone_(std::move(gone)), version_(version), keep_alive_(keep_alive),
          gzip_accepted_(gzip_accepted), head_(head) {}
    ~ConnectionReply() override {
        if (handoff_) net::post(loop_, [h = std::move(handoff_)] { h->abandon(); });
    }
    ConnectionReply(const ConnectionReply&) = delete;
    ConnectionReply& operator=(const ConnectionReply&) = delete;

    void send(Answer a) override {
        std::shared_ptr<HandlerHandoff> h;
        {
            std::lock_guard lock(mutex_);
            h = std::move(handoff_);
        }
        if (!h) return;
        net::post(loop_, [h = std::move(h), res = make_response(version_, keep_alive_, std::move(a), gzip_accepted_),
                          head = head_]() mutable { h->answered(std::move(res), head); });
    }
    bool wanted() const override { return !gone_->load(); }

private:
    std::mutex mutex_;
    std::shared_ptr<HandlerHandoff> handoff_;
    net::io_context& loop_;
    const std::shared_ptr<std::atomic<bool>> gone_;
    const unsigned version_;
    const bool keep_alive_;
    const bool gzip_accepted_;
    const bool head_;
};

}  // namespace

std::shared_ptr<HandlerHandoff> HandlerHandoff::shared() {
    return std::shared_ptr<HandlerHandoff>(connection_.shared_from_this(), this);
}

void HandlerHandoff::handle(const Route& route, Request req) {
    sent_ahead_ = false;
    const bool head = req.method() == http::verb::head;
    gone_ = std::make_shared<std::atomic<bool>>(false);
    if (std::holds_alternative<LaterHandler>(route.handler)) return later(route, req, head);
    switch (route.lane) {
        case Lane::event_loop: return on_loop(route, req, head);
        case Lane::own_thread: return in_pool(*connection_.worker_.own_lane, route, std::move(req), head);
        case Lane::handler_threads: break;
    }
    in_pool(*connection_.worker_.handlers, route, std::move(req), head);
}

// A handler that only reads memory answers at once, here on the loop.
void HandlerHandoff::on_loop(const Route& route, const Request& req, bool head) {
    Connection& c = connection_;
    c.writer_.answer(make_response(req, run_handler(*c.worker_.site, route, req, local_address(c.socket_))), head);
}

void HandlerHandoff::answered(http::response<http::string_body> res, bool head) {
    if (connection_.state_ != Connection::State::handling || (gone_ && gone_->load())) return;
    ticket_ = 0;
    connection_.writer_.answer(std::move(res), head);
}

void HandlerHandoff::abandon() { connection_.close(); }

// A route handler may wait for host programs, so it runs on the threads of
// `pool` and its answer comes back to this worker to be written. The task
// owns the request and keeps the connection alive until then; a connection
// closed meanwhile (time-out, stop) only makes that write fail. A client
// that goes while its request waits for a thread takes the request with it:
// the handler does not run.
void HandlerHandoff::in_pool(BlockingPool& pool, const Route& route, Request req, bool head) {
    Connection& c = connection_;
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    auto task = [self = shared(), &loop = c.worker_.ioc, &site = *c.worker_.site, &route, head, req = std::move(req),
                 gone = gone_, local = local_address(c.socket_)]() mutable {
        if (gone->load()) {
            net::post(loop, [self = std::move(self)] {});
            return;
        }
        Answer answer = run_handler(site, route, req, local);
        auto after_answer = std::move(answer.after_answer);
        auto res = make_response(req, std::move(answer));
        auto handed_over = after_answer ? std::make_shared<std::promise<void>>() : nullptr;
        // The connection's last owner moves back to its worker, so that it
        // never ends on this thread.
        net::post(loop, [self = std::move(self), res = std::move(res), head, handed_over]() mutable {
            self->answered(std::move(res), head);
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
    if (ticket_ == 0)
        return c.writer_.answer(busy_response(version, keep_alive, c.worker_.settings->busy_retry_after), head);
    watch_for_leaving();
}

// A route whose handler shares work with other requests: it queues that work
// and answers later, through a Reply that brings the answer back to this
// worker.
void HandlerHandoff::later(const Route& route, const Request& req, bool head) {
    Connection& c = connection_;
    auto reply = std::make_shared<ConnectionReply>(shared(), c.worker_.ioc, gone_, req.version(), req.keep_alive(),
                                                   accepts_gzip(req), head);
    c.worker_.site->handle_later(route, req, std::move(reply));
    if (c.state_ == Connection::State::handling) watch_for_leaving();
}

// While its request is handled, a client that closes its connection (or
// resets it) has gone: what it asked for is not done if it has not begun.
// Bytes it sent ahead (its next request, or anything) stay in the socket
// for their turn; from then on the worker's sweep asks the socket whether
// the client closed or reset it behind them (notice_leaving).
void HandlerHandoff::watch_for_leaving() {
    connection_.socket_.async_wait(tcp::socket::wait_read, [self = shared(), gone = gone_](beast::error_code ec) {
        Connection& c = self->connection_;
        if (ec || self->gone_ != gone || c.state_ != Connection::State::handling || !c.socket_.is_open()) return;
        char byte;
        const ssize_t n = ::recv(c.socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0) {
            self->sent_ahead_ = true;
            return;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_leaving();
        self->client_left();
    });
}

void HandlerHandoff::notice_leaving() {
    Connection& c = connection_;
    if (c.state_ != Connection::State::handling || !sent_ahead_ || !c.socket_.is_open()) return;
    pollfd p{c.socket_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) client_left();
}

void HandlerHandoff::client_left() {
    gone_->store(true);
    // Destroyed here, on this worker: it holds this connection.
    if (pool_)
        if (auto task = pool_->withdraw(ticket_)) task = nullptr;
    ticket_ = 0;
    connection_.close();
}

}  // namespace kvm
