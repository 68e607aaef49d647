#include "comm/log.h"

#include "comm/write_all.h"

#include <string>
#include <unistd.h>

namespace kvm {
namespace {

/// Where this thread's log lines go instead of the streams, if anywhere.
thread_local LogBuffer* capture_target = nullptr;

void write_line(int fd, std::string_view line) {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    write_all(fd, buf);  // a failing log stream has nowhere left to be reported
}

}  // namespace

void log_out(std::string_view line) {
    if (capture_target) capture_target->lines_.push_back({false, std::string(line)});
    else write_line(STDOUT_FILENO, line);
}

void log_err(std::string_view line) {
    if (capture_target) capture_target->lines_.push_back({true, std::string(line)});
    else write_line(STDERR_FILENO, line);
}

void LogBuffer::write() {
    auto lines = std::move(lines_);
    lines_.clear();
    for (const auto& line : lines) {
        if (line.error) log_err(line.text);
        else log_out(line.text);
    }
}

LogCapture::LogCapture(LogBuffer& buffer) : replaced_(capture_target) { capture_target = &buffer; }

LogCapture::~LogCapture() { capture_target = replaced_; }

}  // namespace kvm
