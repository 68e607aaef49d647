#pragma once
// Log lines of the service: plain text, no time stamp, one line per call.
#include <string_view>

namespace kvm {

/// Writes `line` and a line feed to standard output in one write, so that
/// lines from concurrent requests never interleave within a line.
void log_out(std::string_view line);

/// The same on standard error.
void log_err(std::string_view line);

}  // namespace kvm
