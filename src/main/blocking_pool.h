#pragma once
// Threads on which route handlers may block (they wait for host programs), so
// that no event loop ever does.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kvm {

/// A fixed set of threads and a bounded queue of tasks waiting for them.
class BlockingPool {
public:
    /// Starts `threads` threads (at least one); at most `max_waiting` tasks
    /// wait for one at a time.
    BlockingPool(unsigned threads, std::size_t max_waiting);
    /// Lets the running tasks end, drops those still waiting (destroying them
    /// on the calling thread) and joins the threads.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    /// Queues `task` to run on one of the threads. False, with `task`
    /// destroyed unrun, when `max_waiting` tasks are already waiting: a
    /// caller answers "busy" rather than queue without end. Tasks given the
    /// same non-null `lane` run one at a time in the order given, and one
    /// waiting for its lane holds no thread meanwhile.
    bool submit(std::function<void()> task, const void* lane = nullptr);

private:
    struct Waiting {
        std::function<void()> task;
        const void* lane;
    };

    void run();
    /// The first waiting task whose lane is free; end() when none is.
    std::deque<Waiting>::iterator next_runnable();

    const std::size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::vector<const void*> busy_lanes_;  // lanes with a task running
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kvm
