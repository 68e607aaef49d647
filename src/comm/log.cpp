#include "comm/log.h"

#include <cerrno>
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
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing log stream
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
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
