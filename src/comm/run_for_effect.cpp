// run_for_effect lives apart from run_command, so that a program may link its
// own run_command in place of the library's (bench/page_overhead_bench.cpp).
#include "comm/run_command.h"
#include "comm/run_error_line.h"
#include "comm/subprocess.h"
#include "base/utf8.h"

namespace kvm {
namespace {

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

}  // namespace

bool run_for_effect(const std::string& program, const std::vector<std::string>& args, std::string& reason,
                    std::string* out) {
    auto outcome = run_process(program, args);
    if (!outcome) {
        log_err("[Error] output " + program + " failed.");
        reason = program + " could not be run";
        return false;
    }
    if (outcome->succeeded()) {
        if (out) *out = std::move(outcome->out);
        return true;
    }
    log_run_error(program, *outcome);
    reason = first_line(outcome->err);
    if (reason.empty()) reason = first_line(outcome->out);
    if (reason.empty()) reason = program + ": " + status_text(outcome->status);
    return false;
}

}  // namespace kvm
