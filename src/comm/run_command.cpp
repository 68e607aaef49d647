#include "comm/run_command.h"

#include "base/log.h"
#include "base/log_value.h"
#include "base/utf8.h"
#include "comm/spawn.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <string_view>
#include <sys/wait.h>

namespace kvm {
namespace {

// How long a child found ended by SIGTERM waits for the service to learn
// that it is stopping (see new_processes_refused_within): the service
// manager signals the whole service at once, so this is ample; only a child
// that someone else ended waits for all of it.
constexpr std::chrono::milliseconds stop_signal_wait{2000};

// The first line of `bytes` (as UTF-8, ill-formed parts replaced) that holds
// more than white space: trimmed, tabs and other control characters made
// blanks, cut to reason_limit bytes at a character boundary. Empty when there
// is none.
std::string first_line(std::string_view bytes) {
    const std::string text = utf8_lossy(bytes);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line = trim_white_space(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        std::string out;
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            out += u < 0x20 || u == 0x7f ? ' ' : c;
        }
        if (out.size() > reason_limit) {
            std::size_t cut = reason_limit;
            while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
            out.resize(cut);
        }
        return out;
    }
    return {};
}

// The log line of a run that could not be made, or whose output was more
// than it may keep.
std::string not_run_line(const std::string& program, const Failure& failure) {
    if (failure.reason == could_not_run(program)) return "[Error] output " + program + " failed.";
    return "[Error] " + failure.reason + ".";
}

// A run that the service's own stop kept from starting or ended (its
// SIGTERM reaches every process of the service): no failure of the host,
// logged as a plain line saying so, with its reason for the person who
// asked. Nothing for any other run.
std::optional<Failure> stopped_run(const std::string& program, const Result<ProcessOutcome>& run) {
    if (!run) {
        if (run.error().reason != not_started_when_stopping(program)) return std::nullopt;
        log_out(run.error().reason);
        return run.error();
    }
    if (!WIFSIGNALED(run->status) || WTERMSIG(run->status) != SIGTERM) return std::nullopt;
    if (!new_processes_refused_within(stop_signal_wait)) return std::nullopt;
    log_out(program + ": run ended by the service's stop[" + status_text(run->status) + "]");
    return fail(program + " was ended: the service is stopping");
}

// A run that could not be made or did not end with exit code 0, logged as
// such; its reason for the person who asked.
Failure failed_run(const std::string& program, const Result<ProcessOutcome>& run) {
    if (auto stopped = stopped_run(program, run)) return std::move(*stopped);
    if (!run) {
        log_err(not_run_line(program, run.error()));
        return run.error();
    }
    log_err("[Error] " + program + ": run error[" + status_text(run->status) +
            "]: " + log_message(utf8_lossy(run->err)));
    std::string reason = first_line(run->err);
    if (reason.empty()) reason = first_line(run->out);
    if (reason.empty()) reason = program + ": " + status_text(run->status);
    return fail(std::move(reason));
}

}  // namespace

bool gives_output(const Result<ProcessOutcome>& run) { return run && run->succeeded() && is_valid_utf8(run->out); }

Result<std::string> command_output(const std::string& program, Result<ProcessOutcome> run) {
    // The reason is the log line as written, without its "[Error] ", and
    // with the program's message reduced to its first line: an operator who
    // is shown it finds the same text in the journal.
    if (auto stopped = stopped_run(program, run)) return std::move(*stopped);
    if (!run) {
        std::string line = not_run_line(program, run.error());
        log_err(line);
        return fail(line.substr(std::string_view("[Error] ").size()));
    }
    if (!run->succeeded()) {
        std::string line = program + ": run error[" + status_text(run->status) + "]: ";
        log_err("[Error] " + line + log_message(utf8_lossy(run->err)));
        return fail(line + first_line(run->err));
    }
    if (!is_valid_utf8(run->out)) {
        log_err("[Error] " + program + ": read msg failed.");
        return fail(program + ": read msg failed.");
    }
    return std::move(run->out);
}

Result<std::string> run_command(const std::string& program, const std::vector<std::string>& args) {
    return command_output(program, run_process(program, args));
}

Result<std::string> run_for_effect(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options) {
    auto run = run_process(program, args, options);
    if (!run || !run->succeeded()) return failed_run(program, run);
    return std::move(run->out);
}

}  // namespace kvm
