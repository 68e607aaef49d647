// Entry of e2e_tests: runs the tests on the simulated controller. Outside it,
// the program re-executes itself as
//   sim/enter --private-net -- <this program> ARGS...
// (with the words of $KVM_TEST_EMULATOR in front of the program when set, see
// emulator_prefix()) so that each run has its own namespaces, fixture and
// state folder. Listing the tests (test discovery at build time) needs no
// simulated controller.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../support/reexec.h"
#include "e2e_harness.h"

namespace {

bool inside_simulated_controller() {
    return std::getenv("KT_SIM_ENTERED") != nullptr && std::getenv("KT_SIM_PRIVATE_NET") != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (!inside_simulated_controller() && !kvm::only_lists_or_helps(argc, argv)) {
        const std::string enter = (kvm::e2e::source_dir() / "sim" / "enter").string();
        return kvm::run_again_inside({enter, "--private-net"}, kvm::e2e::emulator_prefix(), "e2e_tests", argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
