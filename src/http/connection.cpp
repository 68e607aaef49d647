// The session of a connection: the bytes from the socket go to its
// RequestIntake, which says what comes next; reading waits for the client
// without holding a buffer.
#include "http/connection.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace kvm {

namespace {

// The peer's address: whose share of the handler threads the connection's
// requests use.
std::string peer_address(const tcp::socket& socket) {
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    return ec ? std::string() : peer.address().to_string();
}

}  // namespace

Connection::Connection(tcp::socket socket, Worker& worker)
    : socket_(std::move(socket)), worker_(worker), writer_(*this), handoff_(*this, peer_address(socket_)) {}

Connection::~Connection() {
    worker_.open.erase(this);
    --worker_.connections;
    worker_.connection_ended();
}

void Connection::start() {
    worker_.open.insert(this);
    beast::error_code ec;
    socket_.non_blocking(true, ec);  // reads and writes never block the worker
    read_next();
}

void Connection::close_if_idle() {
    if (state_ == State::reading_head && intake_.idle()) close();
}

void Connection::close() {
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    socket_.close(ignored);
}

void Connection::read_next() {
    if (worker_.draining) return close();
    intake_.reset();
    handoff_.request_over();
    state_ = State::reading_head;
    deadline_ = Clock::now() + worker_.settings->head_timeout;
    if (!intake_.held().empty()) {
        // Requests sent ahead: taken on a later turn of the loop, so that a
        // long pipeline never deepens the stack.
        net::post(socket_.get_executor(), [self = shared_from_this()] {
            if (self->socket_.is_open()) self->take(0);
        });
        return;
    }
    wait_readable();
}

// Waits for the client's next bytes without a buffer: a connection that
// waits (an idle kept-alive one, or one whose client is slow) holds none.
// Once they are there, they are read into the worker's buffer behind what
// this connection held.
void Connection::wait_readable() {
    socket_.async_wait(tcp::socket::wait_read, beast::bind_front_handler(&Connection::on_readable, shared_from_this()));
}

void Connection::on_readable(beast::error_code ec) {
    // Closed while this wait's completion was already queued (an idle close
    // at stop, or the sweep).
    if (!socket_.is_open()) return;
    if (ec) return close();
    // Behind the bytes held (part of a head, always short of the head
    // budget), as many as the intake reads at a time.
    const std::size_t kept = intake_.held().size();
    const ssize_t n = ::recv(socket_.native_handle(), worker_.read_buffer.get() + kept,
                             intake_.read_size(read_buffer_size - kept), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return wait_readable();
    // The client closed its side (a request cut short is dropped
    // unanswered), or the connection failed.
    if (n <= 0) return close();
    take(static_cast<std::size_t>(n));
}

// Takes the `received` bytes in the worker's buffer behind the held ones,
// and goes on as the intake says.
void Connection::take(std::size_t received) {
    char* buf = worker_.read_buffer.get();
    const auto held = intake_.held();
    std::memcpy(buf, held.data(), held.size());
    RequestIntake::Outcome out = intake_.take({buf, held.size() + received}, *worker_.site);
    if (out.body_begun) {
        state_ = State::reading_body;
        deadline_ = Clock::now() + worker_.settings->transfer_timeout;
    }
    switch (out.next) {
        case RequestIntake::Next::read: return wait_readable();
        case RequestIntake::Next::send_continue: return writer_.send_continue(intake_.head().version());
        case RequestIntake::Next::answer: return writer_.answer(std::move(out.answer), out.head);
        case RequestIntake::Next::handle: break;
    }
    state_ = State::handling;
    handoff_.handle(intake_.route(), intake_.take_request());
}

// An answer has left: the next request, or the end.
void Connection::written(bool keep_alive) {
    if (!keep_alive) return close();
    read_next();
}

}  // namespace kvm
