// Every head is written by format_response_head.
#include "http/answer_writer.h"

#include "http/connection.h"
#include "http/response_head.h"

#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace kvm {

namespace {

// Bytes of a file sent on one turn of the event loop before the other
// connections get theirs: a client that reads a big file as fast as loopback
// allows must not hold up the rest of the worker.
constexpr std::uint64_t file_bytes_per_turn = 512 * 1024;

// What is left of an answer the socket did not take at once, kept for as
// long as the write may take.
struct Outgoing {
    std::string head;
    std::string body;
};

}  // namespace

// A file answer: its head, then what is left of its body, which the kernel
// copies from the file to the socket (sendfile) as the socket takes it, so no
// more than the socket's own buffer is ever held.
struct AnswerWriter::OutgoingFile {
    explicit OutgoingFile(FileResponse&& r) : res(std::move(r)) { format_response_head(res.head, head); }
    FileResponse res;  // offset and length: what is still to be sent
    std::string head;
    std::size_t head_sent = 0;
};

void AnswerWriter::answer(Response res, bool head) {
    if (auto* file = std::get_if<FileResponse>(&res)) return answer(std::move(*file), head);
    answer(std::get<http::response<http::string_body>>(std::move(res)), head);
}

void AnswerWriter::answer(http::response<http::string_body> res, bool head) {
    // Whatever a handler put in it, an answer to HEAD carries no body; its
    // Content-Length still says what GET would send.
    if (head && !res.body().empty()) {
        if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
        res.body().clear();
    }
    if (connection_.worker_.draining) res.keep_alive(false);
    write(std::move(res));
}

void AnswerWriter::answer(FileResponse res, bool head) {
    if (head) res.length = 0;  // the head alone; Content-Length still says the file's
    if (connection_.worker_.draining) res.head.keep_alive(false);
    connection_.state_ = Connection::State::writing;
    send_file(std::make_shared<OutgoingFile>(std::move(res)));
}

void AnswerWriter::write(http::response<http::string_body> res) {
    Connection& c = connection_;
    c.state_ = Connection::State::writing;
    // Most answers fit the socket's buffer: their head and body go out in one
    // call now, and only what doesn't fit waits for the socket. That saves a
    // trip through the event loop for nearly every request.
    std::string& head = c.worker_.head_text;
    format_response_head(res, head);
    const std::size_t total = head.size() + res.body().size();
    beast::error_code ec;
    std::size_t sent =
        c.socket_.send(std::array<net::const_buffer, 2>{net::buffer(head), net::buffer(res.body())}, 0, ec);
    if (!ec && sent == total) return c.written(res.keep_alive());
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return c.close();
    if (ec) sent = 0;
    auto rest = std::make_shared<Outgoing>(Outgoing{head, std::move(res.body())});
    const std::array<net::const_buffer, 2> left{
        net::buffer(rest->head) + std::min(sent, rest->head.size()),
        net::buffer(rest->body) + (sent > rest->head.size() ? sent - rest->head.size() : 0)};
    c.deadline_ = Clock::now() + c.worker_.settings->transfer_timeout;
    net::async_write(
        c.socket_, left,
        [self = c.shared_from_this(), rest, keep_alive = res.keep_alive()](beast::error_code e, std::size_t) {
            if (e) return self->close();
            self->written(keep_alive);
        });
}

void AnswerWriter::send_file(const std::shared_ptr<OutgoingFile>& out) {
    Connection& c = connection_;
    beast::error_code ec;
    while (!ec && out->head_sent < out->head.size()) {
        // The body follows at once: the head waits to share its packet.
        out->head_sent +=
            c.socket_.send(net::buffer(out->head) + out->head_sent, out->res.length > 0 ? MSG_MORE : 0, ec);
    }
    std::uint64_t budget = file_bytes_per_turn;
    while (!ec && out->res.length > 0 && budget > 0) {
        auto offset = static_cast<off_t>(out->res.offset);
        const ssize_t n = ::sendfile(c.socket_.native_handle(), out->res.file.get(), &offset,
                                     static_cast<std::size_t>(std::min(out->res.length, budget)));
        if (n > 0) {
            out->res.offset += static_cast<std::uint64_t>(n);
            out->res.length -= static_cast<std::uint64_t>(n);
            budget -= static_cast<std::uint64_t>(n);
        } else if (n == 0) {
            // The file got shorter than its Content-Length said: the answer
            // can't be completed, and only closing tells the client.
            return c.close();
        } else if (errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
        }
    }
    if (!ec && out->head_sent == out->head.size() && out->res.length == 0) return c.written(out->res.head.keep_alive());
    if (ec && ec != net::error::would_block && ec != net::error::try_again) return c.close();
    // The time limit counts from the last progress, so that a big file may
    // take as long as it needs while its client keeps reading.
    c.deadline_ = Clock::now() + c.worker_.settings->transfer_timeout;
    c.socket_.async_wait(tcp::socket::wait_write, [self = c.shared_from_this(), out](beast::error_code e) {
        if (e || !self->socket_.is_open()) return self->close();
        self->writer_.send_file(out);
    });
}

void AnswerWriter::send_continue(unsigned version) {
    Connection& c = connection_;
    auto head = std::make_shared<std::string>();
    format_response_head(http::response<http::empty_body>(http::status::continue_, version), *head);
    net::async_write(c.socket_, net::buffer(*head),
                     [self = c.shared_from_this(), head](beast::error_code e, std::size_t) {
                         if (e) return self->close();
                         self->take(0);  // the body's bytes already held, if any; then the socket
                     });
}

}  // namespace kvm
