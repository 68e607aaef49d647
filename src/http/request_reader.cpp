#include "http/request_reader.h"

#include "base/ascii_text.h"
#include "http/request_head.h"

#include <algorithm>
#include <cstring>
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
    const auto* lf = static_cast<const char*>(std::memchr(data, '\n', n));
    if (!lf) return LineVersion::incomplete;
    std::size_t end = static_cast<std::size_t>(lf - data);
    if (end > 0 && data[end - 1] == '\r') --end;
    constexpr std::string_view prefix = " HTTP/";
    if (end < prefix.size() + 3) return LineVersion::readable;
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

RequestReader::Step RequestReader::feed(std::span<char> bytes) {
    switch (phase_) {
        case Phase::head: return take_head(bytes);
        case Phase::body: return take_body(bytes);
        case Phase::done: break;
    }
    return {Status::body_done, 0};
}

// Parses the head from `bytes`, as much of it as the head budgets allow.
RequestReader::Step RequestReader::take_head(std::span<char> bytes) {
    // Empty lines before a request line (a client's extra CRLF after the
    // body before) are passed over, as many as come; they are no part of a
    // request and count against none of its budgets.
    std::size_t skipped = 0;
    if (head_used_ == 0 && !(parser_ && parser_->got_some())) {
        while (skipped < bytes.size() && bytes[skipped] == '\r') {
            if (skipped + 1 == bytes.size()) return {Status::more, skipped};  // its LF is still to come
            if (bytes[skipped + 1] != '\n') return refuse(http::status::bad_request);
            skipped += 2;
        }
        if (skipped < bytes.size() && bytes[skipped] == '\n') return refuse(http::status::bad_request);
        if (skipped == bytes.size()) return {Status::more, skipped};
    }
    Step step = take_request_head(bytes.subspan(skipped));
    if (step.status != Status::refused) step.used += skipped;
    return step;
}

// Parses the head from `bytes`, which begin with the request line or with
// what the parser left of the head before.
RequestReader::Step RequestReader::take_request_head(std::span<char> bytes) {
    char* const data = bytes.data();
    const std::size_t n = bytes.size();
    if (!parser_) {
        parser_ = std::make_unique<http::request_parser<http::empty_body>>();
        parser_->eager(false);  // the head only: the body is read as its route needs
    }
    if (head_used_ == 0) {
        // The request line is read whole, however its bytes arrive.
        switch (check_line_version(data, n)) {
            case LineVersion::incomplete:
                if (n < head_budget) return {Status::more, 0};
                return refuse(http::status::request_header_fields_too_large);
            case LineVersion::too_high: return refuse(http::status::http_version_not_supported);
            case LineVersion::readable: break;
        }
    }
    // Offer the parser no more bytes and lines than the budgets have left, so
    // that it stores no more fields than that. Each line of the head must
    // end in CRLF: past a bare LF, the parser would refuse a head given at
    // once but wait for the head's end on one given in pieces.
    const std::size_t room = head_budget - head_used_;
    const std::size_t lines_left = head_line_budget - head_lines_;
    std::size_t offer = std::min(n, room);
    std::size_t lines = 0;
    for (const char *p = data, *line = data; lines < lines_left;) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(data + offer - p)));
        if (!p) break;
        if (p == line || p[-1] != '\r') return refuse(http::status::bad_request);
        const bool blank = p == line + 1;
        line = ++p;
        ++lines;
        if (lines == lines_left) offer = static_cast<std::size_t>(p - data);
        if (blank && (head_used_ > 0 || lines > 1)) break;  // the head's end: what follows is not the head's
        // A line that begins with a blank continues the one before (an
        // obsolete folding). The parser would join the two, where a proxy in
        // front may read the second as a field of its own and so disagree on
        // where this request ends: refused.
        if (line < data + n && (*line == ' ' || *line == '\t')) return refuse(http::status::bad_request);
    }
    parser_->header_limit(static_cast<std::uint32_t>(room));
    boost::system::error_code ec;
    const std::size_t taken = parser_->put(boost::asio::buffer(data, offer), ec);
    head_used_ += taken;
    for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + taken - p)));) {
        ++p;
        ++head_lines_;
    }
    if (ec == http::error::need_more) {
        // The bytes or the lines ran out before the head's end.
        if (offer < n || offer == room || head_lines_ >= head_line_budget)
            return refuse(http::status::request_header_fields_too_large);
        return {Status::more, taken};
    }
    if (ec) return refuse_unreadable(ec);
    Step step = check_head();
    step.used = taken;
    return step;
}

