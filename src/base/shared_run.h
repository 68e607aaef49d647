#pragma once
// Work whose one run serves everyone who asked for it before the run began.
#include "base/stoppable_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kvm {

/// Work that many requests ask for at once (a reading of the host, a
/// generation), run once for all of them. A caller gets the result of a run
/// that began after it asked, so never anything older than its request, and
/// one run serves every caller waiting for it: callers that ask while a run
/// is under way share the next one. A run starts once none is running, or
/// once the ones running have taken longer than `overdue` (a hung host
/// program holds up no one past that), with at most `max_parallel` at once.
///
/// Callers never wait for a thread: the runs go to `start` (a thread pool's
/// queue), and each result goes to the callers' `deliver` on the thread that
/// ran the work. A run is handed to `start` only once it may begin, so a run
/// waiting for its turn holds no thread of the pool: the end of a run, or a
/// thread of this SharedRun's own that sleeps until a run turns overdue,
/// hands it over. Thread-safe.
template <class Result>
class SharedRun {
public:
    struct Waiter {
        /// Takes the result; called once, unless the waiter was dropped.
        std::function<void(const Result&)> deliver;
        /// Asked when a run begins: a waiter that no longer wants the result
        /// (its client has gone) is dropped, and a run nobody wants is not
        /// made. Null: always wanted.
        std::function<bool()> wanted;
    };
    /// Queues a task on some thread; false when it can't (the task is then
    /// dropped unrun).
    using Start = std::function<bool(std::function<void()>)>;
    struct Limits {
        unsigned max_parallel = 1;
        std::chrono::milliseconds overdue = std::chrono::milliseconds::max();
    };

    SharedRun(std::function<Result()> work, Start start, Limits limits)
        : state_(std::make_shared<State>(std::move(work), std::move(start), limits)) {
        if (limits.overdue != std::chrono::milliseconds::max()) {
            overdue_watch_ = StoppableThread("overdue-watch", [s = state_.get()] { s->watch_overdue(); });
        }
    }
    ~SharedRun() {
        stop();
        overdue_watch_.join();
    }
    SharedRun(const SharedRun&) = delete;
    SharedRun& operator=(const SharedRun&) = delete;

    /// Adds `waiter` to the next run, queuing that run when it is the first.
    /// False, with the waiter dropped, when the run can't be queued.
    bool join(Waiter waiter) const {
        std::shared_ptr<Run> queued;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) return false;
            if (!state_->next) {
                state_->next = std::make_shared<Run>();
                // A run that can't begin yet is queued once it may, so that
                // it holds no thread while it waits.
                if (state_->may_begin(Clock::now())) {
                    queued = state_->next;
                } else {
                    state_->next->deferred = true;
                    state_->changed.notify_all();
                }
            }
            state_->next->waiters.push_back(std::move(waiter));
        }
        return !queued || state_->queue(queued);
    }

    /// Runs no more: a run waiting for its turn drops its waiters.
    void stop() const {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->changed.notify_all();
    }

private:
    using Clock = std::chrono::steady_clock;

    struct Run {
        std::vector<Waiter> waiters;
        bool deferred = false;  // queued once the run under way ends
    };

    struct State : std::enable_shared_from_this<State> {
        State(std::function<Result()> w, Start s, Limits l) : work(std::move(w)), start(std::move(s)), limits(l) {}

        // Queues run `r`; when that fails, its waiters are dropped.
        bool queue(const std::shared_ptr<Run>& r) {
            if (start([self = this->shared_from_this(), r] { self->run(r); })) return true;
            std::vector<Waiter> dropped;
            std::lock_guard lock(mutex);
            if (next == r) next = nullptr;
            dropped.swap(r->waiters);
            return false;
        }

        // Whether a run may begin now (called locked): below the parallel
        // limit, and with nothing running or the oldest run overdue.
        bool may_begin(Clock::time_point now) const {
            if (running.size() >= std::max(limits.max_parallel, 1u)) return false;
            if (running.empty()) return true;
            if (limits.overdue == std::chrono::milliseconds::max()) return false;
            return now >= *std::min_element(running.begin(), running.end()) + limits.overdue;
        }

        // Makes run `r`, which was queued once it could begin, for the
        // waiters still there.
        void run(const std::shared_ptr<Run>& r) {
            std::vector<Waiter> waiters;
            std::vector<Waiter> dropped;
            Clock::time_point began;
            {
                std::unique_lock lock(mutex);
                // Whoever asks from now on asks after this run began.
                if (next == r) next = nullptr;
                for (auto& w : r->waiters) {
                    const bool keep = !stopping && (!w.wanted || w.wanted());
                    (keep ? waiters : dropped).push_back(std::move(w));
                }
                r->waiters.clear();
                if (waiters.empty()) return;
                began = Clock::now();
                running.push_back(began);
            }
            dropped.clear();
            std::optional<Result> result;
            try {
                result.emplace(work());
            } catch (...) {
                // The waiters are dropped unanswered: their connections close.
            }
            end(began);
            if (!result) return;
            for (auto& w : waiters) w.deliver(*result);
        }

        void end(Clock::time_point began) {
            std::shared_ptr<Run> deferred;
            {
                std::lock_guard lock(mutex);
                running.erase(std::find(running.begin(), running.end(), began));
                changed.notify_all();
                deferred = take_deferred(Clock::now());
            }
            if (deferred) queue(deferred);
        }

        // The run waiting for its turn, taken to be queued when it may begin
        // now (called locked); null otherwise.
        std::shared_ptr<Run> take_deferred(Clock::time_point now) {
            if (stopping || !next || !next->deferred || !may_begin(now)) return nullptr;
            next->deferred = false;
            return next;
        }

        // Queues the waiting run when the oldest run under way turns overdue;
        // sleeps meanwhile. Ends with stop().
        void watch_overdue() {
            std::unique_lock lock(mutex);
            while (!stopping) {
                if (auto r = take_deferred(Clock::now())) {
                    lock.unlock();
                    queue(r);
                    lock.lock();
                    continue;
                }
                const bool waits_for_time =
                    next && next->deferred && !running.empty() && running.size() < std::max(limits.max_parallel, 1u);
                if (waits_for_time)
                    changed.wait_until(lock, *std::min_element(running.begin(), running.end()) + limits.overdue);
                else changed.wait(lock);
            }
        }

        const std::function<Result()> work;
        const Start start;
        const Limits limits;
        std::mutex mutex;
        std::condition_variable changed;
        std::shared_ptr<Run> next;               // queued, not yet begun
        std::vector<Clock::time_point> running;  // when each run under way began
        bool stopping = false;
    };

    std::shared_ptr<State> state_;
    StoppableThread overdue_watch_;  // only when runs may turn overdue
};

}  // namespace kvm
