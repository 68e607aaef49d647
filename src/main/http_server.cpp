#include "main/http_server.h"

#include "comm/log.h"
#include "comm/subprocess.h"
#include "main/application.h"
#include "main/blocking_pool.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <exception>
#include <future>
#include <optional>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_set>
#include <vector>

namespace kvm {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 2;
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a worker looks for connections that overran their time. Deadlines
// are checked by this one timer rather than armed per read and write, which
// would cost two timer updates in the kernel for every request.
constexpr std::chrono::milliseconds sweep_interval{250};

class Session;

// One worker thread: its event loop, its application and its connections.
struct Worker {
    // Declared before the loop so that they outlive it: a session whose last
    // owner is an answer still queued in a stopped loop ends with the loop.
    const ServerSettings* settings = nullptr;
    BlockingPool* handlers = nullptr;
    std::atomic<std::size_t> connections{0};
    std::unordered_set<Session*> sessions;  // touched only on this worker's thread
    bool draining = false;
    bool ending = false;  // the worker is being destroyed

    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
    std::unique_ptr<Application> app;
    std::optional<net::steady_timer> grace_timer;
    std::optional<net::steady_timer> sweep_timer;
    std::thread thread;

    ~Worker() { ending = true; }

    void session_ended();
    void sweep();
    void grace_over();
    bool handling() const;
};

// The answer to a request that finds every handler thread taken and the
// queue for them full.
http::response<http::string_body> busy_response(unsigned version, bool keep_alive,
                                                std::chrono::seconds retry_after) {
    http::response<http::string_body> res{http::status::service_unavailable, version};
    res.set(http::field::retry_after, std::to_string(retry_after.count()));
    res.keep_alive(keep_alive);
    res.content_length(0);
    return res;
}

// One connection: read a request, answer it, and again while kept alive.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, Worker& worker) : socket_(std::move(socket)), worker_(worker) {}

    ~Session() {
        worker_.sessions.erase(this);
        --worker_.connections;
        worker_.session_ended();
    }

    void run() {
        worker_.sessions.insert(this);
        beast::error_code ec;
        socket_.non_blocking(true, ec);  // writes never block the worker (see write)
        do_read();
    }

    /// Closes the connection when its current step (a request head, a body,
    /// an answer) has taken longer than allowed.
    void close_if_late(Clock::time_point now) {
        if (state_ != State::handling && now > deadline_) close();
    }

    /// Closes the connection if it is waiting for a request that has not
    /// begun to arrive; one being read or answered goes on.
    void close_if_idle() {
        if (state_ == State::reading_head && buffer_.size() == 0 && !(parser_ && parser_->got_some())) close();
    }

    /// Whether the connection's request is with its route handler.
    bool handling() const { return state_ == State::handling; }

private:
    enum class State { reading_head, reading_body, handling, writing };

