#include "main/http_server.h"

#include "comm/log.h"
#include "comm/log_value.h"
#include "comm/subprocess.h"
#include "main/application.h"
#include "main/blocking_pool.h"
#include "main/chunked_body.h"
#include "main/handler_context.h"
#include "main/request_head.h"
#include "main/response_head.h"
#include "main/shared_work.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <malloc.h>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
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

// A request head may take this many bytes (request line, fields and the
// blank line, however they arrive) and lines; a chunked body's trailer section
// gets what the head left of both. A line is the most a field costs beyond
// its bytes once parsed, so the field count keeps that cost small too.
constexpr std::size_t head_budget = 16 * 1024;
constexpr std::size_t head_line_budget = 100 + 2;  // fields, request line, blank line

// A worker gathers the bytes of a connection in one buffer shared by all its
// connections: what the connection kept, what just landed and what else has
// come. A connection keeps only what it could not use yet (part of a head,
// or requests sent ahead of their turn), never more than the head budget
// plus one read, beside its own small landing buffer.
constexpr std::size_t read_size = 16 * 1024;
constexpr std::size_t read_buffer_size = head_budget + read_size;
// A connection's own buffer for the bytes it waits for.
constexpr std::size_t landing_size = 1024;

// Connections a worker must have held before it gives memory back when most
// of them have gone (fewer cost too little to be worth it).
constexpr std::size_t trim_after_sessions = 256;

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
    std::size_t peak_sessions = 0;  // since memory was last given back

    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
    std::unique_ptr<Application> app;
    std::optional<net::steady_timer> grace_timer;
    std::optional<net::steady_timer> sweep_timer;
    // Filled by one connection and used up by it before the loop runs anything else.
    std::unique_ptr<char[]> read_buffer{new char[read_buffer_size]};
    std::string head_text;  // likewise, for the head of an answer being sent
    std::thread thread;

    ~Worker() { ending = true; }

    void session_ended();
    void sweep();
    void give_back_memory();
    void grace_over();
    bool handling() const;
};

// The answer to a request that finds every handler thread taken and the
// queue for them full.
http::response<http::string_body> busy_response(unsigned version, bool keep_alive,
                                                std::chrono::seconds retry_after) {
    auto res = make_response(version, keep_alive, {http::status::service_unavailable, std::nullopt, ""});
    res.set(http::field::retry_after, std::to_string(retry_after.count()));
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
        socket_.non_blocking(true, ec);  // reads and writes never block the worker
        const auto peer = socket_.remote_endpoint(ec);
        if (!ec) client_ = peer.address().to_string();
        do_read();
    }

    /// Closes the connection of an answer that will not come.
    void abandon() { close(); }

    /// Writes the answer a handler made on another thread. Nothing is
    /// written once the client has gone (the connection is closed then).
    void answer_from_handler(http::response<http::string_body> res, bool head) {
        if (state_ != State::handling || (gone_ && gone_->load())) return;
        ticket_ = 0;
        answer(std::move(res), head);
    }

    net::io_context& loop() { return worker_.ioc; }

    /// Closes the connection when its current step (a request head, a body,
    /// an answer) has taken longer than allowed.
    void close_if_late(Clock::time_point now) {
        if (state_ != State::handling && now > deadline_) close();
    }

    /// Closes the connection if it is waiting for a request that has not
    /// begun to arrive; one being read or answered goes on.
    void close_if_idle() {
        if (state_ == State::reading_head && pending_.empty() && head_used_ == 0 && !(parser_ && parser_->got_some()))
            close();
    }

    /// Whether the connection's request is with its route handler.
    bool handling() const { return state_ == State::handling; }

