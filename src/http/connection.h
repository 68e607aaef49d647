#pragma once
// One client connection: read a request, answer it, and again while kept
// alive. Internal to the HTTP engine. The read path (connection_read.cpp)
// gives the bytes received to a RequestReader, asks the Site what becomes of
// the request once its head is ready (Site::dispatch) and has the body read
// as its route needs; the handling (connection_handling.cpp)
// hands the request to a handler thread or a later handler and brings the
// answer back to this worker; the write path (connection_write.cpp) sends
// answers held in memory and files.
#include "http/blocking_pool.h"
#include "http/http_types.h"
#include "http/request_reader.h"
#include "http/site.h"
#include "http/worker.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace kvm {

namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// The most of a request head read at a time: a request of usual size fits
// whole.
inline constexpr std::size_t head_read_size = 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, Worker& worker) : socket_(std::move(socket)), worker_(worker) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Starts on the first request.
    void start();

    /// Closes the connection of an answer that will not come.
    void abandon() { close(); }

    /// Writes the answer a handler made on another thread. Nothing is
    /// written once the client has gone (the connection is closed then).
    void answer_from_handler(http::response<http::string_body> res, bool head);

    net::io_context& loop() { return worker_.ioc; }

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
    void notice_leaving();

    /// Whether the connection's request is with its route handler.
    bool handling() const { return state_ == State::handling; }

private:
    enum class State { reading_head, reading_body, handling, writing };

    // --- read path (connection_read.cpp) ---
    void read_next();
    void wait_readable();
    void on_readable(beast::error_code ec);
    void take_pending();
    void take(char* data, std::size_t n);
    RequestReader::Step begin_body(BodyUse use, std::span<char> rest);
    void send_continue();
    void refuse(const RequestReader::Step& step);
    void answer_at_head(Response res, char* data, std::size_t n, std::size_t used);
    void drop_pending();

    // --- handling (connection_handling.cpp) ---
    void handle();
    void handle_in_pool(BlockingPool& pool, const Route& route, Request req, bool head);
    void handle_on_loop(const Route& route, const Request& req, bool head);
    LocalAddress local_address() const;
    static Answer run_route(const Site& site, const Route& route, const Request& req,
                            const LocalAddress& local_address);
    void handle_later(const Route& route, Request req, bool head);
    void watch_for_leaving();
    void client_left();

    // --- write path (connection_write.cpp) ---
    struct OutgoingFile;
    void answer(http::response<http::string_body> res, bool head);
    void answer(FileResponse res, bool head);
    void write(http::response<http::string_body> res);
    void write(FileResponse res);
    void send_file(const std::shared_ptr<OutgoingFile>& out);
    void write_done(bool keep_alive);
    void close();

    tcp::socket socket_;
    Clock::time_point deadline_ = Clock::time_point::max();
    RequestReader reader_;
    std::string pending_;                      // received, not yet used: part of a head, or requests sent ahead
    const Route* route_ = nullptr;             // where dispatch sent the request being read
    bool continue_due_ = false;                // the client waits for 100 (Continue) before the body
    std::string client_;                       // the peer's address: whose share of the handlers it uses
    std::shared_ptr<std::atomic<bool>> gone_;  // the client of the request being handled has left
    bool sent_ahead_ = false;                  // bytes followed the request being handled
    BlockingPool* pool_ = nullptr;             // the threads its handler runs on
    BlockingPool::Ticket ticket_ = 0;          // that request's place in their queue
    Worker& worker_;
    State state_ = State::reading_head;
};

}  // namespace kvm
