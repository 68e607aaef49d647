/*
 * Connects the two shared runs to a way of starting tasks: both public constructors delegate to
 * the private one, which hands the same `start` to each run.
 */
#include "main/shared_work.h"

#include "main/devdesc_archive.h"

namespace kvm {

SharedWork::SharedWork(BlockingPool& threads)
    : SharedWork([&threads](std::function<void()> task) { return threads.submit_own(std::move(task)); }) {}

SharedWork::SharedWork(const SharedRun<DeviceReading>::Start& start)
    : page_data([] { return read_device(); }, start, {max_parallel_readings, reading_overdue}),
      // Generations share one output folder: never two at once.
      devdesc(&generate_devdesc_archive, start, {1, std::chrono::milliseconds::max()}) {}

SharedWork::SharedWork()
    : SharedWork([](std::function<void()> task) {
          // The task has finished by the time `start` returns true.
          task();
          return true;
      }) {}

void SharedWork::stop() const {
    page_data.stop();
    devdesc.stop();
}

}  // namespace kvm
