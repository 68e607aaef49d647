#include "http/blocking_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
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

/// Tasks that note when they start; held ones wait until let go, by name
/// or all at once.
class Tasks {
public:
    std::function<void()> held(std::string name) {
        return [this, name] {
            std::unique_lock lock(mutex_);
            started_.push_back(name);
            changed_.notify_all();
            changed_.wait(lock,
                          [&] { return released_ || std::find(open_.begin(), open_.end(), name) != open_.end(); });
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
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
        return started_;
    }
    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        open_.push_back(name);
        changed_.notify_all();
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
    std::vector<std::string> open_;
    bool released_ = false;
};

TEST(BlockingPool, RefusesTasksPastTheWaitingLimit) {
    Tasks tasks;
    {
        BlockingPool pool(1, 2);
        ASSERT_TRUE(pool.submit(tasks.held("running")));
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

TEST(BlockingPool, EndingDropsWaitingTasksUnrunAndReleasesWhatTheyHold) {
    Tasks tasks;
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    std::thread releaser;
    {
        BlockingPool pool(1, 4);
        ASSERT_TRUE(pool.submit(tasks.held("running")));
        ASSERT_EQ(tasks.wait_started(1).size(), 1u);
        ASSERT_TRUE(pool.submit([held, &ran] { ran = true; }));
        EXPECT_EQ(held.use_count(), 2);
        // Lets the running task end only once the ending pool has dropped
        // the waiting one (its copy of `held` is then gone).
        releaser = std::thread([&, watched = std::weak_ptr<int>(held)] {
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

TEST(BlockingPool, AClientPastItsShareIsRefusedWhileOthersStillQueue) {
    Tasks tasks;
    BlockingPool pool(1, 6, 2);
    ASSERT_TRUE(pool.submit(tasks.held("running"), "10.0.0.1"));
    ASSERT_EQ(tasks.wait_started(1).size(), 1u);
    EXPECT_TRUE(pool.submit(tasks.quick("a 1"), "10.0.0.1"));
    EXPECT_TRUE(pool.submit(tasks.quick("a 2"), "10.0.0.1"));
    EXPECT_FALSE(pool.submit(tasks.quick("a 3"), "10.0.0.1")) << "past its share";
    EXPECT_TRUE(pool.submit(tasks.quick("b 1"), "10.0.0.2"));
    EXPECT_TRUE(pool.submit(tasks.quick("b 2"), "10.0.0.2"));
    EXPECT_TRUE(pool.submit(tasks.quick("c 1"), "10.0.0.3"));
    EXPECT_TRUE(pool.submit(tasks.quick("d 1"), "10.0.0.4"));
    EXPECT_FALSE(pool.submit(tasks.quick("e 1"), "10.0.0.5")) << "the queue is full";
    EXPECT_TRUE(pool.submit_own(tasks.quick("own"))) << "the server's own work is not held back";
    tasks.release();
    EXPECT_EQ(tasks.wait_started(8).size(), 8u);
}

// With one client's tasks running on every thread but one, the thread that
// comes free takes another client's task, even one queued later.
TEST(BlockingPool, AFreeThreadTakesTheOldestTaskOfTheClientWithFewestRunning) {
    Tasks tasks;
    BlockingPool pool(2, 16);
    // One after the other, so that the two threads start them in this order.
    ASSERT_TRUE(pool.submit(tasks.held("a running"), "a"));
    ASSERT_EQ(tasks.wait_started(1).size(), 1u);
    ASSERT_TRUE(pool.submit(tasks.held("b running"), "b"));
    ASSERT_EQ(tasks.wait_started(2).size(), 2u);
    for (const char* name : {"a 1", "a 2", "b 1", "c 1", "c 2"}) {
        const std::string client(1, name[0]);
        ASSERT_TRUE(pool.submit(tasks.held(name), client));
        tasks.open(name);
    }
    // The one free thread takes them in turn: first the clients with nothing
    // running, oldest first, then a's, whose other task still holds a thread.
    tasks.open("b running");
    EXPECT_EQ(tasks.wait_started(7),
              (std::vector<std::string>{"a running", "b running", "b 1", "c 1", "c 2", "a 1", "a 2"}));
    tasks.open("a running");
}

// A client runs on its share of the threads at most, whatever is free; the
// threads kept for the server's own work are never taken by clients.
TEST(BlockingPool, AClientRunsOnItsShareOfTheThreadsAndClientsLeaveTheKeptOnesToOwnWork) {
    Tasks tasks;
    BlockingPool pool(4, 16, 0, 2, 1);
    // One after the other, so that they start in this order.
    ASSERT_TRUE(pool.submit(tasks.held("a 1"), "a"));
    ASSERT_EQ(tasks.wait_started(1).size(), 1u);
    ASSERT_TRUE(pool.submit(tasks.held("a 2"), "a"));
    ASSERT_EQ(tasks.wait_started(2).size(), 2u);
    ASSERT_TRUE(pool.submit(tasks.held("a 3"), "a"));
    ASSERT_TRUE(pool.submit(tasks.held("b 1"), "b"));
    ASSERT_TRUE(pool.submit(tasks.held("c 1"), "c"));
    ASSERT_EQ(tasks.wait_started(3).size(), 3u);
    ASSERT_TRUE(pool.submit_own(tasks.held("own")));
    // Two of a's, b's, then the kept thread for the server's own task; a's
    // third and c's wait though that thread is the only one left.
    EXPECT_EQ(tasks.wait_started(4), (std::vector<std::string>{"a 1", "a 2", "b 1", "own"}));
    tasks.open("own");
    tasks.open("b 1");
    // b's thread comes free: c has nothing running, so it comes before a.
    EXPECT_EQ(tasks.wait_started(5).back(), "c 1");
    tasks.open("a 1");
    EXPECT_EQ(tasks.wait_started(6).back(), "a 3");
    tasks.release();
}

TEST(BlockingPool, AWithdrawnTaskIsHandedBackUnrunAndItsPlaceIsFree) {
    Tasks tasks;
    std::atomic<bool> ran{false};
    BlockingPool pool(1, 1);
    const auto running = pool.submit(tasks.held("running"));
    ASSERT_NE(running, 0u);
    ASSERT_EQ(tasks.wait_started(1).size(), 1u);
    const auto waiting = pool.submit([&ran] { ran = true; });
    ASSERT_NE(waiting, 0u);
    EXPECT_EQ(pool.submit(tasks.quick("no room")), 0u);
    EXPECT_FALSE(pool.withdraw(running)) << "a running task can't be withdrawn";
    auto back = pool.withdraw(waiting);
    ASSERT_TRUE(back);
    EXPECT_FALSE(pool.withdraw(waiting)) << "withdrawn twice";
    EXPECT_NE(pool.submit(tasks.quick("after")), 0u) << "its place was not freed";
    tasks.release();
    EXPECT_EQ(tasks.wait_started(2).back(), "after");
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace kvm