    void do_read() {
        if (worker_.draining) return close();
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        state_ = State::reading_head;
        deadline_ = Clock::now() + worker_.settings->head_timeout;
        http::async_read_header(socket_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_read_header, shared_from_this()));
    }

    void on_read_header(beast::error_code ec, std::size_t) {
        // Closed while this read's completion was already queued (an idle close
        // at stop, or the sweep): the request is dropped unhandled, since its
        // answer could no longer be sent.
        if (!socket_.is_open()) return;
        if (ec) return on_read_error(ec);
        // A Transfer-Encoding that does not end in chunked leaves the body's
        // length unknown; reading on would take the body for the next request.
        if (parser_->get().count(http::field::transfer_encoding) != 0 && !parser_->chunked())
            return answer_and_close(http::status::bad_request, parser_->get().version());
        // The parser checked a declared Content-Length against its default
        // limit before the route was known; check it against the route's own
        // limit now, before any of the body is read.
        const std::uint64_t limit = worker_.app->body_limit(parser_->get());
        if (auto length = parser_->content_length(); length && *length > limit)
            return answer_and_close(http::status::payload_too_large, parser_->get().version());
        parser_->body_limit(limit);
        if (parser_->is_done()) return handle();
        state_ = State::reading_body;
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        auto expect = parser_->get().find(http::field::expect);
        if (expect != parser_->get().end() && beast::iequals(expect->value(), "100-continue")) {
            auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                           parser_->get().version());
            http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
                if (e) return self->close();
                self->read_body();
            });
            return;
        }
        read_body();
    }

    void read_body() {
        http::async_read(socket_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_read_body, shared_from_this()));
    }

    void on_read_body(beast::error_code ec, std::size_t) {
        if (!socket_.is_open()) return;
        if (ec) return on_read_error(ec);
        handle();
    }

    // A request that can't be read is answered when the client can still
    // understand an answer; the connection then closes either way.
    void on_read_error(beast::error_code ec) {
        auto version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
        if (ec == http::error::body_limit) return answer_and_close(http::status::payload_too_large, version);
        if (ec == http::error::header_limit)
            return answer_and_close(http::status::request_header_fields_too_large, version);
        if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
            ec != http::error::end_of_stream &&
            ec != http::error::partial_message && ec != http::error::need_more && ec != http::error::need_buffer)
            return answer_and_close(http::status::bad_request, version);
        close();
    }

    void answer_and_close(http::status status, unsigned version) {
        http::response<http::string_body> res{status, version};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = std::string(http::obsolete_reason(status)) + "\n";
        res.keep_alive(false);
        res.prepare_payload();
        write(std::move(res));
    }

    void handle() {
        state_ = State::handling;
        const bool head = parser_->get().method() == http::verb::head;
        auto dispatch = worker_.app->handle(parser_->get());
        if (dispatch.route) return run_handler(*dispatch.route, head);
        if (auto* file = std::get_if<FileResponse>(&*dispatch.answer)) return answer(std::move(*file), head);
        answer(std::get<http::response<http::string_body>>(std::move(*dispatch.answer)), head);
    }

    // A route handler waits for host programs, so it runs on the handler
    // threads and its answer comes back to this worker to be written. The
    // task owns the request and keeps the session alive until then; a
    // connection closed meanwhile (time-out, stop) only makes that write fail.
    void run_handler(const Route& route, bool head) {
        const unsigned version = parser_->get().version();
        const bool keep_alive = parser_->get().keep_alive();
        auto task = [self = shared_from_this(), &route, head, req = parser_->release()]() mutable {
            http::response<http::string_body> res;
            try {
                res = self->worker_.app->run(route, req);
            } catch (const std::exception& e) {
                log_err("[Error] " + std::string(route.name) + ": " + e.what());
                res = empty_response(req, http::status::internal_server_error);
            }
            net::io_context& loop = self->worker_.ioc;
            // The session's last owner moves back to its worker, so that it
            // never ends on this thread.
            net::post(loop, [self = std::move(self), res = std::move(res), head]() mutable {
                self->answer(std::move(res), head);
            });
        };
        if (!worker_.handlers->submit(std::move(task), route.one_at_a_time ? &route : nullptr))
            answer(busy_response(version, keep_alive, worker_.settings->busy_retry_after), head);
    }

    void answer(http::response<http::string_body> res, bool head) {
        // Whatever a handler put in it, an answer to HEAD carries no body;
        // its Content-Length still says what GET would send.
        if (head && !res.body().empty()) {
            if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
            res.body().clear();
        }
        if (worker_.draining) res.keep_alive(false);
        write(std::move(res));
    }

    void answer(FileResponse res, bool head) {
        if (head) res.length = 0;  // the head alone; Content-Length still says the file's
        if (worker_.draining) res.head.keep_alive(false);
        write(std::move(res));
    }

    // An answer and the serializer that writes it, kept together for as long
    // as the write may take.
    struct Outgoing {
        explicit Outgoing(http::response<http::string_body>&& m) : msg(std::move(m)) {}
        http::response<http::string_body> msg;
        http::response_serializer<http::string_body> sr{msg};
    };

    void write(http::response<http::string_body> res) {
        state_ = State::writing;
        auto out = std::make_shared<Outgoing>(std::move(res));
        // Most answers fit the socket's buffer: write them now, and wait for
        // the socket only for what doesn't fit. That saves a trip through
        // the event loop for nearly every request.
        beast::error_code ec;
        while (!out->sr.is_done()) {
            http::write_some(socket_, out->sr, ec);
            if (ec) break;
        }
        if (!ec) return written(out->msg.keep_alive());
        if (ec != net::error::would_block && ec != net::error::try_again) return close();
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        http::async_write(socket_, out->sr, [self = shared_from_this(), out](beast::error_code e, std::size_t) {
            if (e) return self->close();
            self->written(out->msg.keep_alive());
        });
    }

    // A file answer: its head, then what is left of its body, which the
    // kernel copies from the file to the socket (sendfile) as the socket
    // takes it, so no more than the socket's own buffer is ever held.
    struct OutgoingFile {
        explicit OutgoingFile(FileResponse&& r) : res(std::move(r)) {}
        FileResponse res;  // offset and length: what is still to be sent
        http::response_serializer<http::empty_body> sr{res.head};
    };

    // Bytes of a file sent on one turn of the event loop before the other
    // connections get theirs: a client that reads a big file as fast as
    // loopback allows must not hold up the rest of the worker.
    static constexpr std::uint64_t file_bytes_per_turn = 512 * 1024;

    void write(FileResponse res) {
        state_ = State::writing;
        send_file(std::make_shared<OutgoingFile>(std::move(res)));
    }

    void send_file(const std::shared_ptr<OutgoingFile>& out) {
        beast::error_code ec;
        while (!ec && !out->sr.is_done()) {
            std::size_t sent = 0;
            out->sr.next(ec, [&](beast::error_code& e, const auto& buffers) {
                // The body follows at once: the head waits to share its packet.
                sent = socket_.send(buffers, out->res.length > 0 ? MSG_MORE : 0, e);
            });
            out->sr.consume(sent);
        }
        std::uint64_t budget = file_bytes_per_turn;
        while (!ec && out->res.length > 0 && budget > 0) {
            auto offset = static_cast<off_t>(out->res.offset);
            const ssize_t n = ::sendfile(socket_.native_handle(), out->res.file.get(), &offset,
                                         static_cast<std::size_t>(std::min(out->res.length, budget)));
            if (n > 0) {
                out->res.offset += static_cast<std::uint64_t>(n);
                out->res.length -= static_cast<std::uint64_t>(n);
                budget -= static_cast<std::uint64_t>(n);
            } else if (n == 0) {
                // The file got shorter than its Content-Length said: the
                // answer can't be completed, and only closing tells the client.
                return close();
            } else if (errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
            }
        }
        if (!ec && out->sr.is_done() && out->res.length == 0) return written(out->res.head.keep_alive());
        if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
        // The time limit counts from the last progress, so that a big file
        // may take as long as it needs while its client keeps reading.
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), out](beast::error_code e) {
            if (e || !self->socket_.is_open()) return self->close();
            self->send_file(out);
        });
    }

    void written(bool keep_alive) {
        if (!keep_alive) return close();
        do_read();
    }

    void close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Worker& worker_;
    State state_ = State::reading_head;
};

