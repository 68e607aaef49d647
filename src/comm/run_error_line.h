#pragma once
// The log line of a host program that did not end with exit code 0, shared by
// run_command and run_for_effect (which live apart, so that a program may link
// its own run_command in place of the library's).
#include "base/log.h"
#include "base/log_value.h"
#include "comm/subprocess.h"
#include "base/utf8.h"

#include <string>

namespace kvm {

/// Writes "[Error] {program}: run error[{status}]: {stderr}" to standard error.
inline void log_run_error(const std::string& program, const ProcessOutcome& outcome) {
    log_err("[Error] " + program + ": run error[" + status_text(outcome.status) + "]: " +
            log_message(utf8_lossy(outcome.err)));
}

}  // namespace kvm
