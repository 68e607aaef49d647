/*
 * Exercises BlockingPool's limit on waiting tasks, its lanes, and what its destructor does with
 * tasks that have not started. Each test occupies a thread with a held task, waits until that has
 * started, submits more, and then releases it. The closures record their names in one list under a
 * mutex shared with the test thread. They keep a pointer to their Tasks object, so it is declared
 * before the pool and outlives it.
 */
#include "main/blocking_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvm {
namespace {

using namespace std::chrono_literals;

/// Tasks that note when they start and wait until they are let go.
class Tasks {
public:
    std::function<void()> held(std::string name) {
        return [this, name] {
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            // Waiting gives up the mutex, so other tasks can record their start meanwhile. The
            // flag is not reset, so a held task that starts after release() passes straight
            // through.
            changed_.wait(lock, [&] { return released_; });
        };
    }
    std::function<void()> quick(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
        };
    }
    /// Waits up to 10 s until `n` tasks have started; those started.
    std::vector<std::string> wait_started(std::size_t n) {
        std::unique_lock lock(mutex_);
        // On timeout the shorter list is returned, and the caller's comparison fails.
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
        return started_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> started_;
    bool released_ = false;
};

TEST(BlockingPool, RefusesTasksPastTheWaitingLimit) {
    Tasks tasks;
    {
        BlockingPool pool(1, 2);
        ASSERT_TRUE(pool.submit(tasks.held("running")));
        // Until the held task has started it could still take up one of the two waiting places,
        // and "waiting 2" might be refused.
        ASSERT_EQ(tasks.wait_started(1).size(), 1u);
        EXPECT_TRUE(pool.submit(tasks.quick("waiting 1")));
        EXPECT_TRUE(pool.submit(tasks.quick("waiting 2")));
        EXPECT_FALSE(pool.submit(tasks.quick("one too many")));
        tasks.release();
        EXPECT_EQ(tasks.wait_started(3), (std::vector<std::string>{"running", "waiting 1", "waiting 2"}));
        // Room again once they ran.
        EXPECT_TRUE(pool.submit(tasks.quick("later")));
        EXPECT_EQ(tasks.wait_started(4).back(), "later");
    }
}

// A task waiting for its lane leaves the free threads to tasks behind it.
TEST(BlockingPool, ALaneRunsOneAtATimeInOrderWithoutHoldingThreads) {
    Tasks tasks;
    // Its address serves as the lane: tasks submitted with the same pointer share one.
    int lane = 0;
    BlockingPool pool(2, 8);
    ASSERT_TRUE(pool.submit(tasks.held("lane 1"), &lane));
    ASSERT_EQ(tasks.wait_started(1).size(), 1u);
    ASSERT_TRUE(pool.submit(tasks.quick("lane 2"), &lane));
    ASSERT_TRUE(pool.submit(tasks.quick("lane 3"), &lane));
    ASSERT_TRUE(pool.submit(tasks.quick("free")));
    EXPECT_EQ(tasks.wait_started(2), (std::vector<std::string>{"lane 1", "free"}));
    // Gives a lane task that starts too early time to show: the second thread is idle once "free"
    // is done, and such a start would raise the count to 3.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(tasks.wait_started(2).size(), 2u) << "a lane task ran beside the one holding the lane";
    tasks.release();
    EXPECT_EQ(tasks.wait_started(4), (std::vector<std::string>{"lane 1", "free", "lane 2", "lane 3"}));
}

TEST(BlockingPool, EndingDropsWaitingTasksUnrunAndReleasesWhatTheyHold) {
    Tasks tasks;
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    // Declared outside the block because it must still be running while the pool's destructor
    // does; it is joined afterwards.
    std::thread releaser;
    {
        BlockingPool pool(1, 4);
        ASSERT_TRUE(pool.submit(tasks.held("running")));
        ASSERT_EQ(tasks.wait_started(1).size(), 1u);
        ASSERT_TRUE(pool.submit([held, &ran] { ran = true; }));
        // One reference is here and one in the queued closure, so a count of 1 later proves that
        // the closure was destroyed.
        EXPECT_EQ(held.use_count(), 2);
        // Lets the running task end only once the ending pool has dropped
        // the waiting one (its copy of `held` is then gone).
        releaser = std::thread([&, watched = std::weak_ptr<int>(held)] {
            // The weak_ptr watches the count without adding to it. After 10 s the running task is
            // released regardless, so a pool that kept the waiting task would not block the test
            // for good.
            for (const auto until = std::chrono::steady_clock::now() + 10s;
                 watched.use_count() > 1 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(1ms);
            tasks.release();
        });
    }
    releaser.join();
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kvm
