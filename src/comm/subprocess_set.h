#pragma once
// Host programs run side by side from one thread.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "comm/subprocess.h"

namespace kvm {

/// Children started from one thread and collected by one poll loop, so that
/// work which waits for several host programs waits for the slowest of them
/// rather than for their sum, with no thread of its own.
///
/// Each child is started the way run_process starts one (and reached by
/// signal_running_processes and refuse_new_processes the same way); its two
/// output pipes are read together with every other child's until end of
/// file, then it is waited for. Its completion handler then gets what
/// run_process would have returned, on the thread that runs the set and
/// never while another handler runs. A handler may add further children:
/// they start ahead of those still waiting for a place (an ended child keeps
/// its place until its handler has returned), so under a limit a chain of
/// runs (a device, then its connection) goes on before new chains begin.
///
/// Not safe to share between threads; sets on different threads are
/// independent.
class SubprocessSet {
public:
    using Completion = std::function<void(Result<ProcessOutcome>)>;

    static constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

    /// At most `limit` children of the set run at the same time (at least
    /// one); the others wait for a place, in the order they were added.
    explicit SubprocessSet(std::size_t limit = no_limit);

    /// Children still running (a handler threw out of run) are killed with
    /// their process groups and waited for; those still waiting never start.
    ~SubprocessSet();

    SubprocessSet(const SubprocessSet&) = delete;
    SubprocessSet& operator=(const SubprocessSet&) = delete;

    /// Adds `program` with `args` (as run_process takes them); it starts at
    /// once when the limit leaves a place. `on_done` runs during run(), also
    /// for a child that could not be started.
    void add(std::string program, std::vector<std::string> args, Completion on_done);

    /// Runs the set until every child added, before or during the run, has
    /// ended and its completion handler has returned. A handler's exception
    /// leaves run() at once (see the destructor).
    void run();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kvm
