#pragma once
// Threads named for their job, so that `ps -L`, top and
// /proc/PID/task/*/comm tell a worker's event loop from a handler thread.
#include <string_view>
#include <thread>

namespace kvm {

/// Names `thread` `name`; the system keeps its first 15 bytes.
void name_thread(std::thread& thread, std::string_view name);

}  // namespace kvm
