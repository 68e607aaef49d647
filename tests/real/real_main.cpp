// Entry of real_tests: outside tests/real/enter, asks it whether the real
// programs can be had here and re-executes itself inside it
//   tests/real/enter [--network-manager] --dpkg-copy -- <this program> ARGS...
// (with the words of $KVM_TEST_EMULATOR in front of the program when set);
// NetworkManager is started only when the tests asked for might use it. When
// nothing can be had, the tests run here and skip themselves with the reason.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "../e2e/e2e_harness.h"
#include "../support/reexec.h"
#include "comm/subprocess.h"
#include "real_support.h"

namespace kvm::real {
namespace {

std::string enter_script() { return (e2e::source_dir() / "tests" / "real" / "enter").string(); }

/// The line `enter --check OPTION` wrote when it refused, trimmed; empty when
/// it agreed.
std::string check(const std::string& option) {
    const auto outcome = run_process(enter_script(), {"--check", option});
    if (!outcome) return "cannot run " + enter_script();
    if (outcome->succeeded()) return {};
    std::string why = outcome->err;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return why.empty() ? "tests/real/enter --check " + option + ": " + status_text(outcome->status) : why;
}

const char* reason_variable(bool nm) { return nm ? "KT_REAL_NM_UNAVAILABLE" : "KT_REAL_UNAVAILABLE"; }

/// Whether the tests selected by the arguments can only be RealDpkg ones.
bool selects_dpkg_only(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--gtest_filter=RealDpkg.") && arg.find(':') == std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string run(const std::string& program, const std::vector<std::string>& args) {
    const auto outcome = run_process(program, args);
    if (!outcome) {
        ADD_FAILURE() << "cannot run " << program;
        return {};
    }
    if (!outcome->succeeded()) {
        std::string line = program;
        for (const auto& a : args) line.append(" '").append(a).append("'");
        ADD_FAILURE() << line << ": " << status_text(outcome->status) << ": " << outcome->err;
    }
    return outcome->out;
}

std::string unavailable_reason(bool nm) {
    for (bool which : {false, nm}) {
        if (const char* why = std::getenv(reason_variable(which)); why && *why) return why;
    }
    if (!std::getenv("KT_REAL_ENTERED")) return "not inside tests/real/enter";
    if (nm && !std::getenv("KT_REAL_NM")) return "tests/real/enter was not asked for NetworkManager";
    return {};
}

}  // namespace kvm::real

int main(int argc, char** argv) {
    using namespace kvm::real;
    // The fake systemctl runs the probe unit's program, as the unit would.
    ::setenv("KT_SIM_PROBE_PROGRAM", KVM_PROBE_BINARY, 1);
    if (!std::getenv("KT_REAL_ENTERED") && !std::getenv(reason_variable(false)) &&
        !kvm::only_lists_or_helps(argc, argv)) {
        std::vector<std::string> args = {enter_script()};
        if (auto why = check("--dpkg-copy"); !why.empty()) {
            ::setenv(reason_variable(false), why.c_str(), 1);
        } else {
            args.emplace_back("--dpkg-copy");
            if (auto why_nm = check("--network-manager"); !why_nm.empty())
                ::setenv(reason_variable(true), why_nm.c_str(), 1);
            else if (!selects_dpkg_only(argc, argv)) args.emplace_back("--network-manager");
            return kvm::run_again_inside(args, kvm::e2e::emulator_prefix(), "real_tests", argc, argv);
        }
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
