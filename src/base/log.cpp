#include "base/log.h"

#include "base/ascii_text.h"
#include "base/write_all.h"

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kvm {
namespace {

/// Which of the two streams is the journal's, learned at the first line.
struct JournalStreams {
    bool out = false;
    bool err = false;
};

bool is_journal_stream(int fd, const char* journal_stream) {
    struct stat st {};
    return journal_stream && ::fstat(fd, &st) == 0 && names_stream(journal_stream, st.st_dev, st.st_ino);
}

const JournalStreams& journal_streams() {
    static const JournalStreams streams = [] {
        const char* value = std::getenv("JOURNAL_STREAM");
        return JournalStreams{is_journal_stream(STDOUT_FILENO, value), is_journal_stream(STDERR_FILENO, value)};
    }();
    return streams;
}

void write_line(int fd, std::string_view line) {
    const bool error_stream = fd == STDERR_FILENO;
    const auto& journal = journal_streams();
    const std::string_view prefix =
        (error_stream ? journal.err : journal.out) ? journal_priority(error_stream, line) : std::string_view();
    std::string buf;
    buf.reserve(prefix.size() + line.size() + 1);
    buf.append(prefix);
    if (prefix.empty()) {
        buf.append(line);
    } else {
        // A program's message may end in a line feed of its own: the line
        // after it is a line of the journal too, and gets the same priority.
        for (char c : line) {
            buf.push_back(c);
            if (c == '\n') buf.append(prefix);
        }
    }
    buf.push_back('\n');
    write_all(fd, buf);  // a failing log stream has nowhere left to be reported
}

}  // namespace

std::string_view journal_priority(bool error_stream, std::string_view line) {
    if (error_stream || line.starts_with("[Error]") || line.starts_with("Failed ")) return "<3>";
    if (line.starts_with("[Debug]")) return "<7>";
    return "<6>";
}

bool names_stream(std::string_view journal_stream, dev_t dev, ino_t ino) {
    const auto colon = journal_stream.find(':');
    if (colon == std::string_view::npos) return false;
    dev_t d{};
    ino_t i{};
    return parse_decimal(journal_stream.substr(0, colon), d) && parse_decimal(journal_stream.substr(colon + 1), i) &&
           d == dev && i == ino;
}

void log_out(std::string_view line) { write_line(STDOUT_FILENO, line); }

void log_err(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace kvm
