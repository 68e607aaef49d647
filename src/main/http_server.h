#pragma once
// The HTTP server: one acceptor thread hands connections to worker threads,
// each running its own single-threaded event loop and its own application.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kvm {

struct ServerSettings {
    unsigned workers = 2;
    int backlog = 1024;
    /// Time for a client to send a request head, and for an idle kept-alive
    /// connection to send its next one.
    std::chrono::seconds head_timeout{5};
    /// Time for a request body to arrive and for an answer to be taken.
    std::chrono::seconds transfer_timeout{30};
    std::size_t max_connections_per_worker = 25600;
    /// Time that requests in progress get when the server stops gracefully.
    std::chrono::seconds shutdown_grace{30};
};

/// Processors available to this process; 2 when that can't be learned.
unsigned available_processors();

class HttpServer {
public:
    explicit HttpServer(ServerSettings settings);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds and listens; false with `ec` set when that fails.
    bool bind(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

    /// Starts the workers, each assembling its application on its own thread
    /// before any connection is accepted, then the acceptor. False, with
    /// `error` holding the assembly's message, when a worker's assembly failed.
    bool start(std::string& error);

    /// Stops accepting. Graceful: idle connections close, requests in
    /// progress get `shutdown_grace` to finish. Otherwise everything stops at
    /// once. Safe to call from any thread, more than once.
    void stop(bool graceful);

    /// Waits until every thread of the server has ended.
    void join();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvm
