// The read path of a connection: the request head, what becomes of the
// request, and its body as far as its route reads it.
#include "http/connection.h"

#include "base/ascii_text.h"
#include "http/request_head.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <string_view>

namespace kvm {

namespace {

// What the request line says of the HTTP version, before the parser reads it.
enum class LineVersion { incomplete, readable, too_high };

// Looks at the request line in `data` once it is whole (its LF has come):
// HTTP/1.2 to HTTP/1.9 are answered as HTTP/1.1, the highest minor version
// this server speaks (the parser takes 1.0 and 1.1 only), rewritten in the
// bytes received; HTTP/2.0 and higher are a version this server does not
// speak. Anything else is left to the parser.
LineVersion check_line_version(char* data, std::size_t n) {
    std::size_t begin = 0;
    while (begin < n && (data[begin] == '\r' || data[begin] == '\n')) ++begin;  // empty lines before it
    const auto* lf = static_cast<const char*>(std::memchr(data + begin, '\n', n - begin));
    if (!lf) return LineVersion::incomplete;
    std::size_t end = static_cast<std::size_t>(lf - data);
    if (end > begin && data[end - 1] == '\r') --end;
    constexpr std::string_view prefix = " HTTP/";
    if (end - begin < prefix.size() + 3) return LineVersion::readable;
    const std::string_view version(data + end - prefix.size() - 3, prefix.size() + 3);
    const char major = version[prefix.size()];
    char& minor = data[end - 1];
    if (version.substr(0, prefix.size()) != prefix || version[prefix.size() + 1] != '.' || minor < '0' || minor > '9')
        return LineVersion::readable;
    if (major >= '2' && major <= '9') return LineVersion::too_high;
    if (major == '1' && minor >= '2') minor = '1';
    return LineVersion::readable;
}

// Whether the request's Transfer-Encoding is the one coding this server
// reads: a lone "chunked".
bool lone_chunked(const http::request_header<>& head) {
    if (head.count(http::field::transfer_encoding) != 1) return false;
    return ascii_iequals(trim_blanks(head[http::field::transfer_encoding]), "chunked");
}

}  // namespace

void Connection::run() {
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
    if (state_ == State::reading_head && pending_.empty() && head_used_ == 0 && !(parser_ && parser_->got_some()))
        close();
}

void Connection::read_next() {
    if (worker_.draining) return close();
    // The parser is made when the request's first bytes come: an idle
    // connection holds none.
    parser_.reset();
    gone_.reset();
    head_used_ = 0;
    head_lines_ = 0;
    route_ = nullptr;
    body_.clear();
    chunked_.reset();
    body_left_ = 0;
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
    if (state_ == State::reading_body && !chunked_ && body_left_ > 0)
        room = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, read_buffer_size - kept));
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
// the body as far as it has come. What is left after the request (requests
// sent ahead) or short of a head's end is kept for later.
void Connection::take(char* data, std::size_t n) {
    std::size_t used = 0;
    // A head that completes goes on into its body, unless the client waits
    // to be told to send it.
    const Step step = state_ == State::reading_head ? take_head(data, n, used) : take_body(data, n, used);
    if (step == Step::answered) return;
    if (used < n) pending_.assign(data + used, n - used);
    if (step == Step::complete) return handle();
    if (state_ == State::reading_body && expect_continue_) {
        expect_continue_ = false;
        return send_continue();
    }
    wait_readable();
}

// Parses the head from `data`, as much of it as the head budget allows.
Connection::Step Connection::take_head(char* data, std::size_t n, std::size_t& used) {
    if (!parser_) {
        parser_ = std::make_unique<http::request_parser<http::empty_body>>();
        parser_->eager(false);  // the head only: the body is read below, as its route needs
    }
    if (head_used_ == 0) {
        // The request line is read whole, however its bytes arrive.
        switch (check_line_version(data, n)) {
            case LineVersion::incomplete:
                if (n < head_budget) return Step::more;
                return refuse(http::status::request_header_fields_too_large, 11);
            case LineVersion::too_high: return refuse(http::status::http_version_not_supported, 11);
            case LineVersion::readable: break;
        }
    }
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
    return head_complete(data, n, used);
}

