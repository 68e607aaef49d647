#include "base/shared_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvm {
namespace {

using namespace std::chrono_literals;

/// Work that counts its runs and holds each until let go; its result is the
/// number of the run.
class HeldWork {
public:
    int run() {
        std::unique_lock lock(mutex_);
        const int number = ++runs_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= number; });
        return number;
    }
    /// Lets runs up to `number` end.
    void release(int number) {
        std::lock_guard lock(mutex_);
        released_ = number;
        changed_.notify_all();
    }
    /// Waits up to `timeout` until `n` runs have begun; the runs begun.
    int wait_runs(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return runs_ >= n; });
        return runs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int runs_ = 0;
    int released_ = 0;
};

/// What the waiters were given, by waiter.
class Results {
public:
    explicit Results(std::size_t n) : got_(n, 0) {}
    SharedRun<int>::Waiter waiter(std::size_t i, std::shared_ptr<std::atomic<bool>> gone = nullptr) {
        SharedRun<int>::Waiter w;
        w.deliver = [this, i](const int& run) {
            std::lock_guard lock(mutex_);
            got_[i] = run;
            changed_.notify_all();
        };
        if (gone) w.wanted = [gone] { return !gone->load(); };
        return w;
    }
    std::vector<int> wait_all(std::size_t delivered) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] {
            return static_cast<std::size_t>(std::count_if(got_.begin(), got_.end(), [](int r) { return r != 0; })) >=
                   delivered;
        });
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> got_;
};

/// A fixed number of threads that take tasks in the order given: the
/// threads a SharedRun's runs go to.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { serve(); });
    }
    ~ThreadPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        queued_.notify_all();
        for (auto& t : threads_) t.join();
    }
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    bool submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        queued_.notify_one();
        return true;
    }

private:
    void serve() {
        for (;;) {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

SharedRun<int>::Start on(ThreadPool& pool) {
    return [&pool](std::function<void()> task) { return pool.submit(std::move(task)); };
}

// Callers that ask while a run is under way get the next run, never the one
// that began before them; that next run serves all of them.
TEST(SharedRun, CallersDuringARunShareTheNextRunAndNoneGetsAnOlderOne) {
    HeldWork work;
    ThreadPool pool(4);
    SharedRun<int> shared([&] { return work.run(); }, on(pool), {});
    Results results(5);
    ASSERT_TRUE(shared.join(results.waiter(0)));
    ASSERT_EQ(work.wait_runs(1), 1);
    for (std::size_t i = 1; i < 5; ++i) ASSERT_TRUE(shared.join(results.waiter(i)));
    EXPECT_EQ(work.wait_runs(2, 50ms), 1) << "a second run began beside the first";
    work.release(1);
    ASSERT_EQ(work.wait_runs(2), 2);
    work.release(2);
    EXPECT_EQ(results.wait_all(5), (std::vector<int>{1, 2, 2, 2, 2}));
    EXPECT_EQ(work.wait_runs(3, 100ms), 2) << "one run too many";
}

// A waiter whose client has gone gets nothing, and a run that nobody is left
// to take is not made.
TEST(SharedRun, WaitersThatLeftAreDroppedAndARunNobodyWantsIsNotMade) {
    HeldWork work;
    ThreadPool pool(4);
    SharedRun<int> shared([&] { return work.run(); }, on(pool), {});
    Results results(4);
    auto gone = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(shared.join(results.waiter(0)));
    ASSERT_EQ(work.wait_runs(1), 1);
    ASSERT_TRUE(shared.join(results.waiter(1, gone)));
    ASSERT_TRUE(shared.join(results.waiter(2, gone)));
    gone->store(true);
    work.release(5);
    EXPECT_EQ(results.wait_all(1), (std::vector<int>{1, 0, 0, 0}));
    EXPECT_EQ(work.wait_runs(2, 100ms), 1) << "a run was made for waiters that had left";

    auto stays = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(shared.join(results.waiter(3, stays)));
    EXPECT_EQ(results.wait_all(2), (std::vector<int>{1, 0, 0, 2}));
}

// A run held up past `overdue` lets the next one begin beside it, at most
// `max_parallel` at once; below that time the next one waits.
TEST(SharedRun, AnOverdueRunNoLongerHoldsUpTheNextUpToTheParallelLimit) {
    HeldWork work;
    ThreadPool pool(4);
    SharedRun<int> shared([&] { return work.run(); }, on(pool), {2, 300ms});
    Results results(3);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(shared.join(results.waiter(0)));
    ASSERT_EQ(work.wait_runs(1), 1);
    ASSERT_TRUE(shared.join(results.waiter(1)));
    ASSERT_EQ(work.wait_runs(2), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms) << "the second run did not wait its turn";
    ASSERT_TRUE(shared.join(results.waiter(2)));
    EXPECT_EQ(work.wait_runs(3, 500ms), 2) << "a third run began beside two";
    work.release(3);
    EXPECT_EQ(results.wait_all(3), (std::vector<int>{1, 2, 3}));
}

// A run that waits for its turn (the one under way is not overdue yet)
// holds no thread of the pool: other work runs on the one thread left.
TEST(SharedRun, ARunWaitingForItsTurnHoldsNoThread) {
    HeldWork work;
    ThreadPool pool(2);
    SharedRun<int> shared([&] { return work.run(); }, on(pool), {2, 1000ms});
    Results results(2);
    ASSERT_TRUE(shared.join(results.waiter(0)));
    ASSERT_EQ(work.wait_runs(1), 1);
    ASSERT_TRUE(shared.join(results.waiter(1)));
    std::mutex mutex;
    std::condition_variable ran_cv;
    bool ran = false;
    ASSERT_TRUE(pool.submit([&] {
        std::lock_guard lock(mutex);
        ran = true;
        ran_cv.notify_all();
    }));
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(ran_cv.wait_for(lock, 10s, [&] { return ran; })) << "the waiting run held the free thread";
    }
    // Its turn still comes once the first is overdue.
    EXPECT_EQ(work.wait_runs(2), 2);
    work.release(2);
    EXPECT_EQ(results.wait_all(2), (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace kvm
