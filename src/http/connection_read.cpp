// The read path of a connection: the bytes from the socket go to its
// RequestReader; between a request's head and its body the Site decides
// what becomes of the request.
#include "http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <string_view>

namespace kvm {

void Connection::start() {
    worker_.open.insert(this);
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // reads and writes never block the worker
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) client_ = peer.address().to_string();
    read_next();
}

Connection::~Connection() {
    worker_.open.erase(this);
    --worker_.connections;
    worker_.connection_ended();
}

void Connection::close_if_idle() {
    if (state_ == State::reading_head && pending_.empty() && !reader_.started()) close();
}

void Connection::read_next() {
    if (worker_.draining) return close();
    // An idle connection's reader holds nothing until the request's first
    // bytes come.
    reader_.reset();
    gone_.reset();
    route_ = nullptr;
    continue_due_ = false;
    state_ = State::reading_head;
    deadline_ = Clock::now() + worker_.settings->head_timeout;
    if (!pending_.empty()) {
        // Requests sent ahead: taken on a later turn of the loop, so that a
        // long pipeline never deepens the stack.
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->socket_.is_open()) self->take_pending();
        });
        return;
    }
    wait_readable();
}

// Waits for the client's next bytes without a buffer: a connection that
// waits (an idle kept-alive one, or one whose client is slow) holds none.
// Once they are there, they are read into the worker's buffer behind what
// this connection kept.
void Connection::wait_readable() {
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&Connection::on_readable, shared_from_this()));
}

void Connection::on_readable(beast::error_code ec) {
    // Closed while this wait's completion was already queued (an idle close
    // at stop, or the sweep).
    if (!socket_.is_open()) return;
    if (ec) return close();
    // Behind the bytes this connection kept (part of a head, always short of
    // the head budget). A head is read no further than `head_read_size` at a
    // time: once a request is whole, the bytes the client sent ahead stay in
    // the socket (not in this process) until its answer is sent, however many
    // it sends. A body of known length is read as far as it has come.
    char* buf = worker_.read_buffer.get();
    const std::size_t kept = pending_.size();
    std::size_t room = head_read_size;
    if (state_ == State::reading_body && reader_.length_left() > 0)
        room = static_cast<std::size_t>(std::min<std::uint64_t>(reader_.length_left(), read_buffer_size - kept));
    const ssize_t n = ::recv(socket_.native_handle(), buf + kept, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return wait_readable();
    // The client closed its side (a request cut short is dropped
    // unanswered), or the connection failed.
    if (n <= 0) return close();
    std::memcpy(buf, pending_.data(), kept);
    drop_pending();
    take(buf, kept + static_cast<std::size_t>(n));
}

void Connection::take_pending() {
    char* buf = worker_.read_buffer.get();
    const std::size_t kept = pending_.size();
    std::memcpy(buf, pending_.data(), kept);
    drop_pending();
    take(buf, kept);
}

// Takes the bytes received for this connection: the rest of the head, then
// the body as far as it has come. Once the head is ready, the Site decides
// what becomes of the request before any of its body is read. What is left
// after the request (requests sent ahead) or short of a head's end is kept
// for later.
void Connection::take(char* data, std::size_t n) {
    RequestReader::Step step = reader_.feed({data, n});
    std::size_t used = step.used;
    if (step.status == RequestReader::Status::head_ready) {
        Dispatch dispatch = worker_.site->dispatch(reader_.head());
        if (auto* now = std::get_if<Response>(&dispatch.outcome)) return answer_at_head(std::move(*now), data, n, used);
        const auto& routed = std::get<Routed>(dispatch.outcome);
        route_ = routed.route;
        step = begin_body(routed.body, {data + used, n - used});
        used += step.used;
    }
    if (step.status == RequestReader::Status::refused) return refuse(step);
    if (used < n) pending_.assign(data + used, n - used);
    if (step.status == RequestReader::Status::body_done) return handle();
    if (continue_due_) {
        continue_due_ = false;
        return send_continue();
    }
    wait_readable();
}

// Sets out to read the body the way the request's route uses it, from
// `rest`, the bytes after the head.
RequestReader::Step Connection::begin_body(BodyUse use, std::span<char> rest) {
    const RequestReader::Step step = reader_.begin_body(use);
    if (step.status != RequestReader::Status::more) return step;
    state_ = State::reading_body;
    deadline_ = Clock::now() + worker_.settings->transfer_timeout;
    // The body is read once the client was told to send it.
    continue_due_ = reader_.expects_continue();
    if (continue_due_) return step;
    return reader_.feed(rest);
}

// An answer decided with the head alone (a refusal, a static file, 404). A
// body the request announced is never read, so the connection ends with the
// answer; without one, the requests sent ahead are kept for their turn.
void Connection::answer_at_head(Response res, char* data, std::size_t n, std::size_t used) {
    const bool head = reader_.head().method() == http::verb::head;
    if (!reader_.body_announced()) {
        if (used < n) pending_.assign(data + used, n - used);
    } else {
        drop_pending();
        if (auto* file = std::get_if<FileResponse>(&res)) file->head.keep_alive(false);
        else std::get<http::response<http::string_body>>(res).keep_alive(false);
    }
    if (auto* file = std::get_if<FileResponse>(&res)) answer(std::move(*file), head);
    else answer(std::get<http::response<http::string_body>>(std::move(res)), head);
}

// A request the reader refused is answered when the client can still
// understand an answer; the connection then closes either way.
void Connection::refuse(const RequestReader::Step& step) {
    drop_pending();
    write(make_response(
        step.version, false,
        {step.refusal, std::string(text_plain), std::string(http::obsolete_reason(step.refusal)) + "\n"}));
}

void Connection::drop_pending() {
    pending_.clear();
    if (pending_.capacity() > 256) pending_.shrink_to_fit();
}

}  // namespace kvm
