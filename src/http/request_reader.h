#pragma once
// Reading one request from the bytes a client sent, with no socket: its
// head within the head budgets, then its body the way its route uses it.
#include "http/chunked_body.h"
#include "http/http_types.h"
#include "http/route.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace kvm {

// A request head may take this many bytes (request line, fields and the
// blank line, however they arrive) and lines; a chunked body's trailer section
// gets what the head left of both. A line is the most a field costs beyond
// its bytes once parsed, so the field count keeps that cost small too.
inline constexpr std::size_t head_budget = 16 * 1024;
inline constexpr std::size_t head_line_budget = 100 + 2;  // fields, request line, blank line

/// Reads one request from its bytes as they come, in pieces of any size,
/// and stores nothing beyond its budgets: the head's fields within
/// `head_budget` bytes and `head_line_budget` lines, a kept body within its
/// route's limit, chunk framing and trailers checked and dropped as they
/// pass. The caller holds the bytes: whatever `feed` did not take, it gives
/// again at the front of the next call, followed by what came since.
///
/// A request is read in two steps, with the caller deciding in between what
/// becomes of it: `feed` until the head is ready; then `begin_body` with how
/// its route uses the body, and `feed` until the body is done. A refusal
/// carries the status to answer with; the request is then over, and so is
/// the connection. `reset` readies the reader for the next request.
class RequestReader {
public:
    enum class Status {
        more,        ///< every byte given that could be used was; more are needed
        head_ready,  ///< the head is whole and checked: call begin_body
        body_done,   ///< the request is whole: take_request
        refused,     ///< answer `refusal` and close
    };

    /// What became of the bytes given.
    struct Step {
        Status status = Status::more;
        std::size_t used = 0;  ///< bytes taken from the front of those given
        http::status refusal = http::status::unknown;
        unsigned version = 11;  ///< of the request, for the refusal's answer
    };

    /// Takes bytes from the front of `bytes`: the head's, or once
    /// `begin_body` was called, the body's. May rewrite a request line's
    /// version in place (HTTP/1.2 to 1.9 are read as HTTP/1.1, the highest
    /// this server speaks). After `head_ready` and `body_done`, the rest of
    /// `bytes` is what follows (the body, the next request).
    Step feed(std::span<char> bytes);

    /// After `head_ready`: the body is read at most `use.limit` bytes long,
    /// kept only when `use.kept`. Returns `body_done` when there is none,
    /// `refused` when its declared length passes the limit (before any of it
    /// is read), `more` otherwise. Takes no bytes.
    Step begin_body(BodyUse use);

    /// The head, once ready: checked, its target in origin form.
    const RequestHead& head() const;

    /// Whether the head announced a body (one the caller would have to read
    /// or close the connection on).
    bool body_announced() const;

    /// Whether the client waits for 100 (Continue) before it sends the body.
    bool expects_continue() const;

    /// Bytes still to come of a body with a declared length; 0 for a chunked
    /// body, whose length isn't known.
    std::uint64_t length_left() const { return length_left_; }

    /// Whether any byte of a request has been taken since the last reset.
    bool started() const;

    /// After `body_done`: the request, with its body when its route keeps it.
    Request take_request();

    /// Forgets the request, ready for the next one; holds no memory of it.
    void reset();

private:
    enum class Phase { head, body, done };

    Step take_head(std::span<char> bytes);
    Step take_request_head(std::span<char> bytes);
    Step check_head();
    Step take_body(std::span<char> bytes);
    Step refuse(http::status status) const;
    Step refuse_unreadable(boost::system::error_code ec) const;

    Phase phase_ = Phase::head;
    // Made when a request's first bytes come; none while waiting for one.
    std::unique_ptr<http::request_parser<http::empty_body>> parser_;
    std::size_t head_used_ = 0;   // bytes of the head the parser took
    std::size_t head_lines_ = 0;  // lines of it
    BodyUse body_use_;
    std::uint64_t length_left_ = 0;  // of a body with a declared length
    std::unique_ptr<ChunkedDecoder> chunked_;
    std::string body_;  // kept for the handler when its route reads the body
};

}  // namespace kvm
