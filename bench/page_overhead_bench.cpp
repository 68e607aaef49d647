// The page request's own cost on the simulated controller: the time of
// answering GET / minus the time of the host programs it runs.
//
// Run inside the simulated controller (bench/page_overhead.sh does):
//   sim/enter -- build-release/bench/page_overhead_bench [ITERATIONS]
//
// 1. One page is rendered with the simulated controller's programs while
//    their calls are recorded ($KT_SIM_STATE/calls.log); each call's output
//    and exit code are kept.
// 2. This program then stands in for those programs itself (as "dpkg" and
//    "nmcli" on a PATH of its own, answering each recorded call with the kept
//    output at once), so host time is small and steady.
// 3. Timed, alternating, ITERATIONS times: the whole page through the
//    application's handler, and the same host calls run back to back through
//    run_command. Their difference is the page's own work: the sysfs walk,
//    parsing, JSON, escaping and template rendering.
#include "comm/run_command.h"
#include "comm/subprocess.h"
#include "main/application.h"

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const std::string& s) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/// Where the kept answer of a call (program name and arguments) lives.
fs::path canned_path(const fs::path& dir, const std::vector<std::string>& argv) {
    std::string key;
    for (const auto& a : argv) key += a + '\x1f';
    return dir / hex(key);
}

/// Acting as a recorded program: writes the kept output and exits with the kept code.
int answer_as_fake(int argc, char** argv) {
    const char* dir = std::getenv("KVM_BENCH_CANNED");
    std::vector<std::string> call{fs::path(argv[0]).filename().string()};
    for (int i = 1; i < argc; ++i) call.emplace_back(argv[i]);
    const auto path = canned_path(dir, call);
    std::ifstream code_file(path.string() + ".code");
    int code = 127;
    if (!(code_file >> code)) {
        std::fprintf(stderr, "page_overhead_bench: no recorded answer for this call\n");
        return 127;
    }
    const std::string out = read_all(path);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return code;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("KVM_BENCH_CANNED")) return answer_as_fake(argc, argv);
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
    const char* state = std::getenv("KT_SIM_STATE");
    if (!state) {
        std::fprintf(stderr, "run me inside the simulated controller: sim/enter -- %s\n", argv[0]);
        return 2;
    }
    const fs::path scratch = fs::temp_directory_path() / ("kvm-page-bench-" + std::to_string(::getpid()));
    const fs::path canned = scratch / "canned", bin = scratch / "bin";
    fs::create_directories(canned);
    fs::create_directories(bin);
    fs::create_directories(scratch / "work" / "static");
    fs::current_path(scratch / "work");

    std::string error;
    auto app = kvm::Application::assemble(error);
    if (!app) {
        std::fprintf(stderr, "assembly failed: %s\n", error.c_str());
        return 1;
    }
    kvm::Request req{kvm::http::verb::get, "/", 11};
    req.set(kvm::http::field::host, "127.0.0.1:8100");

    // 1. One page with the simulated programs, its calls recorded, timed a few times.
    const fs::path calls_log = fs::path(state) / "calls.log";
    std::vector<double> sim_page;
    for (int i = 0; i < 10; ++i) {
        std::ofstream(calls_log, std::ios::trunc).close();
        const auto t0 = Clock::now();
        const auto res = app->handle(req);
        sim_page.push_back(ms_since(t0));
        if (res.result_int() != 200) {
            std::fprintf(stderr, "the page answered %u\n", res.result_int());
            return 1;
        }
    }
    std::vector<std::vector<std::string>> calls;
    std::ifstream log(calls_log);
    for (std::string line; std::getline(log, line);) {
        std::vector<std::string> call;
        for (const auto& v : boost::json::parse(line).as_array()) call.emplace_back(v.as_string());
        calls.push_back(std::move(call));
    }
    for (const auto& call : calls) {
        const std::vector<std::string> args(call.begin() + 1, call.end());
        const auto outcome = kvm::run_process(call[0], args);
        if (!outcome) return 1;
        std::ofstream(canned_path(canned, call), std::ios::binary) << outcome->out;
        std::ofstream(canned_path(canned, call).string() + ".code")
            << (WIFEXITED(outcome->status) ? WEXITSTATUS(outcome->status) : 1);
        if (!fs::exists(bin / call[0])) fs::create_symlink(fs::read_symlink("/proc/self/exe"), bin / call[0]);
    }

    // 2. The stand-ins first on PATH.
    ::setenv("KVM_BENCH_CANNED", canned.c_str(), 1);
    ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

    // 3. Alternating, so that drifts of the machine hit both alike.
    std::vector<double> page, host, own;
    std::size_t page_bytes = 0;
    for (int i = 0; i < iterations + 10; ++i) {
        auto t0 = Clock::now();
        const auto res = app->handle(req);
        const double p = ms_since(t0);
        page_bytes = res.body().size();
        t0 = Clock::now();
        for (const auto& call : calls) {
            const auto out = kvm::run_command(call[0], std::vector<std::string>(call.begin() + 1, call.end()));
            if (!out) return 1;
        }
        const double h = ms_since(t0);
        if (i < 10) continue;  // warm-up
        page.push_back(p);
        host.push_back(h);
        own.push_back(p - h);
    }
    const double mean_own = std::accumulate(own.begin(), own.end(), 0.0) / static_cast<double>(own.size());
    std::printf("page GET / on the simulated controller, %d iterations, %zu host program runs per page, %zu-byte page\n",
                iterations, calls.size(), page_bytes);
    std::printf("  with the simulated programs (shell scripts): median %.2f ms per page\n", median(sim_page));
    std::printf("  with instant stand-ins:                      median %.2f ms per page\n", median(page));
    std::printf("  the same host calls alone:                   median %.2f ms\n", median(host));
    std::printf("  page's own work (page - host calls):         median %.3f ms, mean %.3f ms (target <= 1 ms)\n",
                median(own), mean_own);
    std::error_code ignored;
    fs::current_path("/");
    fs::remove_all(scratch, ignored);
    return 0;
}
