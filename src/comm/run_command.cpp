#include "comm/run_command.h"

#include "base/log.h"
#include "comm/run_error_line.h"
#include "comm/subprocess.h"
#include "base/utf8.h"

namespace kvm {

std::optional<std::string> run_command(const std::string& program,
                                       const std::vector<std::string>& args) {
    auto outcome = run_process(program, args);
    if (!outcome) {
        log_err("[Error] output " + program + " failed.");
        return std::nullopt;
    }
    if (!outcome->succeeded()) {
        log_run_error(program, *outcome);
        return std::nullopt;
    }
    if (!is_valid_utf8(outcome->out)) {
        log_err("[Error] " + program + ": read msg failed.");
        return std::nullopt;
    }
    return std::move(outcome->out);
}

}  // namespace kvm
