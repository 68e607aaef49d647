#pragma once
// Log lines of the service: plain text, no time stamp, one line per call.
// When standard output or error is the journal's stream (systemd names it in
// JOURNAL_STREAM), each line on it starts with its syslog priority ("<3>"),
// which the journal strips and files the line under.
#include <sys/types.h>
#include <string>
#include <string_view>
#include <vector>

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
/// standard output is the journal's stream (checked once, at the first line). On a thread where a LogCapture is
/// alive, the line goes into its buffer instead.
void log_out(std::string_view line);

/// The same on standard error.
void log_err(std::string_view line);

/// Log lines held back, in the order they were logged, each with its stream.
class LogBuffer {
public:
    /// Logs the held lines again, in order, each on its own stream (so into
    /// the capture of the calling thread, if there is one), and forgets them.
    void write();

private:
    friend void log_out(std::string_view);
    friend void log_err(std::string_view);
    struct Line {
        bool error;  ///< standard error, else standard output
        std::string text;
    };
    std::vector<Line> lines_;
};

/// While alive, sends the log lines of the thread that made it into
/// `buffer`; the capture it replaced (if any) takes over again when it ends.
/// Lets work that runs beside other work keep its lines together, to be
/// written when its turn comes.
class LogCapture {
public:
    explicit LogCapture(LogBuffer& buffer);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

private:
    LogBuffer* replaced_;
};

}  // namespace kvm
