/*
 * Runs queued tasks on a fixed set of threads. submit() appends to one queue, and each thread
 * loops in run(), taking the first task whose lane is idle. The mutex guards the queue, the busy
 * lanes and the stop flag, but is released while a task runs.
 */
#include "main/blocking_pool.h"

#include <algorithm>

namespace kvm {

BlockingPool::BlockingPool(unsigned threads, std::size_t max_waiting) : max_waiting_(max_waiting) {
    threads_.reserve(std::max(threads, 1u));
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { run(); });
}

BlockingPool::~BlockingPool() {
    std::deque<Waiting> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(waiting_);
    }
    wake_.notify_all();
    // Destroyed outside the lock, since a task's captures may run code that calls submit().
    dropped.clear();
    for (auto& t : threads_) t.join();
}

bool BlockingPool::submit(std::function<void()> task, const void* lane) {
    {
        std::lock_guard lock(mutex_);
        // Running tasks don't count: one thread and a limit of 2 hold three tasks.
        if (stopping_ || waiting_.size() >= max_waiting_) return false;
        waiting_.push_back({std::move(task), lane});
    }
    wake_.notify_one();
    return true;
}

std::deque<BlockingPool::Waiting>::iterator BlockingPool::next_runnable() {
    // With lane A busy and A2, B1 queued, this picks B1; A2 keeps its place.
    return std::find_if(waiting_.begin(), waiting_.end(), [this](const Waiting& w) {
        return w.lane == nullptr || std::find(busy_lanes_.begin(), busy_lanes_.end(), w.lane) == busy_lanes_.end();
    });
}

void BlockingPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        auto next = waiting_.end();
        wake_.wait(lock, [&] { return stopping_ || (next = next_runnable()) != waiting_.end(); });
        if (stopping_) return;
        Waiting job = std::move(*next);
        waiting_.erase(next);
        // Marked under the lock that removed the task, so no other thread can start this lane.
        if (job.lane) busy_lanes_.push_back(job.lane);
        lock.unlock();
        job.task();
        job.task = nullptr;  // what it holds is released before the next task
        lock.lock();
        if (job.lane) {
            busy_lanes_.erase(std::find(busy_lanes_.begin(), busy_lanes_.end(), job.lane));
            // A task waiting for this lane may be the only runnable one, and
            // the thread that would take it may be asleep.
            lock.unlock();
            wake_.notify_all();
            lock.lock();
        }
    }
}

}  // namespace kvm
