#include "comm/parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace kvm {

void run_parallel(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& task) {
    std::vector<LogBuffer> logs(count);
    std::vector<std::exception_ptr> failures(count);
    std::atomic<std::size_t> next{0};
    // Each thread takes the next task not yet started until none is left.
    auto work = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                LogCapture capture(logs[i]);
                task(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };

    const std::size_t threads = std::min(count, std::max<std::size_t>(limit, 1));
    std::vector<std::thread> helpers;
    try {
        helpers.reserve(threads > 0 ? threads - 1 : 0);
        for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    } catch (const std::exception&) {
        // No thread to spare (std::system_error, or no memory for the list):
        // the threads already started and this one do all the tasks.
    }
    work();
    for (auto& helper : helpers) helper.join();

    for (auto& log : logs) log.write();
    for (auto& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

}  // namespace kvm