private:
    enum class State { reading_head, reading_body, handling, writing };
    // What became of the bytes a step was given.
    enum class Step { more, complete, refused };

    // Starts on the next request.
    void do_read() {
        if (worker_.draining) return close();
        parser_.emplace();
        parser_->eager(false);  // the head only: the body is read below, as its route needs
        head_used_ = 0;
        head_lines_ = 0;
        body_.clear();
        chunked_.reset();
        body_left_ = 0;
        state_ = State::reading_head;
        deadline_ = Clock::now() + worker_.settings->head_timeout;
        if (!pending_.empty()) {
            // Requests sent ahead: taken on a later turn of the loop, so that
            // a long pipeline never deepens the stack.
            net::post(socket_.get_executor(), [self = shared_from_this()] {
                if (self->socket_.is_open()) self->take_pending();
            });
            return;
        }
        wait_readable();
    }

    // Waits for the client's next bytes. They land in a small buffer of this
    // connection's own, which a request of usual size fits whole: the event
    // loop then reads it as soon as it arrives, without a second call to see
    // whether more is there.
    void wait_readable() {
        socket_.async_read_some(net::buffer(landing_),
                                beast::bind_front_handler(&Session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t n) {
        // Closed while this read's completion was already queued (an idle
        // close at stop, or the sweep).
        if (!socket_.is_open()) return;
        if (ec == net::error::eof) return on_end_of_stream();
        if (ec) return close();
        if (pending_.empty() && n < landing_.size()) return take(landing_.data(), n);
        // Behind the bytes this connection kept (part of a head, always short
        // of the head budget), all of it in the worker's buffer. When the
        // landing buffer was filled by a body of known length, what else of
        // that body has come is read with it. A head is read no further than
        // the landing buffer at a time: once a request is whole, the bytes
        // the client sent ahead stay in the socket (not in this process)
        // until its answer is sent, however many it sends.
        char* buf = worker_.read_buffer.get();
        const std::size_t kept = pending_.size();
        std::memcpy(buf, pending_.data(), kept);
        std::memcpy(buf + kept, landing_.data(), n);
        drop_pending();
        std::size_t have = kept + n;
        if (n == landing_.size() && state_ == State::reading_body && !chunked_ && body_left_ > have) {
            const auto rest = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_ - have, read_buffer_size - have));
            beast::error_code more_ec;  // an end or error shows again on the next read
            have += socket_.read_some(net::buffer(buf + have, rest), more_ec);
        }
        take(buf, have);
    }

    void take_pending() {
        char* buf = worker_.read_buffer.get();
        const std::size_t kept = pending_.size();
        std::memcpy(buf, pending_.data(), kept);
        drop_pending();
        take(buf, kept);
    }

    // The client closed its side. A request cut short is dropped unanswered.
    void on_end_of_stream() { close(); }

    // Takes the bytes received for this connection: the rest of the head,
    // then the body as far as it has come. What is left after the request
    // (requests sent ahead) or short of a head's end is kept for later.
    void take(char* data, std::size_t n) {
        std::size_t used = 0;
        // A head that completes goes on into its body, unless the client
        // waits to be told to send it.
        const Step step = state_ == State::reading_head ? take_head(data, n, used) : take_body(data, n, used);
        if (step == Step::refused) return;
        if (used < n) pending_.assign(data + used, n - used);
        if (step == Step::complete) return handle();
        if (state_ == State::reading_body && expect_continue_) {
            expect_continue_ = false;
            return send_continue();
        }
        wait_readable();
    }

    // Parses the head from `data`, as much of it as the head budget allows.
    Step take_head(char* data, std::size_t n, std::size_t& used) {
        if (head_used_ == 0) answer_minor_versions_as_1_1(data, n);
        // Offer the parser no more lines than the budget has left, so that it
        // stores no more fields than that.
        std::size_t offer = n;
        std::size_t lines = 0;
        for (const char* p = data; lines < head_line_budget - head_lines_;) {
            p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(data + n - p)));
            if (!p) break;
            ++p;
            ++lines;
            if (lines == head_line_budget - head_lines_) offer = static_cast<std::size_t>(p - data);
        }
        parser_->header_limit(static_cast<std::uint32_t>(head_budget - head_used_));
        beast::error_code ec;
        const std::size_t taken = parser_->put(net::buffer(data, offer), ec);
        used = taken;
        head_used_ += taken;
        for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + taken - p)));) {
            ++p;
            ++head_lines_;
        }
        if (ec == http::error::need_more) {
            if (offer < n || head_lines_ >= head_line_budget)  // the lines ran out before the head's end
                return refuse(http::status::request_header_fields_too_large, 11);
            return Step::more;
        }
        if (ec) return refuse_unreadable(ec);
        return on_head(data, n, used);
    }

    // HTTP/1.2 to HTTP/1.9 are answered as HTTP/1.1, the highest minor
    // version this server speaks; the parser takes 1.0 and 1.1 only. Done on
    // the request line once it is whole, in the bytes received.
    static void answer_minor_versions_as_1_1(char* data, std::size_t n) {
        std::size_t begin = 0;
        while (begin < n && (data[begin] == '\r' || data[begin] == '\n')) ++begin;  // empty lines before it
        const auto* lf = static_cast<const char*>(std::memchr(data + begin, '\n', n - begin));
        if (!lf) return;
        std::size_t end = static_cast<std::size_t>(lf - data);
        if (end > begin && data[end - 1] == '\r') --end;
        constexpr std::string_view prefix = " HTTP/1.";
        if (end - begin < prefix.size() + 1) return;
        char& minor = data[end - 1];
        if (std::string_view(data + end - 1 - prefix.size(), prefix.size()) == prefix && minor >= '2' &&
            minor <= '9')
            minor = '1';
    }

    // Whether the request's Transfer-Encoding is the one coding this server
    // reads: a lone "chunked".
    static bool lone_chunked(const http::request_header<>& head) {
        if (head.count(http::field::transfer_encoding) != 1) return false;
        std::string_view v = head[http::field::transfer_encoding];
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        return beast::iequals(v, "chunked");
    }

    // The head is complete: checks what only the server can, then sets out
    // to read the body the way its route uses it.
    Step on_head(char* data, std::size_t n, std::size_t& used) {
        auto& head = parser_->get();
        // A Transfer-Encoding that does not end in chunked leaves the body's
        // length unknown; reading on would take the body for the next request.
        if (head.count(http::field::transfer_encoding) != 0 && !parser_->chunked())
            return refuse(http::status::bad_request, head.version());
        // One that ends in chunked but has other codings before it is one
        // this server can't undo.
        if (head.count(http::field::transfer_encoding) != 0 && !lone_chunked(head))
            return refuse(http::status::not_implemented, head.version());
        if (!normalise_request_head(head)) return refuse(http::status::bad_request, head.version());
        body_use_ = worker_.app->body_use(head);
        // A declared length is checked against the route's limit before any
        // of the body is read.
        if (auto length = parser_->content_length(); length && *length > body_use_.limit)
            return refuse(http::status::payload_too_large, head.version());
        if (parser_->is_done()) return Step::complete;
        state_ = State::reading_body;
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        if (parser_->chunked()) {
            chunked_.emplace(body_use_.limit, head_budget - head_used_, head_line_budget - head_lines_);
        } else {
            body_left_ = parser_->content_length().value_or(0);
        }
        auto expect = head.find(http::field::expect);
        expect_continue_ = expect != head.end() && beast::iequals(expect->value(), "100-continue");
        if (expect_continue_) return Step::more;  // the body is read once the client was told to send it
        return take_body(data, n, used);
    }

    // Reads body bytes from `data` past `used`: kept for the handler when
    // its route reads the body, dropped as they arrive otherwise.
    Step take_body(char* data, std::size_t n, std::size_t& used) {
        std::string* keep = body_use_.kept ? &body_ : nullptr;
        if (!chunked_) {
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, n - used));
            if (keep) keep->append(data + used, take);
            used += take;
            body_left_ -= take;
            return body_left_ == 0 ? Step::complete : Step::more;
        }
        std::size_t taken = 0;
        const auto status = chunked_->feed(std::string_view(data + used, n - used), taken, keep);
        used += taken;
        const unsigned version = parser_->get().version();
        switch (status) {
            case ChunkedDecoder::Status::more: return Step::more;
            case ChunkedDecoder::Status::done: return Step::complete;
            case ChunkedDecoder::Status::malformed: return refuse(http::status::bad_request, version);
            case ChunkedDecoder::Status::body_too_large: return refuse(http::status::payload_too_large, version);
            case ChunkedDecoder::Status::trailer_too_large:
                return refuse(http::status::request_header_fields_too_large, version);
        }
        return Step::more;
    }

    // Tells a client that waits for it to send the body, then reads it.
    void send_continue() {
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                       parser_->get().version());
        http::async_write(socket_, *cont, [self = shared_from_this(), cont](beast::error_code e, std::size_t) {
            if (e) return self->close();
            if (!self->pending_.empty()) return self->take_pending();
            self->wait_readable();
        });
    }

    // A head the parser refused is answered when the client can still
    // understand an answer; the connection then closes either way.
    Step refuse_unreadable(beast::error_code ec) {
        auto version = parser_->is_header_done() ? parser_->get().version() : 11;
        if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, version);
        if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large, version);
        return refuse(http::status::bad_request, version);
    }

    Step refuse(http::status status, unsigned version) {
        drop_pending();
        answer_and_close(status, version);
        return Step::refused;
    }

    void answer_and_close(http::status status, unsigned version) {
        write(make_response(version, false,
                            {status, std::string(text_plain), std::string(http::obsolete_reason(status)) + "\n"}));
    }

    // The request as its handler sees it: the parsed head and the body kept.
    Request take_request() {
        return Request(std::move(parser_->release().base()), std::move(body_));
    }

    void handle() {
        state_ = State::handling;
        Request req = take_request();
        const bool head = req.method() == http::verb::head;
        auto dispatch = worker_.app->handle(req);
        if (dispatch.route) {
            gone_ = std::make_shared<std::atomic<bool>>(false);
            if (dispatch.route->later) return run_later(*dispatch.route, std::move(req), head);
            return run_handler(*dispatch.route, std::move(req), head);
        }
        if (auto* file = std::get_if<FileResponse>(&*dispatch.answer)) return answer(std::move(*file), head);
        answer(std::get<http::response<http::string_body>>(std::move(*dispatch.answer)), head);
    }

    // A route handler waits for host programs, so it runs on the handler
    // threads and its answer comes back to this worker to be written. The
    // task owns the request and keeps the session alive until then; a
    // connection closed meanwhile (time-out, stop) only makes that write fail.
    // A client that goes while its request waits for a thread takes the
    // request with it: the handler does not run.
    void run_handler(const Route& route, Request req, bool head) {
        const unsigned version = req.version();
        const bool keep_alive = req.keep_alive();
        std::optional<std::string> local_address;
        beast::error_code local_ec;
        const auto local = socket_.local_endpoint(local_ec);
        if (!local_ec && local.address().is_v4()) local_address = local.address().to_v4().to_string();
        auto task = [self = shared_from_this(), &route, head, req = std::move(req), gone = gone_,
                     local_address = std::move(local_address)]() mutable {
            if (gone->load()) {
                net::io_context& loop = self->worker_.ioc;
                net::post(loop, [self = std::move(self)] {});
                return;
            }
            http::response<http::string_body> res;
            std::function<void()> after_answer;
            {
                HandlerContext context(std::move(local_address));
                try {
                    res = self->worker_.app->run(route, req);
                } catch (const std::exception& e) {
                    log_err("[Error] " + std::string(route.name) + ": " + log_value(e.what()));
                    res = make_response(req, {http::status::internal_server_error, std::nullopt, ""});
                }
                after_answer = context.take_after_answer();
            }
            auto handed_over = after_answer ? std::make_shared<std::promise<void>>() : nullptr;
            net::io_context& loop = self->worker_.ioc;
            // The session's last owner moves back to its worker, so that it
            // never ends on this thread.
            net::post(loop, [self = std::move(self), res = std::move(res), head, handed_over]() mutable {
                self->answer_from_handler(std::move(res), head);
                if (handed_over) handed_over->set_value();
            });
            // Work the handler left for after its answer runs here once the
            // answer is with the connection (a short answer has then left in
            // one send), or after a while if the worker never gets to it.
            if (after_answer) {
                handed_over->get_future().wait_for(std::chrono::seconds(2));
                after_answer();
            }
        };
        ticket_ = worker_.handlers->submit(std::move(task), route.one_at_a_time ? &route : nullptr, client_);
        if (ticket_ == 0) return answer(busy_response(version, keep_alive, worker_.settings->busy_retry_after), head);
        watch_for_leaving();
    }

    // A route whose handler shares work with other requests: it queues that
    // work and answers later, through a Reply that brings the answer back to
    // this worker.
    void run_later(const Route& route, Request req, bool head);

    // While its request is handled, a client that closes its connection (or
    // resets it) has gone: what it asked for is not done if it has not begun.
    // Bytes it sent ahead (its next request) show it is still there.
    void watch_for_leaving() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), gone = gone_](beast::error_code ec) {
            if (ec || self->gone_ != gone || self->state_ != State::handling || !self->socket_.is_open()) return;
            char c;
            const ssize_t n = ::recv(self->socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_leaving();
            self->client_left();
        });
    }

    void client_left() {
        gone_->store(true);
        // Destroyed here, on this worker: it holds this session.
        if (auto task = worker_.handlers->withdraw(ticket_)) task = nullptr;
        ticket_ = 0;
        close();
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

    // What is left of an answer the socket did not take at once, kept for as
    // long as the write may take.
    struct Outgoing {
        std::string head;
        std::string body;
    };

    void write(http::response<http::string_body> res) {
        state_ = State::writing;
        // Most answers fit the socket's buffer: their head and body go out in
        // one call now, and only what doesn't fit waits for the socket. That
        // saves a trip through the event loop for nearly every request.
        std::string& head = worker_.head_text;
        format_response_head(res, head);
        const std::size_t total = head.size() + res.body().size();
        beast::error_code ec;
        std::size_t sent =
            socket_.send(std::array<net::const_buffer, 2>{net::buffer(head), net::buffer(res.body())}, 0, ec);
        if (!ec && sent == total) return on_write(res.keep_alive());
        if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
        if (ec) sent = 0;
        auto rest = std::make_shared<Outgoing>(head, std::move(res.body()));
        const std::array<net::const_buffer, 2> left{
            net::buffer(rest->head) + std::min(sent, rest->head.size()),
            net::buffer(rest->body) + (sent > rest->head.size() ? sent - rest->head.size() : 0)};
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        net::async_write(socket_, left, [self = shared_from_this(), rest, keep_alive = res.keep_alive()](
                                            beast::error_code e, std::size_t) {
            if (e) return self->close();
            self->on_write(keep_alive);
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
        if (!ec && out->sr.is_done() && out->res.length == 0) return on_write(out->res.head.keep_alive());
        if (ec && ec != net::error::would_block && ec != net::error::try_again) return close();
        // The time limit counts from the last progress, so that a big file
        // may take as long as it needs while its client keeps reading.
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this(), out](beast::error_code e) {
            if (e || !self->socket_.is_open()) return self->close();
            self->send_file(out);
        });
    }

    void on_write(bool keep_alive) {
        if (!keep_alive) return close();
        do_read();
    }

    void close() {
        beast::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        socket_.close(ignored);
    }

    void drop_pending() {
        pending_.clear();
        if (pending_.capacity() > 256) pending_.shrink_to_fit();
    }

    tcp::socket socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::optional<http::request_parser<http::empty_body>> parser_;
    std::array<char, landing_size> landing_;
    std::string pending_;            // received, not yet used: part of a head, or requests sent ahead
    std::size_t head_used_ = 0;      // bytes of this request's head the parser took
    std::size_t head_lines_ = 0;     // lines of it
    BodyUse body_use_;
    std::uint64_t body_left_ = 0;    // of a body with a declared length
    std::optional<ChunkedDecoder> chunked_;
    std::string body_;               // kept for the handler when its route reads the body
    bool expect_continue_ = false;
    std::string client_;                       // the peer's address: whose share of the handlers it uses
    std::shared_ptr<std::atomic<bool>> gone_;  // the client of the request being handled has left
    BlockingPool::Ticket ticket_ = 0;          // that request's place in the handlers' queue
    Worker& worker_;
    State state_ = State::reading_head;
};

