#pragma once
// Starting one host program by the service's rules, signalling and reaping it:
// the steps that run_process and SubprocessSet share, and nothing else uses
// (spawn.cpp also keeps the list of children not reaped yet).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"
#include "comm/subprocess.h"

namespace kvm {

/// A child just started, with the read ends of its two output pipes.
struct StartedChild {
    pid_t pid = -1;
    UniqueFd out;  ///< its standard output
    UniqueFd err;  ///< its standard error
};

/// Starts `program` with `args` the way run_process describes (PATH lookup,
/// one argument per text, the null device as standard input, descriptors 0-2
/// only, default signals and no blocked one unless `options` blocks
/// SIGTERM, a process group of its own, LC_ALL=C.UTF-8 and no
/// LANGUAGE) and lists it for signal_running_processes until reap_child has
/// reaped it. Failure "{program} could not be run" when it could not be
/// started, also for a NUL inside a text; not_started_when_stopping's after
/// refuse_new_processes.
Result<StartedChild> start_child(const std::string& program, const std::vector<std::string>& args,
                                 SpawnOptions options = {});

/// Sends `sig` to the process group of the child `pid` of start_child, or to
/// the child itself while its group does not exist yet (an emulated fork may
/// return before the child has made it).
void signal_child(pid_t pid, int sig);

/// Whether the child `pid` of start_child has ended; if so it is reaped and
/// no longer listed, and `status` is its waitpid status (nothing when that
/// could not be had). With `wait`, waits for it to end and is always true;
/// without, false while it still runs.
bool reap_child(pid_t pid, bool wait, std::optional<int>& status);

/// What one read of a child's output pipe came to.
enum class ReadStep {
    more,   ///< bytes (or nothing yet) were read: read again when ready
    end,    ///< end of file: the child has closed its end
    failed  ///< the pipe could not be read
};

/// Reads what the pipe `fd` holds ready and appends it to `sink` while
/// `sink` holds less than `output_limit` bytes; bytes past that are read and
/// dropped, and `overflowed` is set.
ReadStep read_some(int fd, std::string& sink, bool& overflowed);

/// The reason a run fails with when it could not be made.
std::string could_not_run(const std::string& program);

/// The reason a run fails with when the program wrote more than
/// `output_limit` bytes to its standard output (`out`) or standard error.
std::string output_past_limit(const std::string& program, bool out);

}  // namespace kvm
