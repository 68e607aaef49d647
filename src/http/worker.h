#pragma once
// One worker thread of the server: its event loop, its Site and its
// connections. Internal to the HTTP engine.
#include "base/stoppable_thread.h"
#include "http/blocking_pool.h"
#include "http/request_reader.h"
#include "http/server.h"
#include "http/site.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace kvm {

namespace net = boost::asio;

class Connection;

// A worker gathers the bytes of a connection in one buffer shared by all its
// connections: what the connection kept, what just landed and what else has
// come. A connection keeps only what it could not use yet (part of a head,
// or requests sent ahead of their turn), never more than the head budget
// plus one read; a connection that waits for bytes holds no buffer.
inline constexpr std::size_t read_size = 16 * 1024;
inline constexpr std::size_t read_buffer_size = head_budget + read_size;

struct Worker {
    // Declared before the loop so that they outlive it: a connection whose
    // last owner is an answer still queued in a stopped loop ends with the loop.
    const ServerSettings* settings = nullptr;
    BlockingPool* handlers = nullptr;
    BlockingPool* own_lane = nullptr;  // the thread of the routes of Lane::own_thread
    std::atomic<std::size_t> connections{0};
    std::unordered_set<Connection*> open;  // touched only on this worker's thread
    bool draining = false;
    bool ending = false;        // the worker is being destroyed
    std::size_t peak_open = 0;  // since memory was last given back

    net::io_context ioc{1};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> guard{ioc.get_executor()};
    std::unique_ptr<Site> site;
    std::optional<net::steady_timer> grace_timer;
    std::optional<net::steady_timer> sweep_timer;
    // Filled by one connection and used up by it before the loop runs anything else.
    std::unique_ptr<char[]> read_buffer{new char[read_buffer_size]};
    std::string head_text;  // likewise, for the head of an answer being sent
    StoppableThread thread;

    ~Worker() { ending = true; }

    /// A connection of this worker has ended.
    void connection_ended();
    /// Closes, every quarter second, the connections that overran their time
    /// and those whose client left behind bytes it sent ahead.
    void sweep();
    /// Stops taking requests: idle connections close, the others get the
    /// grace, then their work is ended.
    void drain(std::chrono::seconds grace);

private:
    void give_back_memory();
    void grace_over();
    bool handling() const;
};

}  // namespace kvm
