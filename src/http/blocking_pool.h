#pragma once
// Threads on which route handlers may block (they wait for host programs), so
// that no event loop ever does.
#include "base/stoppable_thread.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kvm {

/// A fixed set of threads and a bounded queue of tasks waiting for them,
/// shared fairly between the clients the tasks work for: a client may hold
/// only its share of the threads and of the queue, so that no one client
/// (one address) keeps the others waiting behind its work.
class BlockingPool {
public:
    /// Names a queued task, to withdraw it; 0 for a task that was refused.
    using Ticket = std::uint64_t;

    /// Starts `threads` threads (at least one); at most `max_waiting` tasks
    /// wait for one at a time, at most `max_per_client` of them for one
    /// client (all of them when 0). At most `max_running_per_client` tasks of
    /// one client run at once (no limit when 0): its other tasks wait, even
    /// with threads free. `kept_for_own` threads are never taken by clients'
    /// tasks, so the server's own work (submit_own) always finds one.
    BlockingPool(unsigned threads, std::size_t max_waiting, std::size_t max_per_client = 0,
                 unsigned max_running_per_client = 0, unsigned kept_for_own = 0);
    /// stop().
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Queues `task` to run on one of the threads for `client` (for example
    /// its address). 0, with `task` destroyed unrun, when `max_waiting` tasks
    /// are already waiting or `client` has its share waiting: a caller
    /// answers "busy" rather than queue without end. A free thread takes the
    /// oldest task of the client with the fewest tasks running, among those
    /// below their running share, so that one client's tasks never keep
    /// another's waiting behind all of them.
    Ticket submit(std::function<void()> task, std::string_view client = {});

    /// Queues work of the server's own (a few tasks at most), which no
    /// client's share or the waiting limit holds back. False only when the
    /// pool is ending.
    bool submit_own(std::function<void()> task);

    /// Names the threads for their job: `name`-1, `name`-2, … (`name` alone
    /// for one thread).
    void name_threads(std::string_view name);

    /// Takes no task any more: lets the running tasks end, drops those still
    /// waiting (destroying them on the calling thread) and joins the threads.
    /// Safe to call more than once, never from one of the pool's threads.
    void stop();

    /// Takes back the task of `ticket` if it is still waiting, to be
    /// destroyed unrun by the caller; null once a thread has taken it.
    std::function<void()> withdraw(Ticket ticket);

private:
    struct Waiting {
        std::function<void()> task;
        std::string client;
        Ticket ticket;
        bool own;
    };

    void serve();
    /// The waiting task to run next (see submit); end() when none may run.
    std::deque<Waiting>::iterator next_runnable();
    std::size_t running_for(const std::string& client) const;

    const std::size_t max_waiting_;
    const std::size_t max_per_client_;
    const std::size_t max_running_per_client_;
    std::size_t max_running_clients_;  // threads less those kept for own work
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::size_t waiting_own_ = 0;       // own tasks among them, outside the limit
    std::vector<std::string> running_;  // the client of each running client task
    Ticket last_ticket_ = 0;
    bool stopping_ = false;
    std::vector<StoppableThread> threads_;
};

}  // namespace kvm
