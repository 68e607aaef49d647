#pragma once
// Running a host program for its output or for what it does: an argument
// vector, never a shell, and every failure one log line and a Failure.
#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "comm/subprocess.h"

namespace kvm {

/// Runs `program` (a name looked up through PATH the way execvp does, or a
/// path) with `args` as its argument vector, each text exactly one argument,
/// and waits for it to end. The child gets the null device as standard input
/// and inherits the environment (but with LC_ALL=C.UTF-8 and without LANGUAGE) and
/// working directory, but none of the caller's other open files.
///
/// Returns the child's standard output, unchanged, when the child ended with
/// exit code 0 and the output is valid UTF-8. Otherwise a Failure after
/// writing exactly one line to standard error; the Failure's reason is that
/// line without its "[Error] ", the program's standard error reduced to its
/// first non-blank line (as run_for_effect reduces it). The lines:
/// - "[Error] output {program} failed." when the child could not be started
///   (also for a NUL inside a text) or its output or status could not be read;
/// - "[Error] {program}: run error[{status}]: {stderr}" when it ended with a
///   non-zero code ("exit status: N") or by a signal ("signal: N (SIGNAME)",
///   plus " (core dumped)"); {stderr} is its standard error, ill-formed UTF-8
///   replaced by U+FFFD, not trimmed;
/// - "[Error] {program}: read msg failed." when the output is not UTF-8;
/// - "[Error] {program} wrote more than 1 MiB to its standard output; the
///   rest was dropped." (or standard error) when it wrote more than
///   `output_limit` bytes to either stream, whatever its exit status.
///
/// A run the service's own stop prevented or ended is no failure of the
/// host, and is written to standard output instead, its Failure's reason
/// saying so: "{program} was not started: the service is stopping" after
/// refuse_new_processes; "{program}: run ended by the service's
/// stop[signal: 15 (SIGTERM)]" (reason "{program} was ended: the service is
/// stopping") when it ended by SIGTERM while the service stops.
///
/// Blocks the calling thread for the whole run; safe to call from several
/// threads at once.
Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args);

/// What run_command makes of a run of `program` already made (by a
/// SubprocessSet): the same result, and the same "[Error] ..." line written
/// now, so that work whose programs ran side by side can log in its own order.
Result<std::string> command_output(const std::string& program, Result<ProcessOutcome> run);

/// Whether command_output gives an output for `run`: it ended with exit code
/// 0 and printed valid UTF-8. Writes nothing.
bool gives_output(const Result<ProcessOutcome>& run);

/// For a program run for what it does rather than what it prints (nmcli
/// changing a connection, systemctl restarting a unit): runs it like
/// run_command and writes the same "[Error] ..." line when it could not be
/// started or did not end with exit code 0; output that is not UTF-8 is no
/// failure here. Returns its standard output when it ended with exit code 0.
///
/// Otherwise a Failure whose reason is one short line for the person who
/// asked for the change: the program's own message (the first non-blank line
/// of its standard error, or of its standard output when standard error has
/// none), else "{program}: {status}" or "{program} could not be run". The line
/// is valid UTF-8 without control characters and at most `reason_limit` bytes.
///
/// `options` as for run_process.
Result<std::string> run_for_effect(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options = {});

/// Longest reason that run_for_effect gives, in bytes.
inline constexpr std::size_t reason_limit = 200;

}  // namespace kvm
