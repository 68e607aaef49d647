#pragma once
// The HTTP vocabulary shared by the server, the routes and the handlers.
#include "base/unique_fd.h"

#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kvm {

namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
/// A request's head alone: what is known of a request before its body.
using RequestHead = http::request_header<>;

/// The address a client connected to, dotted IPv4, as its request's handler
/// is told it; nothing when unknown or not IPv4.
using LocalAddress = std::optional<std::string>;

/// What a handler answers: status, optional content type, body. The server
/// turns it into a message with the request's version and keep-alive.
struct Answer {
    http::status status = http::status::ok;
    std::optional<std::string> content_type;
    std::string body;
    /// Sent with `Cache-Control: no-store`: the answer tells the state of a
    /// moment, which no browser or proxy may keep and give again.
    bool no_store = false;
    /// Sent gzip-compressed to a client that accepts it (and always with
    /// `Vary: Accept-Encoding`): for answers large enough to be worth it
    /// that are made afresh for each request (the page, the device data).
    bool compressible = false;
    /// Work the engine runs once, after this answer has been handed to the
    /// connection (a short answer has then left in one send), on the handler
    /// thread that made it; it may run host programs. For work that would
    /// cut the client off before its answer could leave. Only handlers that
    /// run on threads (not on the event loop) leave any.
    std::function<void()> after_answer = {};
};

/// An answer whose body is `length` bytes of an open file from `offset`,
/// sent from the file as the client takes them and never read into memory
/// whole. `head` carries the status and every field, Content-Length too.
struct FileResponse {
    http::response<http::empty_body> head;
    UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

/// Where a handler that answers later (once work shared with other requests
/// is done) sends its answer. Any thread may use it.
class Reply {
public:
    virtual ~Reply() = default;
    /// Sends the answer to the connection that asked; the first call counts.
    /// Dropped when the client has gone. A Reply destroyed unsent closes the
    /// connection unanswered.
    virtual void send(Answer answer) = 0;
    /// Whether the client still waits for the answer.
    virtual bool wanted() const = 0;
};

/// What the application answers: a message held in memory, or a file's.
using Response = std::variant<http::response<http::string_body>, FileResponse>;

inline constexpr std::string_view text_plain = "text/plain; charset=utf-8";
inline constexpr std::string_view text_html = "text/html; charset=utf-8";
inline constexpr std::string_view application_json = "application/json";

/// The one way an answer held in memory becomes a message: `answer`'s
/// status, Content-Type (when it has one) and body, with Content-Length, for
/// HTTP `version`. A compressible answer gets `Vary: Accept-Encoding`, and
/// when `gzip_accepted` and its body is at least `gzip_threshold` bytes, the
/// body compressed with `Content-Encoding: gzip`. An answer to HEAD is made
/// the same way; the server drops its body when it writes it and keeps its
/// Content-Length.
http::response<http::string_body> make_response(unsigned version, bool keep_alive, Answer answer,
                                                bool gzip_accepted = false);

/// Whether the client of the request with head `req` keeps its connection
/// open after the answer.
bool keep_alive(const RequestHead& req);

/// The same in reply to the request with head `req`: its version,
/// keep-alive and accepted codings.
http::response<http::string_body> make_response(const RequestHead& req, Answer answer);

/// 404, "Not found" as plain text, in reply to `req`.
http::response<http::string_body> not_found(const RequestHead& req);

}  // namespace kvm
