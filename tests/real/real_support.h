#pragma once
// Tests of the shipped binary against the host's real NetworkManager and dpkg.
//
// The program real_tests re-executes itself under tests/real/enter
// (real_main.cpp): private namespaces with a NetworkManager of their own
// (--network-manager, for the RealNetworkManager tests) and a copy of the
// package database (--dpkg-copy). Where that cannot be had (not root,
// packages missing) the tests are skipped with the reason tests/real/enter
// gave. Under ctest every test case is its own process and namespace.
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kvm::real {

/// Why the real programs cannot be used here: empty when they can. `nm`
/// asks for NetworkManager, otherwise for dpkg only.
std::string unavailable_reason(bool nm);

/// Runs `program` with `args` (no shell) and returns its standard output;
/// fails the current test (and returns nothing useful) when it does not
/// exit with 0.
std::string run(const std::string& program, const std::vector<std::string>& args);

/// Base fixture: skips the test with the reason when the real programs are
/// not there.
template <bool NeedsNetworkManager>
class RealTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto why = unavailable_reason(NeedsNetworkManager);
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

}  // namespace kvm::real
