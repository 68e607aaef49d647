#pragma once
// The work that requests share rather than each doing it again: the reading
// of the host behind the page, and the generation behind the download.
#include "main/device_reading.h"
#include "http/blocking_pool.h"
#include "http/http_types.h"
#include "base/shared_run.h"

#include <chrono>
#include <memory>
#include <string>

namespace kvm {

/// The shared runs of one server, given to the handlers of every worker.
/// Ask `page_data` for "the device's state read after I arrived" (the page
/// and /api/device): one reading
/// serves every request waiting for it. `devdesc` generates and packs the
/// device descriptions, one run at a time, and its answer serves every
/// download that waits for it.
struct SharedWork {
    /// A reading held up by a host program for this long no longer keeps the
    /// next one from starting beside it.
    static constexpr std::chrono::milliseconds reading_overdue{2000};
    static constexpr unsigned max_parallel_readings = 2;

    /// Runs start on `threads`, as the program's own work (on the thread it
    /// keeps for that, outside every client's share). `threads` must outlive
    /// this.
    explicit SharedWork(BlockingPool& threads);
    /// Runs the work on the thread that asks, at once: for an application
    /// used without a server.
    SharedWork();

    SharedRun<DeviceReading> page_data;
    SharedRun<Answer> devdesc;

    /// No run starts any more; callers still waiting are dropped.
    void stop() const;

private:
    explicit SharedWork(const SharedRun<DeviceReading>::Start& start);
};

}  // namespace kvm
