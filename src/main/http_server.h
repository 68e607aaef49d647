#pragma once
// The HTTP server: one acceptor thread hands connections to worker threads,
// each running its own single-threaded event loop and its own application.
// Route handlers, which wait for host programs, run on a pool of handler
// threads shared by the workers; their answers go back to the worker.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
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
    /// Threads, shared by the workers, that run the route handlers: those
    /// wait for host programs, which no event loop may do.
    unsigned handler_threads = 4;
    /// Requests that may wait for a handler thread; one more is answered 503
    /// with `busy_retry_after` as its Retry-After.
    std::size_t max_waiting_handlers = 64;
    /// Of those, the most that one client address may have waiting; past
    /// that it alone is answered 503 while others are still queued.
    std::size_t max_waiting_per_client = 16;
    std::chrono::seconds busy_retry_after{5};
    /// Time that requests in progress get when the server stops gracefully.
    std::chrono::seconds shutdown_grace{30};
    /// After that grace the host programs still running get SIGTERM, and
    /// SIGKILL `kill_after` later; what their requests then answer is written
    /// for at most `final_write_time` more.
    std::chrono::seconds kill_after{2};
    std::chrono::seconds final_write_time{3};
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
    /// progress get `shutdown_grace` to finish, then the host programs still
    /// running are ended (see ServerSettings) and their requests answered.
    /// Otherwise everything stops at once and the host programs still running
    /// get SIGTERM. Either way no host program is started any more once the
    /// programs are ended. Safe to call from any thread, more than once.
    void stop(bool graceful);

    /// Waits until every thread of the server has ended.
    void join();

    /// The number of workers (after start()).
    std::size_t worker_count() const;
    /// Queues `task` on the event loop of worker `index`, to run on its
    /// thread between its other work: a loop that is stuck never runs it,
    /// which is what the watchdog looks for. Safe to call from any thread.
    void post_to_worker(std::size_t index, std::function<void()> task);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvm
