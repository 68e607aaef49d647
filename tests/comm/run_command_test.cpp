/*
 * Runs real programs, mostly short sh scripts, through run_command, SubprocessSet and
 * run_for_effect, and compares what the caller gets back and what reaches standard error with
 * exact expected text. One table of cases goes through both run_command and a set, so the two
 * paths must agree. run_command insists on UTF-8 output and gives its log line as the reason of a
 * failure, while run_for_effect returns any bytes and gives a short reason. Further tests cover
 * full pipes, inherited descriptors, concurrent callers, time limits and the stop of the service,
 * which changes state of the whole process and so runs in a child.
 */
#include "comm/run_command.h"
#include "comm/subprocess_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "test_support.h"

namespace kvm {
namespace {

// In result, nullopt means the run must fail, while an empty text means it succeeded and printed
// nothing. An empty log means nothing may be written.
struct RunCase {
    const char* what;
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> result;
    std::string log;  // everything expected on standard error
};

// GoogleTest prints a parameter with this operator, so a failing row is shown by its description.
std::ostream& operator<<(std::ostream& os, const RunCase& c) { return os << c.what; }

// Both TEST_P bodies below run for each row, so a row added to the table must hold for a direct
// run and for a run of a set.
class RunCommandCase : public ::testing::TestWithParam<RunCase> {};

// Drops the error so that a result can be compared with a row's optional text; a failure and an
// empty output stay distinct.
std::optional<std::string> text_of(const Result<std::string>& result) {
    if (!result) return std::nullopt;
    return *result;
}

TEST_P(RunCommandCase, ResultAndLogLine) {
    const RunCase& c = GetParam();
    test::CapturedFd err(STDERR_FILENO);
    const auto result = run_command(c.program, c.args);
    const std::string log = err.text();
    err.restore();
    EXPECT_EQ(text_of(result), c.result);
    EXPECT_EQ(log, c.log);
}

// A run made by a SubprocessSet comes to the same result and the same line,
// written only when its output is asked for.
TEST_P(RunCommandCase, SameFromARunOfASet) {
    const RunCase& c = GetParam();
    test::CapturedFd err(STDERR_FILENO);
    SubprocessSet set;
    set.add(c.program, c.args);
    auto done = set.next_finished();
    // Taken between the end of the run and the request for its output, to show that the set itself
    // writes nothing.
    const std::string log_before = err.text();
    ASSERT_TRUE(done.has_value());
    // Must be asked before the next statement, which moves the outcome away.
    const bool gives = gives_output(done->outcome);
    const auto result = command_output(c.program, std::move(done->outcome));
    const std::string log = err.text();
    err.restore();
    EXPECT_EQ(log_before, "");
    EXPECT_EQ(text_of(result), c.result);
    EXPECT_EQ(gives, c.result.has_value());
    EXPECT_EQ(log, c.log);
}

// Without further arguments after the script, $0 stays the name the shell was started under, which
// the argv[0] row relies on.
std::vector<std::string> sh(const std::string& script) { return {"-c", script}; }

// A failure's log line is the status, the program's standard error and one line feed, so echo's
// own line feed gives two at the end. The ill-formed row has four replacements: one for FF, one
// for the cut-off sequence E2 82, and one each for C0 and AF. The exit status is judged before the
// encoding: FF with exit 2 is a run error, FF with exit 0 a read failure. Exactly output_limit
// bytes pass and one more fails. The NUL argument gives its length, 3, because a plain literal
// would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, RunCommandCase,
    ::testing::Values(
        RunCase{"silent success is a present empty text", "sh", sh("exit 0"), "", ""},
        RunCase{"standard error alone on success is not logged", "sh", sh("echo oops >&2"), "", ""},
        RunCase{"output is returned untrimmed", "sh", sh("printf '  two\\nlines\\n\\n'"), "  two\nlines\n\n", ""},
        RunCase{"Windows line ends keep their carriage returns", "sh", sh("printf 'a\\r\\nb\\r\\n'"), "a\r\nb\r\n", ""},
        RunCase{"non-ASCII UTF-8 passes", "sh", sh("printf 'Gr\\303\\274\\303\\237e \\360\\237\\230\\200'"),
                "Gr\u00fc\u00dfe \U0001F600", ""},
        RunCase{"exit code 1 discards stdout and logs stderr", "sh", sh("echo printed; echo went wrong >&2; exit 1"),
                std::nullopt, "[Error] sh: run error[exit status: 1]: went wrong\n\n"},
        RunCase{"stderr without final line feed", "sh", sh("printf 'no: such device' >&2; exit 10"), std::nullopt,
                "[Error] sh: run error[exit status: 10]: no: such device\n"},
        RunCase{"empty stderr on failure", "sh", sh("exit 255"), std::nullopt,
                "[Error] sh: run error[exit status: 255]: \n"},
        RunCase{"ill-formed stderr becomes U+FFFD per maximal subpart", "sh",
                sh("printf 'x\\377y\\342\\202z\\300\\257' >&2; exit 3"), std::nullopt,
                "[Error] sh: run error[exit status: 3]: x\uFFFDy\uFFFDz\uFFFD\uFFFD\n"},
        RunCase{"ended by SIGTERM", "sh", sh("kill -TERM $$"), std::nullopt,
                "[Error] sh: run error[signal: 15 (SIGTERM)]: \n"},
        RunCase{"ended by SIGKILL after writing", "sh", sh("echo out; echo bye >&2; kill -KILL $$"), std::nullopt,
                "[Error] sh: run error[signal: 9 (SIGKILL)]: bye\n\n"},
        RunCase{"invalid UTF-8 on stdout with code 0", "sh", sh("printf 'ok\\377'"), std::nullopt,
                "[Error] sh: read msg failed.\n"},
        RunCase{"surrogate code point on stdout is not UTF-8", "sh", sh("printf '\\355\\240\\200'"), std::nullopt,
                "[Error] sh: read msg failed.\n"},
        RunCase{"invalid UTF-8 on stdout with code 2 is a run error", "sh", sh("printf '\\377'; exit 2"), std::nullopt,
                "[Error] sh: run error[exit status: 2]: \n"},
        // What a run keeps of each stream is bounded: past the bound the rest
        // is read (the program is never left blocked) and dropped, and the
        // run fails, whatever the program's exit status.
        RunCase{"standard output up to the bound is kept", "sh",
                sh("head -c " + std::to_string(output_limit) + " /dev/zero | tr '\\0' a"),
                std::string(output_limit, 'a'), ""},
        RunCase{"standard output past the bound fails the run", "sh",
                sh("head -c " + std::to_string(3 * output_limit + 1) + " /dev/zero | tr '\\0' a"), std::nullopt,
                "[Error] sh wrote more than 1 MiB to its standard output; the rest was dropped.\n"},
        RunCase{"standard error past the bound fails the run", "sh",
                sh("head -c " + std::to_string(output_limit + 1) + " /dev/zero >&2; echo done"), std::nullopt,
                "[Error] sh wrote more than 1 MiB to its standard error; the rest was dropped.\n"},
        RunCase{"program not on PATH",
                "kvm-no-such-program",
                {},
                std::nullopt,
                "[Error] output kvm-no-such-program failed.\n"},
        RunCase{"path of a file that is not executable",
                "/dev/null",
                {},
                std::nullopt,
                "[Error] output /dev/null failed.\n"},
        RunCase{"NUL inside an argument cannot be passed",
                "printf",
                {std::string("a\0b", 3)},
                std::nullopt,
                "[Error] output printf failed.\n"},
        RunCase{"blanks, quotes and semicolon stay one argument",
                "printf",
                {"<%s>", "a b 'c' \"d\"; echo $HOME * \\n"},
                "<a b 'c' \"d\"; echo $HOME * \\n>",
                ""},
        RunCase{
            "every text is one argument, empty ones included", "printf", {"<%s>", "x y", "", ";"}, "<x y><><;>", ""},
        RunCase{"program name is argv[0]", "sh", sh("printf %s \"$0\""), "sh", ""},
        RunCase{"standard input is at end of file at once", "sh", sh("if read line; then echo got; else echo eof; fi"),
                "eof\n", ""}),
    [](const auto& row) { return test::case_name(row.param.what); });

// A failure's reason is its log line in one line, without "[Error] ": what
// /api/device shows, to be found again in the journal.
TEST(RunCommand, FailureReasonIsTheLoggedLineInOneLine) {
    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
        std::string reason;
    };
    // In the first row the two blank lines are skipped, the tab and the last blank are trimmed,
    // and "more" is dropped. When standard error is empty the reason ends after the colon:
    // run_command does not fall back on standard output, though the script printed "out".
    const std::vector<Case> cases = {
        {"first non-blank line of standard error, trimmed, tabs made blanks", "sh",
         sh("printf '\n  \n\tError: NetworkManager is not running. \nmore\n' >&2; exit 8"),
         "sh: run error[exit status: 8]: Error: NetworkManager is not running."},
        {"nothing on standard error", "sh", sh("echo out; exit 3"), "sh: run error[exit status: 3]: "},
        {"ended by a signal", "sh", sh("echo bye >&2; kill -TERM $$"), "sh: run error[signal: 15 (SIGTERM)]: bye"},
        {"output not UTF-8", "sh", sh("printf 'ok\377'"), "sh: read msg failed."},
        {"not started", "kvm-no-such-program", {}, "output kvm-no-such-program failed."},
    };
    for (const auto& c : cases) {
        // Keeps the expected error lines out of the test's own output; the text is not read here.
        test::CapturedFd err(STDERR_FILENO);
        const auto result = run_command(c.program, c.args);
        err.restore();
        // Stops at a run that succeeded, since the next line reads the error of a failed one.
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().reason, c.reason) << c.what;
    }
}

