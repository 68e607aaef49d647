#pragma once
// Starting a host program with an argument vector and collecting what it did.
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"

namespace kvm {

/// How a child starts, beyond what every host program gets.
struct SpawnOptions {
    /// Starts it with SIGTERM blocked: for a program that, by what it asks
    /// for, is sent SIGTERM before it can report on it (`systemctl stop` of
    /// the unit the service itself runs in). The signal stays pending and is
    /// dropped when the program exits; SIGKILL still ends it.
    bool sigterm_blocked = false;
    /// How long it may run: a child still running then is killed (SIGKILL
    /// to its process group, which SIGTERM blocked does not stop) and the
    /// run fails with ran_too_long's reason. Zero: no limit.
    std::chrono::milliseconds time_limit{0};
};

/// The most a run keeps of each of a child's two output streams, in bytes:
/// far more than any host program this service reads prints. What a child
/// writes past it is read and dropped, and the run fails.
inline constexpr std::size_t output_limit = 1024 * 1024;

/// How a finished child ended and what it wrote.
struct ProcessOutcome {
    int status = 0;   ///< as waitpid reports it
    std::string out;  ///< everything written to standard output
    std::string err;  ///< everything written to standard error
    /// Ended normally with exit code 0.
    bool succeeded() const;
};

/// Runs `program` (looked up through PATH the way execvp does, or a path)
/// with `args` as its argument vector, each text exactly one argument; no
/// shell. The child gets the null device as standard input, default signal
/// dispositions and no blocked signal (unless `options` blocks SIGTERM), the
/// caller's environment (but with LC_ALL=C.UTF-8 and without LANGUAGE, so that
/// it prints untranslated) and working directory and none of its other open
/// files (descriptors 0, 1 and 2 only); it leads a process group of its own.
/// Both output pipes are read at the same time, each kept up to
/// `output_limit` bytes, until end of file or until the child has ended; a
/// child that has ended is waited for at once, and its pipes get a short
/// grace (half a second) for what it wrote last: whatever of its process
/// group still holds them then, or lingers without them, is killed.
///
/// Failure "{program} could not be run" when the child could not be started
/// (also for a NUL inside a text) or its output or status could not be read;
/// the Failure of not_started_when_stopping after refuse_new_processes; that
/// of ran_too_long when it outran `options.time_limit`; the Failure of
/// output_past_limit when it wrote more than `output_limit` bytes to either
/// stream. Logs nothing.
/// Blocks the calling thread for the whole run; SubprocessSet runs several
/// side by side.
Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options = {});

/// Sends `sig` to the process group of every child of run_process or of a
/// SubprocessSet that has not been waited for yet (what it started in turn gets it too); the number
/// of children signalled. Safe from any thread.
std::size_t signal_running_processes(int sig);

/// The one way the service ends its host programs: SIGTERM to every child
/// that signal_running_processes reaches, then SIGKILL to those not yet
/// waited for `kill_after` later (sooner once none is left). Blocks the
/// calling thread meanwhile; returns at once when there is none.
void end_running_processes(std::chrono::milliseconds kill_after);

/// From now on run_process and SubprocessSet start nothing, for the rest of the process's
/// life; a child that was being started meanwhile gets SIGTERM as soon as it
/// has been. For a stopping service, whose host programs must not outlive it.
void refuse_new_processes();

/// Whether refuse_new_processes has been called.
bool new_processes_refused();

/// Whether refuse_new_processes has been called, or is within `wait`. For a
/// child found ended by SIGTERM: the service manager's stop signals every
/// process of the service in an order of its own, so the child may end a
/// moment before the service learns that it is stopping.
bool new_processes_refused_within(std::chrono::milliseconds wait);

/// The reason a run fails with when it was not started because the service
/// is stopping: "{program} was not started: the service is stopping".
std::string not_started_when_stopping(const std::string& program);

/// The reason a run fails with when it outran its time limit: "{program} did
/// not finish within N s and was ended" (N the limit in whole seconds,
/// rounded up).
std::string ran_too_long(const std::string& program, std::chrono::milliseconds limit);

/// "exit status: N" for a normal end, "signal: N (SIGNAME)" for a child
/// ended by a signal, with " (core dumped)" when it left a core dump.
std::string status_text(int status);

}  // namespace kvm
