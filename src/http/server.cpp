/*
 * Accepts connections on one thread and spreads them over workers, each running its own event loop
 * on its own thread. start() has the workers build their Sites and waits for them all before the
 * first accept is issued. From then on one accept at a time is pending, and its completion issues
 * the next. Other threads reach a loop by posting to it or stopping it, so a loop's sockets and
 * timers are used on its own thread.
 */
#include "http/server.h"

#include "base/log.h"
#include "base/stoppable_thread.h"
#include "http/blocking_pool.h"
#include "http/connection.h"
#include "http/worker.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <csignal>
#include <future>
#include <sched.h>
#include <vector>

namespace kvm {

// Counts the CPUs in the affinity mask, not those of the machine: a process pinned to 3 of 8 gets
// 3.
unsigned available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    return 2;
}

// The listener: one thread accepts connections and hands each to a worker in
// turn.
struct HttpServer::Impl {
    ServerSettings settings;
    // Called from each worker's thread in start(), possibly at the same moment, so the factory
    // must bear concurrent calls.
    SiteFactory site;
    // Declared before the acceptor's loop so that they outlive it: an accept
    // still pending after an immediate stop holds a socket of a worker's loop,
    // and is destroyed with the acceptor's loop.
    std::vector<std::unique_ptr<Worker>> workers;
    // Ended before the workers (the destructor stops `handlers`, and
    // `own_lane` is destroyed first): their tasks use their Sites and post to
    // their loops.
    BlockingPool* handlers = nullptr;
    std::unique_ptr<BlockingPool> own_lane;
    net::io_context accept_ioc{1};
    tcp::acceptor acceptor{accept_ioc};
    std::size_t next = 0;
    StoppableThread accept_thread;
    std::optional<net::steady_timer> retry_timer;
    bool accept_failing = false;  // since the last connection accepted
    std::atomic<bool> stopping{false};

    void do_accept() {
        Worker* w = pick_worker();
        if (!w) {
            // Every worker is full: take the connection and close it, so the
            // backlog doesn't fill with clients that would only time out.
            acceptor.async_accept(accept_ioc, [this](boost::system::error_code ec, tcp::socket s) {
                if (!ec) {
                    boost::system::error_code ignored;
                    s.close(ignored);
                }
                if (acceptor.is_open()) do_accept();
            });
            return;
        }
        // The new socket belongs to the worker's loop, while this completion runs on the
        // acceptor's.
        acceptor.async_accept(w->ioc, [this, w](boost::system::error_code ec, tcp::socket socket) {
            // The second test catches an accept that completed just before the acceptor was
            // closed; its socket closes as it goes out of scope.
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or memory: report it once and try again
                // shortly rather than spinning on the same error.
                if (!accept_failing) log_err("[Error] accept: " + ec.message());
                accept_failing = true;
                // No accept is pending during this wait, so the timer alone keeps the chain going.
                retry_timer.emplace(accept_ioc, std::chrono::milliseconds(100));
                retry_timer->async_wait([this](boost::system::error_code e) {
                    if (!e && acceptor.is_open()) do_accept();
                });
                return;
            }
            accept_failing = false;
            // Counted here rather than on the worker, so that the next pick_worker() already sees
            // this connection.
            ++w->connections;
            net::post(w->ioc, [w, s = std::move(socket)]() mutable {
                std::make_shared<Connection>(std::move(s), *w)->start();
            });
            do_accept();
        });
    }

    // Round robin that skips full workers, or null when all are full. With 3 workers, `next` at 1
    // and worker 1 full, worker 2 is returned and `next` becomes 0.
    Worker* pick_worker() {
        for (std::size_t i = 0; i < workers.size(); ++i) {
            Worker* w = workers[(next + i) % workers.size()].get();
            if (w->connections.load() < settings.max_connections_per_worker) {
                next = (next + i + 1) % workers.size();
                return w;
            }
        }
        return nullptr;
    }
};

// With 4 threads one client may hold 2; with 1 thread the half rounds down to 0 and is raised to
// 1, or no client could run anything.
std::unique_ptr<BlockingPool> make_handler_pool(const ServerSettings& settings) {
    const unsigned threads = std::max(settings.handler_threads, 1u);
    auto pool = std::make_unique<BlockingPool>(threads, settings.max_waiting_handlers, settings.max_waiting_per_client,
                                               std::max(threads / 2, 1u), 1u);
    pool->name_threads("handler");
    return pool;
}

