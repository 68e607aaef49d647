// Entry of e2e_tests: runs the tests on the simulated controller. Outside it,
// the program re-executes itself as
//   sim/enter --private-net -- <this program> ARGS...
// (with the words of $KVM_TEST_EMULATOR in front of the program when set, see
// emulator_prefix()) so that each run has its own namespaces, fixture and
// state folder. Listing the tests (test discovery at build time) needs no
// simulated controller.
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

#include "e2e_harness.h"

namespace {

bool inside_simulated_controller() {
    return std::getenv("KT_SIM_ENTERED") != nullptr && std::getenv("KT_SIM_PRIVATE_NET") != nullptr;
}

bool only_lists_or_helps(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--gtest_list_tests") || arg == "--help" || arg == "-h" || arg == "-?") return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!inside_simulated_controller() && !only_lists_or_helps(argc, argv)) {
        // The path of this program itself: "/proc/self/exe" handed on would
        // name whichever program resolves it.
        std::error_code ec;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) {
            std::fprintf(stderr, "e2e_tests: cannot find my own path: %s\n", ec.message().c_str());
            return 127;
        }
        const std::string enter = (kvm::e2e::source_dir() / "sim" / "enter").string();
        std::vector<std::string> args = {enter, "--private-net", "--"};
        for (auto& word : kvm::e2e::emulator_prefix()) args.push_back(std::move(word));
        args.push_back(self.string());
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        ::execv(enter.c_str(), cargs.data());
        std::fprintf(stderr, "e2e_tests: cannot run %s: %s\n", enter.c_str(), std::strerror(errno));
        return 127;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
