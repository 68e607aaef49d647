#pragma once
// The HTTP server: one acceptor thread hands connections to worker threads,
// each running its own single-threaded event loop and its own Site (the
// application). Route handlers, which may wait for a long time, run on the
// handler threads (a BlockingPool the program makes and gives it, and may
// share with work of its own); their answers go back to the worker.
#include "http/blocking_pool.h"
#include "http/site.h"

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
    /// wait for host programs, which no event loop may do. One client
    /// address runs on half of them at most, and one of them is kept for the
    /// server's own work (readings that pages share). The routes of
    /// Lane::own_thread have one more thread of their own.
    unsigned handler_threads = 4;
    /// Requests that may wait for a handler thread; one more is answered 503
    /// with `busy_retry_after` as its Retry-After.
    std::size_t max_waiting_handlers = 64;
    /// Of those, the most that one client address may have waiting (a
    /// quarter); past that it alone is answered 503 while others are still
    /// queued.
    std::size_t max_waiting_per_client = 16;
    std::chrono::seconds busy_retry_after{5};
    /// Time that requests in progress get when the server stops gracefully.
    std::chrono::seconds shutdown_grace{30};
    /// After that grace the work of the handlers still running is ended
    /// through `end_work`: with SIGTERM, and SIGKILL `kill_after` later; what
    /// their requests then answer is written for at most `final_write_time`
    /// more.
    std::chrono::seconds kill_after{2};
    std::chrono::seconds final_write_time{3};
    /// Ends the work that handlers wait for (the program's host programs):
    /// called with SIGTERM, when the server stops at once or the grace is
    /// over, then with SIGKILL. Empty: the handlers are left to finish.
    std::function<void(int signal)> end_work;
};

/// Processors available to this process; 2 when that can't be learned.
unsigned available_processors();

/// The handler threads that `settings` describe: `handler_threads` threads,
/// `max_waiting_handlers` tasks waiting (`max_waiting_per_client` of one
/// client), one client on half of the threads at most, and one thread kept
/// for the program's own work (BlockingPool::submit_own: readings that pages
/// share), so that the page comes whoever holds the rest.
std::unique_ptr<BlockingPool> make_handler_pool(const ServerSettings& settings);

class HttpServer {
public:
    /// A server whose workers each answer through a Site made by `site` and
    /// run route handlers on `handlers` (see make_handler_pool), which must
    /// outlive it.
    HttpServer(ServerSettings settings, BlockingPool& handlers, SiteFactory site);
    /// Stops at once and joins; then stops `handlers` too, so that no
    /// handler's task outlives the worker it answers to.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds and listens; false with `ec` set when that fails.
    bool bind(const boost::asio::ip::tcp::endpoint& endpoint, boost::system::error_code& ec);

    /// Starts the workers, each assembling its Site on its own thread before
    /// any connection is accepted, then the acceptor. False, with `error`
    /// holding the assembly's message, when a worker's assembly failed.
    bool start(std::string& error);

    /// Stops accepting. Graceful: idle connections close, requests in
    /// progress get `shutdown_grace` to finish, then their work is ended
    /// (`end_work`, see ServerSettings) and they are answered. Otherwise
    /// everything stops at once and `end_work` gets SIGTERM. Safe to call from
    /// any thread, more than once.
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