// Brings an answer made on any thread back to the session's worker. Dropped
// unsent, it closes the connection there; either way the session's last
// owner moves back to its worker.
class SessionReply : public Reply {
public:
    SessionReply(std::shared_ptr<Session> session, std::shared_ptr<std::atomic<bool>> gone, unsigned version,
                 bool keep_alive, bool head)
        : session_(std::move(session)), gone_(std::move(gone)), version_(version), keep_alive_(keep_alive),
          head_(head) {}
    ~SessionReply() override {
        if (!session_) return;
        net::io_context& loop = session_->loop();
        net::post(loop, [s = std::move(session_)] { s->abandon(); });
    }
    SessionReply(const SessionReply&) = delete;
    SessionReply& operator=(const SessionReply&) = delete;

    void send(Answer a) override {
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(mutex_);
            s = std::move(session_);
        }
        if (!s) return;
        net::io_context& loop = s->loop();
        net::post(loop, [s = std::move(s), res = make_response(version_, keep_alive_, std::move(a)),
                         head = head_]() mutable { s->answer_from_handler(std::move(res), head); });
    }
    bool wanted() const override { return !gone_->load(); }

private:
    std::mutex mutex_;
    std::shared_ptr<Session> session_;
    const std::shared_ptr<std::atomic<bool>> gone_;
    const unsigned version_;
    const bool keep_alive_;
    const bool head_;
};

void Session::run_later(const Route& route, Request req, bool head) {
    auto reply = std::make_shared<SessionReply>(shared_from_this(), gone_, req.version(), req.keep_alive(), head);
    worker_.app->run_later(route, req, std::move(reply));
    if (state_ == State::handling) watch_for_leaving();
}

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
        give_back_memory();
        sweep();
    });
}

void Worker::give_back_memory() {
    // The allocator keeps what a flood of connections took for the next
    // one, in every thread's arena. Once most of those connections have
    // gone, the free pages go back to the system.
    const std::size_t now = sessions.size();
    peak_sessions = std::max(peak_sessions, now);
    if (peak_sessions >= trim_after_sessions && now <= peak_sessions / 4) {
        ::malloc_trim(0);
        peak_sessions = now;
    }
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
    // The runs that requests share; they queue their work on `handlers`.
    std::shared_ptr<SharedWork> work;
    // Ends before the workers: its tasks use their applications and post to
    // their loops.
    std::unique_ptr<BlockingPool> handlers;
    net::io_context accept_ioc{1};
    tcp::acceptor acceptor{accept_ioc};
    std::size_t next = 0;
    std::thread accept_thread;
    std::optional<net::steady_timer> retry_timer;
    bool accept_failing = false;  // since the last connection accepted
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
                // Out of descriptors or memory: report it once and try again
                // shortly rather than spinning on the same error.
                if (!accept_failing) log_err("[Error] accept: " + ec.message());
                accept_failing = true;
                retry_timer.emplace(accept_ioc, std::chrono::milliseconds(100));
                retry_timer->async_wait([this](beast::error_code e) {
                    if (!e && acceptor.is_open()) do_accept();
                });
                return;
            }
            accept_failing = false;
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
    impl_->handlers = std::make_unique<BlockingPool>(impl_->settings.handler_threads,
                                                     impl_->settings.max_waiting_handlers,
                                                     impl_->settings.max_waiting_per_client);
    impl_->work = std::make_shared<SharedWork>(
        [pool = impl_->handlers.get()](std::function<void()> task) { return pool->submit_own(std::move(task)); });
    std::vector<std::future<std::string>> assembled;
    for (unsigned i = 0; i < impl_->settings.workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->settings = &impl_->settings;
        w->handlers = impl_->handlers.get();
        std::promise<std::string> ready;
        assembled.push_back(ready.get_future());
        w->thread = std::thread([w = w.get(), work = impl_->work, ready = std::move(ready)]() mutable {
            std::string err;
            w->app = Application::assemble(err, std::move(work));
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
        if (s.work) s.work->stop();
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

std::size_t HttpServer::worker_count() const { return impl_->workers.size(); }

void HttpServer::post_to_worker(std::size_t index, std::function<void()> task) {
    net::post(impl_->workers.at(index)->ioc, std::move(task));
}

}  // namespace kvm
