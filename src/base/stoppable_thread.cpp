/*
 * Names, stops and joins a std::jthread, and offers thread bodies a sleep that a stop request cuts
 * short.
 */
#include "base/stoppable_thread.h"

#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <string>

namespace kvm {

void StoppableThread::rename(std::string_view name) {
    if (!thread_.joinable()) return;
    // A longer name is refused whole (ERANGE), so it is cut first.
    const std::string cut(name.substr(0, 15));
    pthread_setname_np(thread_.native_handle(), cut.c_str());
}

void StoppableThread::stop() {
    thread_.request_stop();
    join();
}

void StoppableThread::join() {
    if (thread_.joinable()) thread_.join();
}

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::nanoseconds period) {
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    // The predicate is never true, so a spurious wake-up goes back to waiting; only the period's
    // end or a stop request returns.
    woken.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace kvm