TEST(RunCommand, FullPipeOfStderrBeforeStdoutDoesNotBlock) {
    ::alarm(60);  // a deadlock ends the test program instead of hanging the suite
    test::CapturedFd err(STDERR_FILENO);
    // Each stream gets more than a Linux pipe holds by default (64 KiB), and standard error is
    // filled first. A reader that emptied standard output before looking at standard error would
    // wait for a program that is itself blocked on writing. Both amounts stay below the 1 MiB
    // bound, so nothing is dropped.
    const auto result =
        run_command("sh", sh("head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 200000 /dev/zero | tr '\\0' o"));
    const std::string log = err.text();
    err.restore();
    ::alarm(0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, std::string(200000, 'o'));
    EXPECT_EQ(log, "");
}

TEST(RunCommand, LargeStderrOfFailingRunIsLoggedWhole) {
    ::alarm(60);
    test::CapturedFd err(STDERR_FILENO);
    const auto result = run_command("sh", sh("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 4"));
    const std::string log = err.text();
    err.restore();
    ::alarm(0);
    EXPECT_FALSE(result.has_value());
    // The log keeps all 100000 bytes, unlike the reason of run_for_effect, which is cut. tr adds
    // no line feed, so there is only the one that ends the log line.
    EXPECT_EQ(log, "[Error] sh: run error[exit status: 4]: " + std::string(100000, 'e') + "\n");
}

