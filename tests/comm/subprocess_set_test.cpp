#include "comm/subprocess_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Each child of a set, by the order it was added: what the set gave for it.
using Outcomes = std::map<SubprocessSet::Child, Result<ProcessOutcome>>;

/// Takes every finished child of `set` until it has none left.
Outcomes take_all(SubprocessSet& set) {
    Outcomes outcomes;
    while (auto done = set.next_finished()) {
        EXPECT_TRUE(outcomes.emplace(done->child, std::move(done->outcome)).second) << "child given twice";
    }
    return outcomes;
}

/// A child that logs its start and end to dir/log and, in between, waits
/// until `want` children of the set have started; it prints "met", or
/// "timed out" after 5 s. The first `want` children can only meet when they
/// run at the same time.
std::vector<std::string> meeting_child(const fs::path& dir, std::size_t index, std::size_t want) {
    return {"-c",
            "dir=$0 i=$1 want=$2\n"
            "echo \"start $i\" >>\"$dir/log\"\n"
            ": >\"$dir/started.$i\"\n"
            "n=0\n"
            "while [ \"$(ls \"$dir\" | grep -c '^started\\.')\" -lt \"$want\" ] && [ $n -lt 500 ]; do\n"
            "  sleep 0.01; n=$((n + 1))\n"
            "done\n"
            "echo \"end $i\" >>\"$dir/log\"\n"
            "if [ $n -lt 500 ]; then printf met; else printf 'timed out'; fi\n",
            dir.string(), std::to_string(index), std::to_string(want)};
}

/// The most children running at once, replayed from a log of "start I" and
/// "end I" lines.
std::size_t most_at_once(const std::string& log) {
    std::istringstream lines(log);
    std::size_t now = 0;
    std::size_t most = 0;
    for (std::string word, index; lines >> word >> index;) {
        if (word == "start") most = std::max(most, ++now);
        else --now;
    }
    return most;
}

// Children run side by side, never more than the limit at a time: the
// first ones wait for each other, so a set that ran them one after another
// would show in what they printed, not only in the time it took.
TEST(SubprocessSet, ChildrenRunSideBySideUpToTheLimit) {
    struct Case {
        const char* what;
        std::size_t count;
        std::size_t limit;
        std::size_t meet;  // how many run at once
    };
    for (const Case c : {Case{"no limit", 4, SubprocessSet::no_limit, 4}, Case{"limit two", 4, 2, 2},
                         Case{"limit one", 3, 1, 1}, Case{"limit zero counts as one", 2, 0, 1}}) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        SubprocessSet set(c.limit);
        for (std::size_t i = 0; i < c.count; ++i) EXPECT_EQ(set.add("sh", meeting_child(dir.path(), i, c.meet)), i);
        const Outcomes outcomes = take_all(set);
        ASSERT_EQ(outcomes.size(), c.count);
        for (const auto& [i, run] : outcomes) {
            ASSERT_TRUE(run) << "child " << i;
            EXPECT_TRUE(run->succeeded()) << run->err;
            EXPECT_EQ(run->out, "met") << "child " << i;
        }
        EXPECT_EQ(most_at_once(test::read_file(dir.path() / "log")), c.meet);
    }
}

// A child added right after another was taken starts ahead of those still
// waiting for a place, and the set gives it too before it has none left.
TEST(SubprocessSet, AChildAddedAfterOneFinishedStartsAheadOfTheWaiting) {
    test::TempDir dir;
    const std::string log = (dir.path() / "log").string();
    const auto logged = [&log](const std::string& name, const std::string& printed = "") {
        return std::vector<std::string>{"-c", "echo \"$1\" >>\"$0\"; printf %s \"$2\"", log, name, printed};
    };
    std::vector<std::string> handled;
    SubprocessSet set(1);
    const auto device = set.add("sh", logged("device", "Wired connection 1"));
    const auto other = set.add("sh", logged("other device"));
    std::optional<SubprocessSet::Child> lookup;
    while (auto done = set.next_finished()) {
        ASSERT_TRUE(done->outcome);
        if (done->child == device) {
            handled.push_back("device");
            lookup = set.add("sh", logged("lookup of " + done->outcome->out));
        } else if (done->child == lookup) {
            handled.push_back("lookup");
        } else if (done->child == other) {
            handled.push_back("other device");
        }
    }
    EXPECT_EQ(handled, (std::vector<std::string>{"device", "lookup", "other device"}));
    EXPECT_EQ(test::read_file(log), "device\nlookup of Wired connection 1\nother device\n");
}

// A child that cannot be started is given with a Failure, and holds no
// place: the others still run.
TEST(SubprocessSet, AChildThatCannotBeStartedFailsAloneAndHoldsNoPlace) {
    SubprocessSet set(1);
    const std::vector<std::pair<std::string, std::vector<std::string>>> children = {
        {"kvm-no-such-program", {}},
        {"printf", {std::string("a\0b", 3)}},
        {"/dev/null", {}},
        {"printf", {"ran"}},
    };
    for (const auto& [program, args] : children) set.add(program, args);
    const Outcomes outcomes = take_all(set);
    ASSERT_EQ(outcomes.size(), children.size());
    for (std::size_t i = 0; i + 1 < children.size(); ++i) {
        ASSERT_FALSE(outcomes.at(i)) << children[i].first;
        EXPECT_EQ(outcomes.at(i).error().reason, children[i].first + " could not be run");
    }
    ASSERT_TRUE(outcomes.at(3));
    EXPECT_EQ(outcomes.at(3)->out, "ran");
}

