/*
 * Pins down what callers may rely on from run_parallel, LogCapture and LogBuffer: the order of log
 * text, how many tasks run at a time, and what a throwing task does to the rest. Log text is
 * checked through captured(), which redirects both output descriptors around the code under test,
 * so the expected strings are the exact bytes of each stream. Sleeps inside the tasks push them to
 * overlap or to end out of order.
 */
#include "comm/parallel_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/log.h"
#include "test_support.h"

namespace kvm {
namespace {

using namespace std::chrono_literals;

struct Logs {
    std::string out;
    std::string err;
};

/// Runs `body` with standard output and standard error captured.
template <typename Body>
Logs captured(Body body) {
    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    body();
    // Both texts are read while the redirections are still in place; the streams are then put back
    // in the reverse order of their capture.
    Logs logs{out.text(), err.text()};
    err.restore();
    out.restore();
    return logs;
}

TEST(RunParallel, LogLinesComeOutInTaskOrderWhateverOrderTasksEnd) {
    // Later tasks end first; each writes to both streams around its wait.
    constexpr std::size_t count = 6;
    const auto logs = captured([] {
        run_parallel(count, count, [](std::size_t i) {
            log_out("start " + std::to_string(i));
            // Task 0 waits 6 * 15 = 90 ms and task 5 only 15 ms, so output written as it happens
            // would show task 5 ending first.
            std::this_thread::sleep_for((count - i) * 15ms);
            log_err("error " + std::to_string(i));
            log_out("end " + std::to_string(i));
        });
    });
    std::string out, err;
    for (std::size_t i = 0; i < count; ++i) {
        out += "start " + std::to_string(i) + "\nend " + std::to_string(i) + "\n";
        err += "error " + std::to_string(i) + "\n";
    }
    EXPECT_EQ(logs.out, out);
    EXPECT_EQ(logs.err, err);
}

TEST(RunParallel, EveryTaskRunsOnceAndNoMoreThanTheLimitAtATime) {
    struct Case {
        std::size_t count;
        std::size_t limit;
        std::size_t most_at_once;  // what the limit and the count allow
    };
    // The third number is the smaller of count and limit, with a limit of 0 counting as 1: those
    // four tasks still run, one by one.
    for (const Case c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{7, 3, 3}, Case{3, 8, 3}, Case{4, 0, 1}, Case{5, 1, 1}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + ", limit " + std::to_string(c.limit));
        std::vector<std::atomic<int>> runs(c.count);
        std::atomic<std::size_t> running{0};
        std::atomic<std::size_t> most{0};
        std::mutex mutex;
        std::set<std::thread::id> threads;
        run_parallel(c.count, c.limit, [&](std::size_t i) {
            const auto now = ++running;
            // Raises the maximum to now without a lock. A failed exchange reloads seen: with now 3
            // and seen 2, another thread storing 3 first ends the loop, since 3 > 3 is false.
            for (auto seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // Where the limit lets tasks overlap, each waits (a while at most)
            // until two run at once; then every task holds its place a little.
            if (c.most_at_once > 1) {
                // Waits on most, which never falls, and not on running, so a task that starts
                // after the first overlap passes at once.
                for (const auto until = std::chrono::steady_clock::now() + 5s;
                     most < 2 && std::chrono::steady_clock::now() < until;) {
                    std::this_thread::sleep_for(1ms);
                }
            }
            std::this_thread::sleep_for(10ms);
            ++runs[i];
            --running;
        });
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(runs[i], 1) << "task " << i;
        EXPECT_LE(most, c.most_at_once);
        // Threads must be reused: seven tasks under a limit of 3 may show three thread ids at
        // most.
        EXPECT_LE(threads.size(), c.most_at_once);
        if (c.most_at_once > 1) {
            EXPECT_GT(most, 1u);
        }
    }
}

TEST(RunParallel, AThrowingTaskLetsTheOthersFinishAndIsRethrownAfterTheLog) {
    std::atomic<int> finished{0};
    const auto logs = captured([&] {
        try {
            run_parallel(5, 2, [&](std::size_t i) {
                log_out("task " + std::to_string(i));
                // Tasks 1 and 3 throw, which leaves 0, 2 and 4 to be counted. Task 1's exception
                // is the one expected, and task 4 must still run.
                if (i == 3) throw std::runtime_error("third");
                if (i == 1) throw std::runtime_error("first");
                ++finished;
            });
            ADD_FAILURE() << "nothing rethrown";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "first");
        }
    });
    EXPECT_EQ(finished, 3);
    EXPECT_EQ(logs.out, "task 0\ntask 1\ntask 2\ntask 3\ntask 4\n");
}

TEST(RunParallel, NestedRunsKeepTheOrderOfTheEnclosingTask) {
    const auto logs = captured([] {
        run_parallel(2, 2, [](std::size_t outer) {
            log_out("outer " + std::to_string(outer));
            run_parallel(3, 3, [outer](std::size_t inner) {
                // Inner tasks wait 30, 20 and 10 ms, so they end in reverse; their lines must
                // still be sorted inside the enclosing task's block.
                std::this_thread::sleep_for((3 - inner) * 10ms);
                log_out("  inner " + std::to_string(outer) + "." + std::to_string(inner));
            });
            log_out("outer " + std::to_string(outer) + " done");
        });
    });
    EXPECT_EQ(logs.out,
              "outer 0\n  inner 0.0\n  inner 0.1\n  inner 0.2\nouter 0 done\n"
              "outer 1\n  inner 1.0\n  inner 1.1\n  inner 1.2\nouter 1 done\n");
}

TEST(LogCapture, HoldsTheThreadsLinesUntilTheBufferIsWritten) {
    LogBuffer buffer;
    std::string before_write;
    const auto logs = captured([&] {
        {
            LogCapture capture(buffer);
            log_out("one");
            log_err("two");
            // Another thread's lines are not this capture's.
            std::thread([] { log_out("elsewhere"); }).join();
            log_out("three");
        }
        log_out("after");
        buffer.write();
        buffer.write();  // written lines are forgotten
    });
    // The other thread's line and the one logged after the capture's scope go straight out; the
    // captured lines follow only at write().
    EXPECT_EQ(logs.out, "elsewhere\nafter\none\nthree\n");
    EXPECT_EQ(logs.err, "two\n");
}

}  // namespace
}  // namespace kvm