TEST(RunCommand, SignalWithPossibleCoreDump) {
    // Whether a core is written depends on the host's core settings; the
    // status text must have the signal part either way.
    test::CapturedFd err(STDERR_FILENO);
    // $$ is the shell's own process id, so the program that was run is the one the signal ends.
    const auto result = run_command("sh", sh("kill -ABRT $$"));
    const std::string log = err.text();
    err.restore();
    EXPECT_FALSE(result.has_value());
    EXPECT_TRUE(log == "[Error] sh: run error[signal: 6 (SIGABRT)]: \n" ||
                log == "[Error] sh: run error[signal: 6 (SIGABRT) (core dumped)]: \n")
        << log;
}

// The child must hold no other descriptor of its own output pipes: a copy
// of a write end would keep a concurrent reader waiting for end of file.
TEST(RunCommand, ChildHoldsNoExtraPipeEnds) {
    // /proc/self is ls itself, so the listing shows the descriptors a program started by
    // run_command really has, besides the one ls opens to read the directory.
    const auto listing = run_command("ls", {"-l", "/proc/self/fd"});
    ASSERT_TRUE(listing.has_value());
    std::map<std::string, std::string> target_of;  // fd -> link target
    std::istringstream lines(*listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // Takes the last word before the arrow: in "... 00:00 1 -> pipe:[42]" the key is "1", and
        // skipping the arrow's four characters leaves "pipe:[42]".
        const auto space = line.rfind(' ', arrow - 1);
        target_of[line.substr(space + 1, arrow - space - 1)] = line.substr(arrow + 4);
    }
    // Checked first because operator[] below would create an empty entry for a descriptor that is
    // not listed.
    ASSERT_TRUE(target_of.count("1") && target_of.count("2")) << *listing;
    EXPECT_EQ(target_of["0"], "/dev/null");
    EXPECT_NE(target_of["1"], target_of["2"]);
    for (const auto& [fd, target] : target_of) {
        if (fd == "1" || fd == "2") continue;
        // Both ends of a pipe show the same inode in their link text, so this catches a leaked
        // read end as well as a copied write end.
        EXPECT_NE(target, target_of["1"]) << "fd " << fd;
        EXPECT_NE(target, target_of["2"]) << "fd " << fd;
    }
}

