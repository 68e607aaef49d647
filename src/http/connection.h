#pragma once
// One client connection, the session: reads a request, has it answered, and
// again while kept alive, each step within its time. Internal to the HTTP
// engine. Its bytes become requests in a RequestIntake (no socket); a whole
// request goes to its handler through the HandlerHandoff, and every answer
// leaves through the AnswerWriter.
#include "http/answer_writer.h"
#include "http/handler_handoff.h"
#include "http/request_intake.h"
#include "http/worker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace kvm {

namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Worker& worker);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Starts on the first request.
    void start();

    /// Closes the connection when its current step (a request head, a body,
    /// an answer) has taken longer than allowed.
    void close_if_late(Clock::time_point now) {
        if (state_ != State::handling && now > deadline_) close();
    }

    /// Closes the connection if it is waiting for a request that has not
    /// begun to arrive; one being read or answered goes on.
    void close_if_idle();

    /// Closes the connection, taking back its queued request, when its
    /// client sent bytes after the request being handled and then closed or
    /// reset the connection.
    void notice_leaving() { handoff_.notice_leaving(); }

    /// Whether the connection's request is with its route handler.
    bool handling() const { return state_ == State::handling; }

    /// Ends the connection; what is under way for it finds it closed.
    void close();

private:
    // The writer and the hand-off work on this connection's socket and
    // state, and give it back the turn when they are done.
    friend class AnswerWriter;
    friend class HandlerHandoff;

    enum class State { reading_head, reading_body, handling, writing };

    void read_next();
    void wait_readable();
    void on_readable(beast::error_code ec);
    void take(std::size_t received);
    void written(bool keep_alive);

    tcp::socket socket_;
    Worker& worker_;
    State state_ = State::reading_head;
    Clock::time_point deadline_ = Clock::time_point::max();
    RequestIntake intake_;
    AnswerWriter writer_;
    HandlerHandoff handoff_;
};

}  // namespace kvm