// Checks what only the server can of a whole head.
RequestReader::Step RequestReader::check_head() {
    auto& head = parser_->get();
    const bool coded = head.count(http::field::transfer_encoding) != 0;
    // HTTP/1.0 has no transfer codings: a message that names one is faulty,
    // and its body's end can't be known.
    if (coded && head.version() < 11) return refuse(http::status::bad_request);
    // A Transfer-Encoding that does not end in chunked leaves the body's
    // length unknown; reading on would take the body for the next request.
    if (coded && !parser_->chunked()) return refuse(http::status::bad_request);
    // One that ends in chunked but has other codings before it is one this
    // server can't undo.
    if (coded && !lone_chunked(head)) return refuse(http::status::not_implemented);
    if (!normalise_request_head(head)) return refuse(http::status::bad_request);
    return {Status::head_ready, 0, http::status::unknown, head.version()};
}

RequestReader::Step RequestReader::begin_body(BodyUse use) {
    body_use_ = use;
    // A declared length is checked against the route's limit before any of
    // the body is read.
    if (auto length = parser_->content_length(); length && *length > body_use_.limit)
        return refuse(http::status::payload_too_large);
    if (parser_->is_done()) {
        phase_ = Phase::done;
        return {Status::body_done, 0};
    }
    phase_ = Phase::body;
    if (parser_->chunked()) {
        chunked_ =
            std::make_unique<ChunkedDecoder>(body_use_.limit, head_budget - head_used_, head_line_budget - head_lines_);
    } else {
        length_left_ = parser_->content_length().value_or(0);
    }
    return {Status::more, 0};
}

// Reads body bytes from `bytes`: kept for the handler when its route reads
// the body, dropped as they arrive otherwise.
RequestReader::Step RequestReader::take_body(std::span<char> bytes) {
    std::string* keep = body_use_.kept ? &body_ : nullptr;
    if (!chunked_) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length_left_, bytes.size()));
        if (keep) keep->append(bytes.data(), take);
        length_left_ -= take;
        if (length_left_ > 0) return {Status::more, take};
        phase_ = Phase::done;
        return {Status::body_done, take};
    }
    std::size_t taken = 0;
    const auto status = chunked_->feed(std::string_view(bytes.data(), bytes.size()), taken, keep);
    Step step;
    switch (status) {
        case ChunkedDecoder::Status::more: step = {Status::more}; break;
        case ChunkedDecoder::Status::done:
            phase_ = Phase::done;
            step = {Status::body_done};
            break;
        case ChunkedDecoder::Status::malformed: step = refuse(http::status::bad_request); break;
        case ChunkedDecoder::Status::body_too_large: step = refuse(http::status::payload_too_large); break;
        case ChunkedDecoder::Status::trailer_too_large:
            step = refuse(http::status::request_header_fields_too_large);
            break;
    }
    step.used = taken;
    return step;
}

// A head the parser refused.
RequestReader::Step RequestReader::refuse_unreadable(boost::system::error_code ec) const {
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large);
    if (ec == http::error::header_limit) return refuse(http::status::request_header_fields_too_large);
    return refuse(http::status::bad_request);
}

// The refusal answers in the request's version once its head was read,
// else as HTTP/1.1.
RequestReader::Step RequestReader::refuse(http::status status) const {
    const unsigned version = parser_ && parser_->is_header_done() ? parser_->get().version() : 11;
    return {Status::refused, 0, status, version};
}

const RequestHead& RequestReader::head() const { return parser_->get(); }

bool RequestReader::body_announced() const { return !parser_->is_done(); }

bool RequestReader::expects_continue() const {
    const auto& head = parser_->get();
    auto expect = head.find(http::field::expect);
    return expect != head.end() && ascii_iequals(expect->value(), "100-continue");
}

bool RequestReader::started() const { return head_used_ > 0 || (parser_ && parser_->got_some()); }

Request RequestReader::take_request() {
    Request req(std::move(parser_->release().base()), std::move(body_));
    reset();
    return req;
}

void RequestReader::reset() {
    phase_ = Phase::head;
    parser_.reset();
    head_used_ = 0;
    head_lines_ = 0;
    body_use_ = {};
    length_left_ = 0;
    chunked_.reset();
    body_ = std::string();
}

}  // namespace kvm