void Worker::session_ended() {
    if (ending) return;
    if (draining && sessions.empty()) {
        if (grace_timer) grace_timer->cancel();
        if (sweep_timer) sweep_timer->cancel();
    }
}

void Worker::sweep() {
    if (draining && sessions.empty()) return;
    if (!sweep_timer) sweep_timer.emplace(ioc);
    sweep_timer->expires_after(sweep_interval);
    sweep_timer->async_wait([this](beast::error_code ec) {
        if (ec) return;
        const auto now = Clock::now();
        std::vector<Session*> current(sessions.begin(), sessions.end());
        for (Session* session : current) session->close_if_late(now);
        sweep();
    });
}

bool Worker::handling() const {
    return std::any_of(sessions.begin(), sessions.end(), [](const Session* s) { return s->handling(); });
}

// The grace for requests in progress is over. Those with a handler waiting
// for host programs are answered once the programs are ended; whatever else
// is still running stops with the loop.
void Worker::grace_over() {
    if (!handling()) return ioc.stop();
    refuse_new_processes();
    signal_running_processes(SIGTERM);
    grace_timer->expires_after(settings->kill_after);
    grace_timer->async_wait([this](beast::error_code ec) {
        if (ec) return;
        signal_running_processes(SIGKILL);
        grace_timer->expires_after(settings->final_write_time);
        grace_timer->async_wait([this](beast::error_code e) {
            if (!e) ioc.stop();
        });
    });
}

}  // namespace

struct HttpServer::Impl {
    ServerSettings settings;
    // Declared before the acceptor's loop so that they outlive it: an accept
    // still pending after an immediate stop holds a socket of a worker's loop,
    // and is destroyed with the acceptor's loop.
    std::vector<std::unique_ptr<Worker>> workers;
    // Ends before the workers: its tasks use their applications and post to
    // their loops.
    std::unique_ptr<BlockingPool> handlers;
    net::io_context accept_ioc{1};
    tcp::acceptor acceptor{accept_ioc};
    std::size_t next = 0;
    std::thread accept_thread;
    std::optional<net::steady_timer> retry_timer;
    std::atomic<bool> stopping{false};