HttpServer::HttpServer(ServerSettings settings, BlockingPool& handlers, SiteFactory site)
    : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->site = std::move(site);
    impl_->handlers = &handlers;
    // With no worker, pick_worker() would find none and every connection would be closed on
    // arrival.
    if (impl_->settings.workers == 0) impl_->settings.workers = 1;
    impl_->own_lane = std::make_unique<BlockingPool>(1u, impl_->settings.max_waiting_handlers,
                                                     impl_->settings.max_waiting_per_client);
    impl_->own_lane->name_threads("own-lane");
}

// The pool is stopped while `impl_` still exists, since its tasks use the workers' Sites and
// loops.
HttpServer::~HttpServer() {
    stop(false);
    join();
    impl_->handlers->stop();
}

// Each step runs only if the one before left `ec` clear. A failure closes the acceptor, so that
// bind() can be tried again with another endpoint.
bool HttpServer::bind(const tcp::endpoint& endpoint, boost::system::error_code& ec) {
    auto& a = impl_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(impl_->settings.backlog, ec);
    if (ec && a.is_open()) {
        boost::system::error_code ignored;
        a.close(ignored);
    }
    return !ec;
}

// `error` must come in empty, as text left in it would count as a failure.
bool HttpServer::start(std::string& error) {
    std::vector<std::future<std::string>> assembled;
    for (unsigned i = 0; i < impl_->settings.workers; ++i) {
        auto w = std::make_unique<Worker>();
        w->settings = &impl_->settings;
        w->handlers = impl_->handlers;
        w->own_lane = impl_->own_lane.get();
        std::promise<std::string> ready;
        assembled.push_back(ready.get_future());
        w->thread = StoppableThread("worker-" + std::to_string(i + 1),
                                    [w = w.get(), &site = impl_->site, ready = std::move(ready)]() mutable {
                                        std::string err;
                                        w->site = site(err);
                                        ready.set_value(w->site ? std::string() : err);
                                        if (!w->site) return;
                                        w->sweep();
                                        w->ioc.run();
                                    });
        impl_->workers.push_back(std::move(w));
    }
    // Waits for every worker even after one has failed, and keeps the first message in worker
    // order.
    for (auto& f : assembled) {
        std::string err = f.get();
        if (!err.empty() && error.empty()) error = err;
    }
    if (!error.empty()) {
        // The threads are only told to end here; join() or the destructor waits for them.
        stop(false);
        return false;
    }
    // Issued before the listener thread exists, because run() returns at once on a loop that has
    // no work.
    impl_->do_accept();
    impl_->accept_thread = StoppableThread("listener", [this] { impl_->accept_ioc.run(); });
    return true;
}

void HttpServer::stop(bool graceful) {
    Impl& s = *impl_;
    // The acceptor and the timer may not be used from two threads at once, so they are closed and
    // cancelled on their own loop.
    net::post(s.accept_ioc, [&s] {
        boost::system::error_code ignored;
        s.acceptor.close(ignored);
        if (s.retry_timer) s.retry_timer->cancel();
    });
    if (!graceful) {
        s.accept_ioc.stop();
        if (s.settings.end_work) s.settings.end_work(SIGTERM);
    }
    for (auto& wp : s.workers) {
        Worker* w = wp.get();
        if (!graceful) {
            w->ioc.stop();
            continue;
        }
        net::post(w->ioc, [w, grace = s.settings.shutdown_grace] { w->drain(grace); });
    }
}

void HttpServer::join() {
    for (auto& w : impl_->workers) w->thread.join();
    impl_->accept_thread.join();
}

std::size_t HttpServer::worker_count() const { return impl_->workers.size(); }

// `index` counts from 0, so 0 is the thread named "worker-1"; one past the end throws
// std::out_of_range.
void HttpServer::post_to_worker(std::size_t index, std::function<void()> task) {
    net::post(impl_->workers.at(index)->ioc, std::move(task));
}

}  // namespace kvm
