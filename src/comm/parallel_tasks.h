#pragma once
// Independent pieces of one request's host inspection, run side by side so
// that the request waits for the slowest of them rather than for their sum.
#include <cstddef>
#include <functional>

namespace kvm {

/// Runs task(0) ... task(count - 1), each once, at most `limit` at a time
/// (at least one): on the calling thread and on up to limit - 1 short-lived
/// threads of its own, which end before it returns. Nothing is shared between
/// calls, so it works on any thread, a request's or a pool's.
///
/// The log lines each task writes (log_out, log_err) are held back and
/// written after the last task has ended, task by task in index order, so the
/// log reads exactly as if the tasks had run one after another.
///
/// When a thread cannot be started, the tasks share the threads there are.
/// When tasks throw, the remaining tasks still run, and the exception of the
/// lowest-numbered one is rethrown after the log lines have been written.
void run_parallel(std::size_t count, std::size_t limit, const std::function<void(std::size_t)>& task);

}  // namespace kvm