    void do_accept() {
        Worker* w = pick_worker();
        if (!w) {
            // Every worker is full: take the connection and close it, so the
            // backlog doesn't fill with clients that would only time out.
            acceptor.async_accept(accept_ioc, [this](beast::error_code ec, tcp::socket s) {
                if (!ec) {
                    beast::error_code ignored;
                    s.close(ignored);
                }
                if (acceptor.is_open()) do_accept();
            });
            return;
        }
        acceptor.async_accept(w->ioc, [this, w](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or memory: report it and try again shortly
                // rather than spinning on the same error.
                log_err("[Error] accept: " + ec.message());
                retry_timer.emplace(accept_ioc, std::chrono::milliseconds(100));
                retry_timer->async_wait([this](beast::error_code e) {
                    if (!e && acceptor.is_open()) do_accept();
                });
                return;
            }
            ++w->connections;
            net::post(w->ioc, [w, s = std::move(socket)]() mutable {
                std::make_shared<Session>(std::move(s), *w)->run();
            });
            do_accept();
        });
    }

    Worker* pick_worker() {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            Worker* w = workers[(next + i) % workers.size()].get();
            if (w->connections.load() < settings.max_connections_per_worker) {
                next = (next + i + 1) % workers.size();
                return w;
            }
        }
        return nullptr;
    }
};

HttpServer::HttpServer(ServerSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = settings;
    if (impl_->settings.workers == 0) impl_->settings.workers = 1;
}

HttpServer::~HttpServer() {
    stop(false);
    join();
}

bool HttpServer::bind(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(impl_->settings.backlog, ec);
    if (ec && a.is_open()) {
        boost::system::error_code ignored;
        a.close(ignored);
    }
    return !ec;
}

bool HttpServer::start(std::string& error) {
    impl_->handlers =
        std::make_unique<BlockingPool>(impl_->settings.handler_threads, impl_->settings.max_waiting_handlers);
    std::vector<std::future<std::string>> assembled;
    for (unsigned i = 0; i < impl_->settings.workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->settings = &impl_->settings;
        w->handlers = impl_->handlers.get();
        std::promise<std::string> ready;
        assembled.push_back(ready.get_future());
        w->thread = std::thread([w = w.get(), ready = std::move(ready)]() mutable {
            std::string err;
            w->app = Application::assemble(err);
            ready.set_value(w->app ? std::string() : err);
            if (!w->app) return;
            w->sweep();
            w->ioc.run();
        });
        impl_->workers.push_back(std::move(w));
    }
    for (auto& f : assembled) {
        std::string err = f.get();
        if (!err.empty() && error.empty()) error = err;
    }
    if (!error.empty()) {
        stop(false);
        return false;
    }
    impl_->do_accept();
    impl_->accept_thread = std::thread([this] { impl_->accept_ioc.run(); });
    return true;
}

void HttpServer::stop(bool graceful) {
    Impl& s = *impl_;
    net::post(s.accept_ioc, [&s] {
        beast::error_code ignored;
        s.acceptor.close(ignored);
        if (s.retry_timer) s.retry_timer->cancel();
    });
    if (!graceful) {
        s.accept_ioc.stop();
        refuse_new_processes();
        signal_running_processes(SIGTERM);
    }
    for (auto& wp : s.workers) {
        Worker* w = wp.get();
        if (!graceful) {
            w->ioc.stop();
            continue;
        }
        net::post(w->ioc, [w, grace = s.settings.shutdown_grace] {
            if (w->draining) return;
            w->draining = true;
            w->guard.reset();
            std::vector<Session*> current(w->sessions.begin(), w->sessions.end());
            for (Session* session : current) session->close_if_idle();
            if (w->sessions.empty() && w->sweep_timer) w->sweep_timer->cancel();
            if (!w->sessions.empty()) {
                w->grace_timer.emplace(w->ioc, grace);
                w->grace_timer->async_wait([w](beast::error_code ec) {
                    if (!ec) w->grace_over();
                });
            }
        });
    }
}

void HttpServer::join() {
    for (auto& w : impl_->workers)
        if (w->thread.joinable()) w->thread.join();
    if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
}

}  // namespace kvm
