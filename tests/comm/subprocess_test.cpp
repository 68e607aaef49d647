#include "comm/subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

using namespace std::chrono_literals;

// A descriptor the caller left open across exec (no close-on-exec, as a
// socket opened without SOCK_CLOEXEC is) must still not reach the child.
TEST(RunProcess, ChildGetsDescriptors0To2Only) {
    const int inheritable = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
    ASSERT_GE(inheritable, 100);
    const auto listing = run_process("ls", {"/proc/self/fd"});
    ::close(inheritable);
    ASSERT_TRUE(listing.has_value());
    ASSERT_TRUE(listing->succeeded()) << listing->err;
    std::set<std::string> fds;
    std::istringstream names(listing->out);
    for (std::string name; names >> name;) fds.insert(name);
    // 3 is the one ls opened to read the folder.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << listing->out;
}

// Host programs print in one language whatever the service's own locale:
// LC_ALL=C.UTF-8 overrides LANG and LC_*, and LANGUAGE (which gettext would
// still honour for messages) is gone; everything else passes unchanged. The
// UTF-8 form of the C locale: in the plain one nmcli prints "?" for every
// character beyond ASCII.
TEST(RunProcess, ChildRunsInTheUtf8CLocaleWithTheRestOfTheEnvironment) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> set;  // nullptr value: unset
    };
    const std::vector<Case> cases = {
        {"translated service", {{"LANGUAGE", "zh_CN"}, {"LANG", "zh_CN.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}},
        {"no locale at all", {{"LANGUAGE", nullptr}, {"LANG", nullptr}, {"LC_ALL", nullptr}}},
        {"plain C locale", {{"LANGUAGE", "de"}, {"LANG", "C"}, {"LC_ALL", "C"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::optional<std::string>>> saved;
        for (const auto& [name, value] : c.set) {
            const char* old = std::getenv(name);
            saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
        ::setenv("KVM_TEST_PASSED", "a b=c", 1);
        const char* lang_now = std::getenv("LANG");
        const std::optional<std::string> lang = lang_now ? std::optional<std::string>(lang_now) : std::nullopt;
        const auto env = run_process("env", {});
        for (const auto& [name, old] : saved) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        ::unsetenv("KVM_TEST_PASSED");
        ASSERT_TRUE(env.has_value());
        std::multiset<std::string> lines;
        std::istringstream in(env->out);
        for (std::string line; std::getline(in, line);) lines.insert(line);
        EXPECT_EQ(lines.count("LC_ALL=C.UTF-8"), 1u) << env->out;
        EXPECT_EQ(lines.count("KVM_TEST_PASSED=a b=c"), 1u) << env->out;
        for (const auto& line : lines) {
            EXPECT_FALSE(line.starts_with("LANGUAGE=")) << line;
            EXPECT_FALSE(line.starts_with("LC_ALL=") && line != "LC_ALL=C.UTF-8") << line;
        }
        // LANG is not the service's to change: LC_ALL overrides it.
        if (lang) {
            EXPECT_EQ(lines.count("LANG=" + *lang), 1u) << env->out;
        }
    }
}

// A shell ended by SIGTERM leaves its `sleep` running, and that holds the
// output pipes open: only a signal to the whole group lets the run end.
TEST(RunProcess, SignalReachesTheChildAndWhatItStartedAndEndsTheRun) {
    ASSERT_EQ(signal_running_processes(0), 0u);
    // The shell leaves a file once it runs: its process group is made before
    // exec, and where posix_spawn returns before the child has exec'd (an
    // emulated fork) the group may not exist yet when the child is listed.
    const std::string started =
        (std::filesystem::temp_directory_path() / ("kvm-run-started." + std::to_string(::getpid()))).string();
    std::filesystem::remove(started);
    auto run = std::async(std::launch::async, [&started] {
        return run_process("sh", {"-c", ": >\"$0\"; sleep 20; echo late", started});
    });
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         (signal_running_processes(0) == 0 || !std::filesystem::exists(started)) &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    std::filesystem::remove(started);
    std::this_thread::sleep_for(100ms);  // the shell has started its sleep
    ASSERT_EQ(signal_running_processes(SIGTERM), 1u);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the run waited for the orphaned sleep";
    const auto outcome = run.get();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(WIFSIGNALED(outcome->status));
    EXPECT_EQ(status_text(outcome->status), "signal: 15 (SIGTERM)");
    EXPECT_EQ(outcome->out, "");
    EXPECT_EQ(signal_running_processes(0), 0u) << "an ended child is still listed";
}

// Whether the process `pid` has ended: gone, or a zombie left for its
// parent (what was started in the background of a run is reparented).
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// A program that has ended is done, whatever it left behind: something it
// started in the background, holding its output pipes or not, neither holds
// the run nor outlives it, and what the program printed is its result.
TEST(RunProcess, AProgramThatHasEndedIsDoneAndWhatItLeftIsEnded) {
    struct Case {
        const char* what;
        const char* script;  // prints the background process's pid on its first line
    };
    const std::vector<Case> cases = {
        {"a child holding standard output", "sleep 60 & echo $!"},
        {"a child holding standard error", "sleep 60 >/dev/null & echo $!"},
        {"a child holding no pipe", "sleep 60 >/dev/null 2>&1 & echo $!"},
    };
    for (const auto& c : cases) {
        auto run = std::async(std::launch::async, [&c] { return run_process("sh", {"-c", c.script}); });
        // Far longer than the grace the pipes get, far shorter than the sleep.
        ASSERT_EQ(run.wait_for(30s), std::future_status::ready) << c.what << ": the run waited for the sleep";
        const auto outcome = run.get();
        ASSERT_TRUE(outcome.has_value()) << c.what << ": " << outcome.error().reason;
        EXPECT_TRUE(outcome->succeeded()) << c.what << ": " << status_text(outcome->status);
        const pid_t left = std::atoi(outcome->out.c_str());
        ASSERT_GT(left, 0) << c.what << ": " << outcome->out;
        EXPECT_EQ(outcome->out, std::to_string(left) + "\n") << c.what;
        // Killed before the run returned; its new parent reaps it when it will.
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             !process_ended(left) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(process_ended(left)) << c.what << ": the background sleep still runs";
        EXPECT_EQ(signal_running_processes(0), 0u) << c.what << ": an ended child is still listed";
    }
}

// A program that is sent SIGTERM for what it asked (systemctl stopping the
// service's own unit) reports on its request only with SIGTERM blocked; the
// blocked signal goes with it. By default nothing is blocked, whatever the
// calling thread blocks.
TEST(RunProcess, SigtermIsBlockedInTheChildOnlyWhenAsked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &before), 0);
    const auto by_default = run_process("sh", {"-c", "kill -TERM $$; echo alive"});
    const auto blocked = run_process("sh", {"-c", "kill -TERM $$; echo alive"}, SpawnOptions{.sigterm_blocked = true});
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_TRUE(by_default.has_value());
    EXPECT_EQ(status_text(by_default->status), "signal: 15 (SIGTERM)");
    EXPECT_EQ(by_default->out, "");
    ASSERT_TRUE(blocked.has_value());
    EXPECT_TRUE(blocked->succeeded()) << status_text(blocked->status);
    EXPECT_EQ(blocked->out, "alive\n");
}

// A program is looked for in PATH's folders in order, the first regular file
// that may be executed; one that is nowhere is not started at all (rather
// than being reported as a run that ended with status 127).
TEST(RunProcess, FindsTheProgramAsTheShellDoesOrStartsNothing) {
    namespace fs = std::filesystem;
    test::TempDir tmp;
    const fs::path first = tmp.path() / "first", second = tmp.path() / "second";
    fs::create_directories(first / "a-folder");
    fs::create_directories(second);
    const auto script = [](const fs::path& path, const std::string& says, fs::perms perms) {
        std::ofstream(path) << "#!/bin/sh\necho " << says << "\n";
        fs::permissions(path, perms);
    };
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read;
    script(first / "not-executable", "first", fs::perms::owner_read | fs::perms::owner_write);
    script(second / "not-executable", "second", exec);
    script(second / "a-folder", "second", exec);
    script(first / "both", "first", exec);
    script(second / "both", "second", exec);

    struct Case {
        const char* what;
        std::string program;
        std::optional<std::string> out;  // nothing: not started
    };
    const std::vector<Case> cases = {
        {"the first folder holding it wins", "both", "first\n"},
        {"a file that may not be executed is passed over", "not-executable", "second\n"},
        {"a folder of that name is passed over", "a-folder", "second\n"},
        {"nowhere on PATH", "kvm-not-anywhere", std::nullopt},
        {"a path is taken as it is", (second / "both").string(), "second\n"},
        {"a path to nothing", (second / "kvm-not-there").string(), std::nullopt},
        {"a path to a file that may not be executed", (first / "not-executable").string(), std::nullopt},
    };
    const char* saved = std::getenv("PATH");
    const std::string saved_path = saved ? saved : "";
    ::setenv("PATH", (first.string() + ":" + second.string() + ":" + saved_path).c_str(), 1);
    for (const auto& c : cases) {
        const auto run = run_process(c.program, {});
        if (!c.out) {
            EXPECT_FALSE(run.has_value()) << c.what << ": started, " << (run ? status_text(run->status) : "");
            continue;
        }
        if (!run) {
            ADD_FAILURE() << c.what << ": not started";
            continue;
        }
        EXPECT_EQ(run->out, *c.out) << c.what;
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST(RunProcessDeathTest, NothingStartsOnceStartsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const bool before = run_process("true", {}).has_value();
            refuse_new_processes();
            const bool after = run_process("true", {}).has_value();
            std::_Exit(before && !after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvm
