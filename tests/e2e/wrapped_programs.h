// Host programs the load and faults tests wrap: a script first on PATH in
// front of the simulated controller's own program, one that hangs until
// released, and the calls the simulated controller logged.
#pragma once

#include "e2e_harness.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kvm::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Puts `dir` first on PATH for the services started while it lives.
class PathPrefix {
public:
    explicit PathPrefix(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
    PathPrefix(const PathPrefix&) = delete;
    PathPrefix& operator=(const PathPrefix&) = delete;

private:
    std::string old_;
};

/// Writes an executable shell script `name` into the state folder's "bin"
/// (made for wrappers around the simulated controller's own programs, which
/// it reaches as $SIM_BIN/NAME).
inline fs::path write_wrapper(const std::string& name, const std::string& body) {
    const auto dir = sim::state_dir() / "wrapper-bin";
    fs::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\nSIM_BIN='" << (source_dir() / "sim" / "bin").string() << "'\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return dir;
}

/// Makes `name` (first on PATH, in the folder returned) hang until the test
/// releases it: each run that hangs appends its pid to $KT_SIM_STATE/NAME-hung
/// and waits (120 s at most) for $KT_SIM_STATE/NAME-release, then runs as
/// `real`. `every_run`: all runs hang, else only the first. `term_trap`: a
/// `trap` line for SIGTERM, or nothing for the default action. (The shell
/// reports a `sleep` ended by a signal on standard error: kept off the
/// service's pipe, which may have no reader left, so that SIGPIPE never ends
/// the shell before its trap runs.)
inline fs::path hanging_program(const std::string& name, const std::string& real, bool every_run,
                                const std::string& term_trap = {}) {
    for (const char* suffix : {"-hung", "-release", "-first", "-term"})
        fs::remove_all(sim::state_dir() / (name + suffix));
    const std::string state = "\"$KT_SIM_STATE/" + name;
    return write_wrapper(name, term_trap + "\n" +
                                   (every_run ? "if true" : "if mkdir " + state + "-first\" 2>/dev/null") +
                                   "; then\n"
                                   "  echo $$ >> " +
                                   state +
                                   "-hung\"\n"
                                   "  i=0\n"
                                   "  while [ ! -e " +
                                   state +
                                   "-release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done 2>/dev/null\n"
                                   "fi\n"
                                   "exec " +
                                   real + " \"$@\"\n");
}

/// `systemctl` hanging as hanging_program makes it on every run, but for the
/// starts of the address probe unit, which an address change makes before
/// anything else: they run at once. (The probe's line takes term_trap's
/// place, at the top of the script.)
inline fs::path hanging_systemctl_but_probes() {
    return hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true,
                           "case \"$1 $2\" in \"start keltran-vexa-manager-probe@\"*) exec \"$SIM_BIN/systemctl\" "
                           "\"$@\" ;; esac");
}

/// The pids of the runs of `name` (see hanging_program) that hang now, once
/// at least `n` do (10 s at most).
inline std::vector<pid_t> wait_hanging(const std::string& name, std::size_t n) {
    std::vector<pid_t> pids;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        std::error_code ec;
        if (!fs::exists(sim::state_dir() / (name + "-hung"), ec)) continue;
        pids.clear();
        std::istringstream in(sim::read_file(name + "-hung"));
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        if (pids.size() >= n) break;
    }
    return pids;
}

inline void release_hanging(const std::string& name) { sim::write_file(name + "-release", "\n"); }

/// Whether `pid` has ended (gone, or a zombie that no longer runs).
inline bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline std::size_t count_calls(std::string_view program) {
    const auto calls = sim::calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.at(0) == program; }));
}

}  // namespace kvm::e2e