// The head is complete: checks what only the server can, asks the Site what
// becomes of the request, then sets out to read the body the way its route
// uses it.
Connection::Step Connection::head_complete(char* data, std::size_t n, std::size_t& used) {
    auto& head = parser_->get();
    // HTTP/1.0 has no transfer codings: a message that names one is faulty,
    // and its body's end can't be known.
    if (head.count(http::field::transfer_encoding) != 0 && head.version() < 11)
        return refuse(http::status::bad_request, head.version());
    // A Transfer-Encoding that does not end in chunked leaves the body's
    // length unknown; reading on would take the body for the next request.
    if (head.count(http::field::transfer_encoding) != 0 && !parser_->chunked())
        return refuse(http::status::bad_request, head.version());
    // One that ends in chunked but has other codings before it is one this
    // server can't undo.
    if (head.count(http::field::transfer_encoding) != 0 && !lone_chunked(head))
        return refuse(http::status::not_implemented, head.version());
    if (!normalise_request_head(head)) return refuse(http::status::bad_request, head.version());
    Dispatch dispatch = worker_.site->dispatch(head);
    if (dispatch.answer) return answer_at_head(std::move(*dispatch.answer), data, n, used);
    route_ = dispatch.route;
    body_use_ = dispatch.body;
    // A declared length is checked against the route's limit before any of
    // the body is read.
    if (auto length = parser_->content_length(); length && *length > body_use_.limit)
        return refuse(http::status::payload_too_large, head.version());
    if (parser_->is_done()) return Step::complete;
    state_ = State::reading_body;
    deadline_ = Clock::now() + worker_.settings->transfer_timeout;
    if (parser_->chunked()) {
        chunked_ =
            std::make_unique<ChunkedDecoder>(body_use_.limit, head_budget - head_used_, head_line_budget - head_lines_);
    } else {
        body_left_ = parser_->content_length().value_or(0);
    }
    auto expect = head.find(http::field::expect);
    expect_continue_ = expect != head.end() && ascii_iequals(expect->value(), "100-continue");
    if (expect_continue_) return Step::more;  // the body is read once the client was told to send it
    return take_body(data, n, used);
}

// An answer decided with the head alone (a refusal, a static file, 404). A
// body the request announced is never read, so the connection ends with the
// answer; without one, the requests sent ahead are kept for their turn.
Connection::Step Connection::answer_at_head(Response res, char* data, std::size_t n, std::size_t used) {
    const bool head = parser_->get().method() == http::verb::head;
    if (parser_->is_done()) {
        if (used < n) pending_.assign(data + used, n - used);
    } else {
        drop_pending();
        if (auto* file = std::get_if<FileResponse>(&res)) file->head.keep_alive(false);
        else std::get<http::response<http::string_body>>(res).keep_alive(false);
    }
    if (auto* file = std::get_if<FileResponse>(&res)) answer(std::move(*file), head);
    else answer(std::get<http::response<http::string_body>>(std::move(res)), head);
    return Step::answered;
}

// Reads body bytes from `data` past `used`: kept for the handler when its
// route reads the body, dropped as they arrive otherwise.
Connection::Step Connection::take_body(char* data, std::size_t n, std::size_t& used) {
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

// A head the parser refused is answered when the client can still
// understand an answer; the connection then closes either way.
Connection::Step Connection::refuse_unreadable(beast::error_code ec) {
    auto version = parser_->is_header_done() ? parser_->get().version() : 11;
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, version);
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large, version);
    return refuse(http::status::bad_request, version);
}

Connection::Step Connection::refuse(http::status status, unsigned version) {
    drop_pending();
    write(make_response(version, false,
                        {status, std::string(text_plain), std::string(http::obsolete_reason(status)) + "\n"}));
    return Step::answered;
}

void Connection::drop_pending() {
    pending_.clear();
    if (pending_.capacity() > 256) pending_.shrink_to_fit();
}

}  // namespace kvm
