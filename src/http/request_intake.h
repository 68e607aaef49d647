#pragma once
// The requests of one connection read from the bytes it receives, with no
// socket: the reader, and between a request's head and its body what the
// Site makes of the request. The connection does the reading and writing;
// this says what comes next.
#include "http/http_types.h"
#include "http/request_reader.h"
#include "http/route.h"
#include "http/site.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace kvm {

// The most of a request head read at a time: a request of usual size fits
// whole.
inline constexpr std::size_t head_read_size = 1024;

/// Takes a connection's bytes as they come and turns them into its requests
/// one at a time: feeds the RequestReader, asks the Site once a head is
/// ready (Site::dispatch), sets out the body as the route uses it and keeps
/// what it could not use yet (part of a head, or requests sent ahead). Each
/// call says what the connection does next; `reset` readies it for the next
/// request once the answer is sent.
class RequestIntake {
public:
    enum class Next {
        read,           ///< wait for the client's next bytes
        send_continue,  ///< tell the client to send its body (100 Continue), then take the held bytes
        answer,         ///< write `answer`; the body, if one was announced, is never read
        handle,         ///< the request is whole: take_request() and run route()'s handler
    };

    /// What the bytes given came to.
    struct Outcome {
        Next next = Next::read;
        /// This call began reading a body: the time limit for the body starts.
        bool body_begun = false;
        /// For Next::answer: the answer decided with the head alone (a
        /// refusal, a static file, 404), closing the connection when the
        /// request announced a body or was refused; `head`: whether it
        /// answers HEAD, so goes without its body.
        Response answer;
        bool head = false;
    };

    /// Takes `bytes`, which begin with the held() ones (copied there by the
    /// caller) followed by those received since. Keeps what follows the
    /// request or could not be used yet; held() gives it for the next call.
    Outcome take(std::span<char> bytes, const Site& site);

    /// Bytes received but not used yet, which the next take's must begin with.
    std::string_view held() const { return held_; }

    /// How many bytes to read next into a buffer that has `room` bytes free
    /// behind the held ones: a head `head_read_size` at a time, so that bytes
    /// a client sends ahead stay in the socket until its answer is sent; a
    /// body of known length as far as it has come.
    std::size_t read_size(std::size_t room) const;

    /// Whether nothing of a request has come since the last reset.
    bool idle() const { return held_.empty() && !reader_.started(); }

    /// The head of the request being read, once the head is ready.
    const RequestHead& head() const { return reader_.head(); }

    /// After Next::handle: the route dispatch chose, and the request with its
    /// body when that route keeps it.
    const Route& route() const { return *route_; }
    Request take_request() { return reader_.take_request(); }

    /// Forgets the request (keeping the held bytes), ready for the next one;
    /// holds no memory of it.
    void reset();

private:
    Outcome answer_at_head(Response res, std::span<char> rest);
    Outcome refuse(const RequestReader::Step& step);
    void hold(std::span<char> rest);

    RequestReader reader_;
    std::string held_;
    const Route* route_ = nullptr;  // where dispatch sent the request being read
    bool reading_body_ = false;
};

}  // namespace kvm
