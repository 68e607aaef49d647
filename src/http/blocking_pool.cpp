/*
 * Runs queued tasks on a fixed set of threads that share one queue, one mutex and one condition
 * variable. Submitting appends to the queue and wakes a thread; each thread loops in serve(),
 * where next_runnable() picks by running counts rather than strictly by age. Tasks run and are
 * destroyed outside the lock, so they may submit further work. Once stopping is set, submissions
 * are refused and threads leave after their current task.
 */
#include "http/blocking_pool.h"

#include <algorithm>
#include <string>

namespace kvm {

// At least one thread is left to clients however many are kept: 4 threads with 1 kept let 3 client
// tasks run, and 4 with 9 kept still let 1.
BlockingPool::BlockingPool(unsigned threads, std::size_t max_waiting, std::size_t max_per_client,
                           unsigned max_running_per_client, unsigned kept_for_own)
    : max_waiting_(max_waiting), max_per_client_(max_per_client == 0 ? max_waiting : max_per_client),
      max_running_per_client_(max_running_per_client == 0 ? std::max(threads, 1u) : max_running_per_client),
      max_running_clients_(std::max(threads, 1u) - std::min(kept_for_own, std::max(threads, 1u) - 1)) {
    threads_.reserve(std::max(threads, 1u));
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back("blocking-pool", [this] { serve(); });
}

void BlockingPool::name_threads(std::string_view name) {
    for (std::size_t i = 0; i < threads_.size(); ++i)
        threads_[i].rename(threads_.size() == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(i + 1));
}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::stop() {
    // The tasks are moved out under the lock but destroyed after it is released, since what they
    // hold may run code of its own on destruction.
    std::deque<Waiting> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    dropped.clear();
    for (auto& t : threads_) t.stop();
}

BlockingPool::Ticket BlockingPool::submit(std::function<void()> task, std::string_view client) {
    Ticket ticket = 0;
    {
        std::lock_guard lock(mutex_);
        // Own tasks are in the same queue but don't count towards the limit; with 5 waiting, 2 of
        // them own, a limit of 4 still admits one more.
        if (stopping_ || waiting_.size() - waiting_own_ >= max_waiting_) return 0;
        const auto mine = std::count_if(waiting_.begin(), waiting_.end(),
                                        [&](const Waiting& w) { return !w.own && w.client == client; });
        if (static_cast<std::size_t>(mine) >= max_per_client_) return 0;
        ticket = ++last_ticket_;
        waiting_.push_back({std::move(task), std::string(client), ticket, false});
    }
    wake_.notify_one();
    return ticket;
}

bool BlockingPool::submit_own(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        waiting_.push_back({std::move(task), {}, ++last_ticket_, true});
        ++waiting_own_;
    }
    wake_.notify_one();
    return true;
}

std::function<void()> BlockingPool::withdraw(Ticket ticket) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    // The task is moved out rather than destroyed here, because the mutex is still held until this
    // returns.
    if (ticket == 0 || it == waiting_.end()) return nullptr;
    std::function<void()> task = std::move(it->task);
    if (it->own) --waiting_own_;
    waiting_.erase(it);
    return task;
}

std::size_t BlockingPool::running_for(const std::string& client) const {
    return static_cast<std::size_t>(std::count(running_.begin(), running_.end(), client));
}

std::deque<BlockingPool::Waiting>::iterator BlockingPool::next_runnable() {
    // The server's own work (a few tasks that serve many requests) first.
    const auto own = std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.own; });
    if (own != waiting_.end()) return own;
    auto best = waiting_.end();
    std::size_t best_running = 0;
    // Counts client tasks only, as own tasks never enter `running_`; at the cap, the remaining
    // threads wait for own work even while client tasks are queued.
    const bool clients_may_run = running_.size() < max_running_clients_;
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if (!clients_may_run) break;
        const std::size_t running = running_for(it->client);
        if (running >= max_running_per_client_) continue;
        // The strict comparison keeps the oldest task on a tie. With A, A, B waiting and one task
        // of A running, B is chosen; with neither running, the first A is.
        if (best == waiting_.end() || running < best_running) {
            best = it;
            best_running = running;
            if (running == 0) break;  // nobody comes before a client with nothing running
        }
    }
    return best;
}

void BlockingPool::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = waiting_.end();
        // The predicate runs with the mutex held, and the lock is kept until the task is erased,
        // so `next` can't be invalidated by another thread changing the deque.
        wake_.wait(lock, [&] { return stopping_ || (next = next_runnable()) != waiting_.end(); });
        if (stopping_) return;
        Waiting job = std::move(*next);
        waiting_.erase(next);
        if (job.own) --waiting_own_;
        if (!job.own) running_.push_back(job.client);
        lock.unlock();
        job.task();
        job.task = nullptr;  // what it holds is released before the next task
        lock.lock();
        // Removes a single entry, since a client appears once for each of its running tasks.
        if (!job.own) running_.erase(std::find(running_.begin(), running_.end(), job.client));
        // A task of a client that had the most running may now be the one
        // to run, and the thread that would take it may be asleep.
        lock.unlock();
        wake_.notify_all();
        lock.lock();
    }
}

}  // namespace kvm
