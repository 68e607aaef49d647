// The program's arguments: --help and --version print and end the process,
// anything else is refused with the usage; in no case is anything served or
// created.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "comm/subprocess.h"
#include "e2e_harness.h"

namespace kvm::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal test compares standard error with this text to the byte, newline included, while the
// help test only needs it as the start of the output.
const std::string usage = "usage: keltran-vexa-manager [--help | --version]\n";

// Runs the binary with `args` in a fresh empty folder, which must still be
// empty afterwards.
ProcessOutcome run_with(const std::vector<std::string>& args) {
    // The process id keeps test processes running side by side out of each other's folder; the
    // removal below clears what an earlier run with the same id may have left.
    const fs::path folder = fs::temp_directory_path() / ("kvm-args-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The working folder belongs to the whole test process, so it is put back right after the run,
    // before anything can throw.
    const fs::path before = fs::current_path();
    fs::current_path(folder);
    auto argv = emulator_prefix();
    argv.push_back(service_binary().string());
    argv.insert(argv.end(), args.begin(), args.end());
    // run_process takes the program apart from its arguments: with an emulator prefix the emulator
    // is the program and the service binary moves into its arguments, without one the binary
    // itself is the program.
    const std::string program = argv.front();
    argv.erase(argv.begin());
    auto run = run_process(program, argv);
    fs::current_path(before);
    // Read before the folder is removed, and reported only once the cleanup is done.
    const bool empty = fs::is_empty(folder);
    fs::remove_all(folder);
    if (!run) throw std::runtime_error("could not run " + service_binary().string());
    EXPECT_TRUE(empty) << "the program created files in its working folder";
    return *run;
}

// A run ended by a signal gives -1, which matches neither the 0 nor the 2 expected below.
int exit_code(const ProcessOutcome& run) { return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1; }

TEST(Arguments, HelpTellsWhatTheServiceIsAndEnds) {
    const auto run = run_with({"--help"});
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, StartsWith(usage));
    for (const char* part : {"8100", "./static", "/var/lib/keltran-vexa-manager", "KVM_ALLOWED_HOSTS", "--version",
                             "man 8 keltran-vexa-manager"})
        EXPECT_THAT(run.out, HasSubstr(part));
    EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Starting server")));
}

TEST(Arguments, VersionIsThePackagesAndEnds) {
    const auto run = run_with({"--version"});
    EXPECT_EQ(exit_code(run), 0) << run.err;
    EXPECT_EQ(run.out, "keltran-vexa-manager " KVM_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

TEST(Arguments, AnyOtherIsRefusedWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // A first argument that is not known is "unknown"; anything after a known one is "unexpected",
    // even another valid option. In the last case the escape byte must come back as the visible
    // text \e, not raw.
    const std::vector<Case> cases = {
        {{"-h"}, "unknown argument '-h'"},
        {{"--verbose"}, "unknown argument '--verbose'"},
        {{"serve"}, "unknown argument 'serve'"},
        {{""}, "unknown argument ''"},
        {{"--help", "now"}, "unexpected argument 'now'"},
        {{"--version", "--help"}, "unexpected argument '--help'"},
        {{"-\x1b[2J"}, "unknown argument '-\\e[2J'"},
    };
    for (const auto& c : cases) {
        const auto run = run_with(c.args);
        EXPECT_EQ(exit_code(run), 2) << c.error;
        EXPECT_EQ(run.out, "") << c.error;
        EXPECT_EQ(run.err, "keltran-vexa-manager: " + c.error + "\n" + usage);
    }
}

}  // namespace
}  // namespace kvm::e2e