TEST(RunCommand, ConcurrentCallsKeepTheirOwnOutputAndWholeLogLines) {
    test::CapturedFd err(STDERR_FILENO);
    constexpr int threads = 8;
    constexpr int rounds = 10;
    std::vector<std::thread> pool;
    // Each thread touches only its own element, and the checks run after the join, so no lock is
    // needed.
    std::vector<int> mismatches(threads, 0);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t, &mismatches] {
            for (int r = 0; r < rounds; ++r) {
                const std::string id = std::to_string(t) + "-" + std::to_string(r);
                if (t % 2 == 0) {
                    // The argument after the script becomes $0, so the id arrives as $1 and is
                    // never parsed as shell text.
                    const auto out = run_command("sh", {"-c", "printf %s \"$1\"", "sh", id});
                    if (!out || *out != id) ++mismatches[t];
                } else {
                    // Odd threads fail on purpose; the id has no line feed, so each failure must
                    // give exactly one log line.
                    const auto out = run_command("sh", {"-c", "printf %s \"$1\" >&2; exit 7", "sh", id});
                    if (out.has_value()) ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    const std::string log = err.text();
    err.restore();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    std::istringstream lines(log);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // rfind at position 0 tests for a prefix. Lines of two threads mixed together would leave
        // one that does not start this way.
        EXPECT_EQ(line.rfind("[Error] sh: run error[exit status: 7]: ", 0), 0u) << line;
    }
    // Four of the eight threads fail ten times each, which makes 40 lines; the succeeding threads
    // add none.
    EXPECT_EQ(count, threads / 2 * rounds);
}

// The reason is one line of bounded size whatever the program wrote.
TEST(RunForEffect, ReasonIsOneShortLine) {
    struct Case {
        const char* what;
        std::string script;
        std::string reason;
    };
    // Standard error is used if it has any text, then standard output, then the exit status or
    // signal. ESC and tab become blanks, so "a\tb\033[31mc" gives "a b [31mc", and the line end is
    // trimmed. In the last row 199 letters are followed by two-byte characters; the first would
    // end at byte 201 and is left out whole rather than split.
    const std::vector<Case> cases = {
        {"standard output when standard error is blank",
         "printf '  \\n' >&2; echo 'zip error: Nothing to do!'; exit 12", "zip error: Nothing to do!"},
        {"standard error first", "echo out; echo err >&2; exit 1", "err"},
        {"control characters become blanks", "printf 'a\\tb\\033[31mc\\r\\n' >&2; exit 1", "a b [31mc"},
        {"ill-formed UTF-8 replaced", "printf 'x\\377y' >&2; exit 1", "x\xEF\xBF\xBDy"},
        {"ended by a signal without a word", "kill -TERM $$", "sh: signal: 15 (SIGTERM)"},
        {"long line cut at a character boundary",
         "printf 'a%.0s' $(seq 199) >&2; printf '\\303\\251\\303\\251' >&2; exit 1", std::string(199, 'a')},
    };
    for (const auto& c : cases) {
        test::CapturedFd err(STDERR_FILENO);
        const auto done = run_for_effect("sh", {"-c", c.script});
        err.restore();
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error().reason, c.reason) << c.what;
    }
    // Success gives the standard output as it came, UTF-8 or not.
    test::CapturedFd err(STDERR_FILENO);
    // The byte FF makes run_command fail, but must come through here unchanged. What a succeeding
    // program writes to standard error is not logged.
    const auto done = run_for_effect("sh", {"-c", "printf 'a\\377'; echo noise >&2"});
    const std::string log = err.text();
    err.restore();
    ASSERT_TRUE(done);
    EXPECT_EQ(*done, "a\377");
    EXPECT_EQ(log, "");
}

