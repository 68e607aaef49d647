#pragma once
// The program's long-lived threads: each named for its job, and stopped and
// joined by whoever owns it.
#include <chrono>
#include <utility>
#include <stop_token>
#include <string_view>
#include <thread>

namespace kvm {

/// A long-lived thread of the program, named for its job so that `ps -L`,
/// top and /proc/PID/task/*/comm tell a worker's event loop from a handler
/// thread (the system keeps a name's first 15 bytes). Its body is given a
/// std::stop_token: a body that sleeps between rounds sleeps with
/// sleep_unless_stopped; one that waits on a condition of its own waits on a
/// std::condition_variable_any with the token; one that runs an event loop
/// stops the loop from a std::stop_callback. Destroyed, it asks its body to
/// stop and waits until it has.
class StoppableThread {
public:
    /// No thread.
    StoppableThread() = default;
    /// Starts `body` (called with the thread's std::stop_token when it takes
    /// one) on a thread named `name`; the name is set when this returns.
    template <class Body>
    StoppableThread(std::string_view name, Body&& body) : thread_(std::forward<Body>(body)) {
        rename(name);
    }

    /// Names the thread anew.
    void rename(std::string_view name);

    /// Asks the body to stop, and waits until it has ended. Safe to call
    /// more than once; never from the thread itself.
    void stop();

    /// Waits until the body has ended, asking nothing of it.
    void join();

private:
    std::jthread thread_;
};

/// Sleeps for `period`, unless a stop is asked on `stop` first; false when
/// it was (at once when it already had been).
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period);

}  // namespace kvm
