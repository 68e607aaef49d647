#pragma once
// Host programs run side by side from one thread.
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "comm/subprocess.h"

namespace kvm {

/// Children started from one thread and collected by one poll loop, so that
/// work which waits for several host programs waits for the slowest of them
/// rather than for their sum, with no thread of its own. The caller adds the
/// programs, then takes each finished one in turn from next_finished() and
/// may add more meanwhile:
///
///     SubprocessSet set;
///     const auto listing = set.add("dpkg", {"-l"});
///     while (auto done = set.next_finished()) { ... done->child, done->outcome ... }
///
/// Each child is started, read, bounded and waited for the way run_process
/// does it (run_process is a set of one), and reached by
/// signal_running_processes and refuse_new_processes the same way; its two
/// output pipes are read together with every other child's, and
/// next_finished() gives what run_process would have returned. A child
/// added right after next_finished() gave one, before the next call, starts
/// ahead of those still waiting for a place: the
/// finished child keeps its place until then, so under a limit a chain of
/// runs (a device, then its connection) goes on before new chains begin.
///
/// Not safe to share between threads; sets on different threads are
/// independent.
class SubprocessSet {
public:
    /// A child of the set: 0 for the first added, then 1, 2, ...
    using Child = std::size_t;

    /// A child that has ended (or could not be started).
    struct Finished {
        Child child;
        Result<ProcessOutcome> outcome;
    };

    static constexpr std::size_t no_limit = std::numeric_limits<std::size_t>::max();

    /// At most `limit` children of the set run at the same time (at least
    /// one); the others wait for a place, in the order they were added.
    explicit SubprocessSet(std::size_t limit = no_limit);

    /// Children still running (the caller left before taking them all) are
    /// killed with their process groups and waited for; those still waiting
    /// never start.
    ~SubprocessSet();

    SubprocessSet(const SubprocessSet&) = delete;
    SubprocessSet& operator=(const SubprocessSet&) = delete;

    /// Adds `program` with `args` (as run_process takes them); it starts at
    /// once when the limit leaves a place. One that cannot be started is
    /// given by next_finished() like any other, with its Failure.
    Child add(std::string program, std::vector<std::string> args, SpawnOptions options = {});

    /// Waits until a child has ended and gives it, the children in the order
    /// they end; nothing once every child added has been given.
    std::optional<Finished> next_finished();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kvm