TEST(RunForEffect, AProgramThatCannotBeStartedIsNamedAsTheReason) {
    test::CapturedFd err(STDERR_FILENO);
    const auto done = run_for_effect("kvm-no-such-program", {});
    const std::string log = err.text();
    err.restore();
    ASSERT_FALSE(done);
    // Reason and log line differ here, whereas run_command gives its log line as the reason.
    EXPECT_EQ(done.error().reason, "kvm-no-such-program could not be run");
    EXPECT_EQ(log, "[Error] output kvm-no-such-program failed.\n");
}

// A run past its time limit is killed with what it started, SIGTERM blocked
// or not, and fails with a reason that says so, logged as an error.
TEST(RunForEffect, ARunPastItsTimeLimitIsEndedAndSaysSo) {
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "SIGTERM blocked" : "default signals");
        test::CapturedFd err(STDERR_FILENO);
        const auto t0 = std::chrono::steady_clock::now();
        // The background sleep inherits the output pipes. If only the shell were killed, the sleep
        // would hold them open and a reader waiting for end of file would stay until it ended.
        const auto run =
            run_for_effect("sh", {"-c", "sleep 60 & wait"},
                           SpawnOptions{.sigterm_blocked = blocked, .time_limit = std::chrono::milliseconds(300)});
        const auto took = std::chrono::steady_clock::now() - t0;
        const std::string logged = err.text();
        err.restore();
        ASSERT_FALSE(run);
        // The limit of 300 ms is told as 1 s, not as 0 s.
        EXPECT_EQ(run.error().reason, "sh did not finish within 1 s and was ended");
        EXPECT_EQ(logged, "[Error] sh did not finish within 1 s and was ended.\n");
        // Far below the sleep: the limit ended it, not the program.
        EXPECT_LT(took, std::chrono::seconds(30));
        // Signal 0 delivers nothing; the call serves only for the number of processes it returns.
        EXPECT_EQ(signal_running_processes(0), 0u) << "a child outlived its run";
    }
    EXPECT_EQ(ran_too_long("systemctl", std::chrono::seconds(20)),
              "systemctl did not finish within 20 s and was ended");
}

// Once the service is stopping, a run its stop ended (SIGTERM) and one it
// kept from starting are no failures of the host: each is one plain line on
// standard output, and nothing on standard error. The exit code tells what
// went wrong (0: nothing).
int stop_of_the_service_in_a_child() {
    test::CapturedFd out(STDOUT_FILENO);
    test::CapturedFd err(STDERR_FILENO);
    // Runs in its own thread because run_for_effect returns only when the program has ended. exec
    // replaces the shell, so the signal reaches the sleep itself and no other process is left.
    auto running = std::async(std::launch::async, [] { return run_for_effect("sh", {"-c", "exec sleep 60"}); });
    while (signal_running_processes(0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Refusing comes before signalling: in the other order a process started between the two calls
    // would miss the signal.
    refuse_new_processes();
    signal_running_processes(SIGTERM);
    // Waits for the run to end, so its log line is written before the captured text is read.
    const auto ended = running.get();
    const auto refused = run_for_effect("true", {});
    const std::string logged = out.text();
    const std::string errors = err.text();
    // One bit for each check, so the exit code can name several at once: 5 means the ended run's
    // reason (1) and the logged lines (4) were wrong.
    int failed = 0;
    if (ended || ended.error().reason != "sh was ended: the service is stopping") failed |= 1;
    if (refused || refused.error().reason != "true was not started: the service is stopping") failed |= 2;
    if (logged !=
        "sh: run ended by the service's stop[signal: 15 (SIGTERM)]\n"
        "true was not started: the service is stopping\n")
        failed |= 4;
    if (!errors.empty()) failed |= 8;
    return failed;
}

TEST(RunForEffectDeathTest, RunsTheServicesStopEndedOrKeptFromStartingAreNoErrors) {
    // In this style GoogleTest starts the test program anew for the child, which suits a body that
    // starts a thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child without running destructors or exit handlers. The refusal of new
    // processes ends with it, so other tests can still start programs.
    EXPECT_EXIT(std::_Exit(stop_of_the_service_in_a_child()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kvm
