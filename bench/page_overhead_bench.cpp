// The page request's own cost on the simulated controller: the time of
// answering GET / without the time of the host programs it runs.
//
// Run inside the simulated controller (bench/page_overhead.sh does):
//   sim/enter -- build-release/bench/page_overhead_bench [ITERATIONS]
//
// This program links its own `kvm::SubprocessSet` in place of the library's
// (the linker then leaves the library's out), so the page's host programs go
// through it:
// 1. recording: pages are answered with the simulated controller's programs
//    (started as the library does, through run_process, one after another),
//    and each run's outcome is kept;
// 2. replaying: the same pages are answered with the kept outcomes given
//    back by next_finished at once. What is left is the page's own work: the
//    sysfs walk, parsing the outputs, JSON, escaping, template rendering and
//    log lines.
#include "comm/spawn.h"
#include "comm/subprocess.h"
#include "comm/subprocess_set.h"
#include "main/application.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Pages may be read on several threads at once.
std::mutex kept_mutex;
bool replaying = false;
std::atomic<std::size_t> calls_per_page = 0;
std::atomic<std::size_t> missing = 0;
std::map<std::vector<std::string>, kvm::Result<kvm::ProcessOutcome>> kept;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One host program of the page: the real one while recording, its kept
// outcome while replaying.
// Runs a program for the recording pass from the spawning steps themselves:
// run_process goes through SubprocessSet, which this program stands in for.
kvm::Result<kvm::ProcessOutcome> record_run(const std::string& program, const std::vector<std::string>& args) {
    auto started = kvm::start_child(program, args);
    if (!started) return started.error();
    kvm::ProcessOutcome outcome;
    bool overflowed = false;
    pollfd fds[2] = {{started->out.get(), POLLIN, 0}, {started->err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            if (kvm::read_some(fds[i].fd, *sinks[i], overflowed) != kvm::ReadStep::more) {
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    std::optional<int> status;
    kvm::reap_child(started->pid, true, status);
    outcome.status = status.value_or(-1);
    if (overflowed) return kvm::fail(kvm::output_past_limit(program, true));
    return outcome;
}

kvm::Result<kvm::ProcessOutcome> host_call(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> key{program};
    key.insert(key.end(), args.begin(), args.end());
    ++calls_per_page;
    if (replaying) {
        std::lock_guard lock(kept_mutex);
        const auto it = kept.find(key);
        if (it == kept.end()) {
            ++missing;
            return kvm::fail(program + " was not recorded");
        }
        return it->second;
    }
    auto outcome = record_run(program, args);
    std::lock_guard lock(kept_mutex);
    kept.insert_or_assign(key, outcome);
    return outcome;
}

}  // namespace

namespace kvm {

struct SubprocessSet::State {
    struct Waiting {
        std::string program;
        std::vector<std::string> args;
        Child child;
    };
    std::deque<Waiting> waiting;
    Child next_child = 0;
};

SubprocessSet::SubprocessSet(std::size_t) : state_(std::make_unique<State>()) {}

SubprocessSet::~SubprocessSet() = default;

SubprocessSet::Child SubprocessSet::add(std::string program, std::vector<std::string> args, SpawnOptions) {
    const Child child = state_->next_child++;
    state_->waiting.push_back({std::move(program), std::move(args), child});
    return child;
}

std::optional<SubprocessSet::Finished> SubprocessSet::next_finished() {
    if (state_->waiting.empty()) return std::nullopt;
    State::Waiting next = std::move(state_->waiting.front());
    state_->waiting.pop_front();
    return Finished{next.child, host_call(next.program, next.args)};
}

}  // namespace kvm

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (!std::getenv("KT_SIM_STATE")) {
        std::fprintf(stderr, "run me inside the simulated controller: sim/enter -- %s\n", argv[0]);
        return 2;
    }
    // The page's log lines go to the null device (their writes are still
    // part of its cost); the figures go to the standard output as it was.
    FILE* results = ::fdopen(::dup(1), "w");
    std::fflush(stdout);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    ::close(null_fd);

    const fs::path scratch = fs::temp_directory_path() / ("kvm-page-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch / "static");
    fs::current_path(scratch);
    std::string error;
    auto app = kvm::Application::assemble(error);
    if (!app) {
        std::fprintf(stderr, "assembly failed: %s\n", error.c_str());
        return 1;
    }
    kvm::Request req{kvm::http::verb::get, "/", 11};
    req.set(kvm::http::field::host, "127.0.0.1:8100");
    // The page's route, run the way the server's handler threads run it.
    struct PageAnswer {
        unsigned status;
        std::string body;
    };
    const auto answer = [&] {
        auto dispatch = app->dispatch(req);
        if (const auto* routed = std::get_if<kvm::Routed>(&dispatch.outcome)) {
            auto made = app->handle(*routed->route, req, kvm::LocalAddress{});
            return PageAnswer{static_cast<unsigned>(made.status), std::move(made.body)};
        }
        auto early =
            std::get<kvm::http::response<kvm::http::string_body>>(std::get<kvm::Response>(std::move(dispatch.outcome)));
        return PageAnswer{early.result_int(), std::move(early.body())};
    };

    std::vector<double> with_programs;
    std::size_t page_bytes = 0;
    for (int i = 0; i < 20; ++i) {
        calls_per_page = 0;
        const auto t0 = Clock::now();
        const auto res = answer();
        with_programs.push_back(ms_since(t0));
        page_bytes = res.body.size();
        if (res.status != 200) {
            std::fprintf(stderr, "the page answered %u\n", res.status);
            return 1;
        }
    }
    const std::size_t calls = calls_per_page;

    replaying = true;
    std::vector<double> own;
    for (int i = 0; i < iterations + 50; ++i) {
        const auto t0 = Clock::now();
        const auto res = answer();
        const double t = ms_since(t0);
        if (res.status != 200 || res.body.size() != page_bytes) {
            std::fprintf(stderr, "the replayed page differs\n");
            return 1;
        }
        if (i >= 50) own.push_back(t);  // the first ones warm the caches
    }
    if (missing != 0) {
        std::fprintf(stderr, "%zu host calls were not recorded\n", missing.load());
        return 1;
    }
    const double mean = std::accumulate(own.begin(), own.end(), 0.0) / static_cast<double>(own.size());
    std::fprintf(results, "page GET / on the simulated controller: %zu-byte page, %zu host program runs per page\n",
                 page_bytes, calls);
    std::fprintf(results, "  with the simulated programs (shell scripts, one after another): median %.1f ms per page\n",
                 percentile(with_programs, 0.5));
    std::fprintf(results,
                 "  the page's own work (host outputs handed back at once), %d pages: median %.3f ms, "
                 "mean %.3f ms, 99th percentile %.3f ms (target <= 1 ms)\n",
                 iterations, percentile(own, 0.5), mean, percentile(own, 0.99));
    std::fclose(results);
    std::error_code ignored;
    fs::current_path("/");
    fs::remove_all(scratch, ignored);
    return 0;
}
