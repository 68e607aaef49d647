#include "comm/subprocess.h"

#include "comm/spawn.h"
#include "comm/subprocess_set.h"

#include <csignal>
#include <cstring>
#include <sys/wait.h>

namespace kvm {
namespace {

std::string signal_name(int sig) {
    if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
    if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
        if (sig == SIGRTMIN) return "SIGRTMIN";
        return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    }
    return {};
}

}  // namespace

bool ProcessOutcome::succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

std::string status_text(int status) {
    if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
    const int sig = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(sig);
    if (const std::string name = signal_name(sig); !name.empty()) text += " (" + name + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
}

Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& args,
                                   SpawnOptions options) {
    // One loop reads every child's pipes, bounds what it keeps and decides
    // when a child is done: a run of one is a set of one.
    SubprocessSet set(1);
    set.add(program, args, options);
    auto done = set.next_finished();
    if (!done) return fail(could_not_run(program));
    return std::move(done->outcome);
}

}  // namespace kvm
