#pragma once
// Log lines of the service: plain text, no time stamp, one line per call.
// When standard output or error is the journal's stream (systemd names it in
// JOURNAL_STREAM), each line on it starts with its syslog priority ("<3>"),
// which the journal strips and files the line under.
#include <sys/types.h>
#include <string>
#include <string_view>

namespace kvm {

/// The syslog priority prefix of a log line: "<3>" (error) for every line
/// on standard error and for lines that begin "[Error]" or "Failed "
/// (the generator's failure lines on standard output), "<7>" (debug) for
/// lines that begin "[Debug]", "<6>" (info) for the rest.
std::string_view journal_priority(bool error_stream, std::string_view line);

/// Whether `journal_stream`, the value of JOURNAL_STREAM ("DEVICE:INODE",
/// both decimal), names the file with device `dev` and inode `ino`.
bool names_stream(std::string_view journal_stream, dev_t dev, ino_t ino);

/// Writes `line` and a line feed to standard output in one write, so that
/// lines from concurrent requests never interleave within a line; with the
/// priority prefix in front (and after each line feed inside `line`) when
/// standard output is the journal's stream (checked once, at the first
/// line).
void log_out(std::string_view line);

/// The same on standard error.
void log_err(std::string_view line);

}  // namespace kvm