// Both pipes of every child are read at once: children that fill their
// standard error before writing standard output do not block each other.
TEST(SubprocessSet, BothPipesOfEveryChildAreReadToTheEnd) {
    ::alarm(60);  // a deadlock ends the test program instead of hanging the suite
    SubprocessSet set;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string size = std::to_string(200000 + i);
        set.add("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c $0 /dev/zero | tr '\\0' o; exit $1",
                       size, std::to_string(i)});
    }
    const Outcomes outcomes = take_all(set);
    ::alarm(0);
    ASSERT_EQ(outcomes.size(), 3u);
    for (const auto& [i, run] : outcomes) {
        ASSERT_TRUE(run);
        EXPECT_EQ(run->out, std::string(200000 + i, 'o'));
        EXPECT_EQ(run->err, std::string(300000, 'e'));
        EXPECT_EQ(status_text(run->status), "exit status: " + std::to_string(i));
    }
}

// Each child gets descriptors 0-2 only: neither a descriptor the caller
// left inheritable nor the pipes of the set's other children.
TEST(SubprocessSet, AChildGetsDescriptors0To2Only) {
    const int inheritable = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
    ASSERT_GE(inheritable, 100);
    test::TempDir dir;
    SubprocessSet set;
    // The first child holds its pipes open until the listing has been made.
    const std::string done = (dir.path() / "listed").string();
    set.add("sh", {"-c", "n=0; while [ ! -e \"$0\" ] && [ $n -lt 500 ]; do sleep 0.01; n=$((n + 1)); done", done});
    set.add("sh", {"-c", "ls /proc/self/fd; : >\"$0\"", done});
    const Outcomes outcomes = take_all(set);
    ::close(inheritable);
    ASSERT_TRUE(outcomes.at(1));
    std::set<std::string> fds;
    std::istringstream names(outcomes.at(1)->out);
    for (std::string name; names >> name;) fds.insert(name);
    // 3 is the one ls opened to read the folder.
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << outcomes.at(1)->out;
}

// signal_running_processes reaches the set's children and what they
// started; the run then ends without waiting for an orphaned `sleep`.
TEST(SubprocessSet, SignalReachesEveryRunningChild) {
    ASSERT_EQ(signal_running_processes(0), 0u);
    test::TempDir dir;
    Outcomes outcomes;
    auto run = std::async(std::launch::async, [&] {
        SubprocessSet set;
        for (std::size_t i = 0; i < 2; ++i)
            set.add("sh", {"-c", ": >\"$0\"; sleep 20; echo late", (dir.path() / std::to_string(i)).string()});
        outcomes = take_all(set);
    });
    // Each shell leaves a file once it runs (see RunProcess's signal test).
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         (signal_running_processes(0) < 2 || !fs::exists(dir.path() / "0") || !fs::exists(dir.path() / "1")) &&
         std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);  // the shells have started their sleeps
    ASSERT_EQ(signal_running_processes(SIGTERM), 2u);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the set waited for the orphaned sleeps";
    run.get();
    ASSERT_EQ(outcomes.size(), 2u);
    for (const auto& [i, done] : outcomes) {
        ASSERT_TRUE(done);
        EXPECT_EQ(status_text(done->status), "signal: 15 (SIGTERM)");
        EXPECT_EQ(done->out, "");
    }
    EXPECT_EQ(signal_running_processes(0), 0u) << "an ended child is still listed";
}

// A caller that leaves before it has taken every child (an exception on the
// way) leaves none behind: the set's end kills and reaps what still runs,
// and what waits for a place never starts.
TEST(SubprocessSet, ACallerLeavingEarlyLeavesNoChildBehind) {
    ASSERT_EQ(signal_running_processes(0), 0u);
    test::TempDir dir;
    const fs::path never = dir.path() / "never";
    auto run = std::async(std::launch::async, [&] {
        // The sleeps hold both places once `true` has ended, so `touch`
        // still waits for one when the caller throws.
        SubprocessSet set(2);
        set.add("true", {});
        set.add("sleep", {"20"});
        set.add("sleep", {"20"});
        set.add("touch", {never.string()});
        while (auto done = set.next_finished()) throw std::runtime_error("caller failed");
    });
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready) << "the set waited for its sleep";
    EXPECT_THROW(run.get(), std::runtime_error);
    EXPECT_EQ(signal_running_processes(0), 0u);
    EXPECT_FALSE(fs::exists(never));
}

TEST(SubprocessSetDeathTest, NothingStartsOnceStartsAreRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            refuse_new_processes();
            SubprocessSet set;
            set.add("true", {});
            const auto outcome = set.next_finished();
            std::_Exit(outcome && !outcome->outcome &&
                               outcome->outcome.error().reason == "true was not started: the service is stopping" &&
                               !set.next_finished()
                           ? 0
                           : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvm
