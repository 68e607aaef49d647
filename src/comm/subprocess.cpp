#include "comm/subprocess.h"

#include "comm/spawn.h"
#include "base/unique_fd.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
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

/// Reads both pipes to end of file at the same time, so that a child filling
/// one of them is never stuck while the other one is read.
bool read_both(const UniqueFd& out, const UniqueFd& err, std::string& out_text, std::string& err_text) {
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    std::array<std::string*, 2> sinks{&out_text, &err_text};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            switch (read_some(fds[i].fd, *sinks[i])) {
                case ReadStep::more: break;
                case ReadStep::end:
                    fds[i].fd = -1;  // poll ignores negative descriptors
                    --open_count;
                    break;
                case ReadStep::failed: return false;
            }
        }
    }
    return true;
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
    auto child = start_child(program, args, options);
    if (!child) return child.error();
    ProcessOutcome outcome;
    const bool read_ok = read_both(child->out, child->err, outcome.out, outcome.err);
    // After a read failure the child must not stay blocked on a full pipe.
    child->out.reset();
    child->err.reset();
    std::optional<int> status;
    reap_child(child->pid, true, status);
    if (!read_ok || !status) return fail(program + " could not be run");
    outcome.status = *status;
    return outcome;
}

}  // namespace kvm
