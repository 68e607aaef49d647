#include "base/stoppable_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <future>
#include <pthread.h>
#include <string>
#include <vector>

namespace kvm {
namespace {

using namespace std::chrono_literals;

// A wait for something that happens at once unless the thread under test is
// broken; long, so that a loaded machine never fails it.
constexpr auto broken_after = 60s;

std::string own_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// A thread's name is what ps -L shows; the system keeps 15 bytes of it.
TEST(StoppableThread, IsNamedBeforeItsCreatorGoesOn) {
    struct Row {
        const char* name;
        const char* shown;
    };
    const std::vector<Row> rows = {
        {"pending-watch", "pending-watch"},
        {"a-name-longer-than-fifteen-bytes", "a-name-longer-t"},
    };
    for (const auto& r : rows) {
        std::promise<void> named;
        std::promise<std::string> seen;
        StoppableThread thread(r.name, [&, go = named.get_future()]() mutable {
            go.wait();
            seen.set_value(own_name());
        });
        named.set_value();
        EXPECT_EQ(seen.get_future().get(), r.shown);
    }
}

// Stopping wakes a body that sleeps between its rounds at once, however
// long its sleep, and waits until the body has ended.
TEST(StoppableThread, StopCutsASleepShortAndWaitsForTheBody) {
    std::promise<bool> slept_whole;
    std::atomic<bool> ended{false};
    StoppableThread thread("sleeper", [&](std::stop_token stop) {
        slept_whole.set_value(sleep_unless_stopped(stop, 1h));
        ended = true;
    });
    auto stopped = std::async(std::launch::async, [&] { thread.stop(); });
    ASSERT_EQ(stopped.wait_for(broken_after), std::future_status::ready) << "the sleeper did not wake when stopped";
    EXPECT_TRUE(ended) << "stop() returned before the body ended";
    EXPECT_FALSE(slept_whole.get_future().get());
    thread.stop();  // again: nothing left to do
}

TEST(StoppableThread, JoinWaitsForABodyThatEndsOnItsOwnWithoutAskingItToStop) {
    std::promise<bool> asked;
    StoppableThread thread("one-round", [&](std::stop_token stop) {
        sleep_unless_stopped(stop, 1ms);
        asked.set_value(stop.stop_requested());
    });
    thread.join();
    EXPECT_FALSE(asked.get_future().get());
}

TEST(SleepUnlessStopped, SleepsItsPeriodOutUnlessAStopWasAsked) {
    std::stop_source source;
    EXPECT_TRUE(sleep_unless_stopped(source.get_token(), 1ms));
    source.request_stop();
    EXPECT_FALSE(sleep_unless_stopped(source.get_token(), 1h)) << "an asked stop is not slept through";
}

}  // namespace
}  // namespace kvm
