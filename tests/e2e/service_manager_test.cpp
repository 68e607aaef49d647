// The shipped binary under a service manager: READY=1 and STOPPING=1 on the
// socket named in NOTIFY_SOCKET, WATCHDOG=1 pings when WATCHDOG_USEC asks for
// them, and syslog priority prefixes on a stream that JOURNAL_STREAM names.
// (A stuck event loop stopping the pings: tests/main/service_notify_test.cpp.)
#include "e2e_harness.h"

#include "../support/notify_socket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Sets an environment variable (inherited by the service started next) for
// the lifetime of the object, then restores what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

Service::Options not_waiting() {
    Service::Options options;
    options.wait_until_ready = false;
    return options;
}

TEST(ServiceManager, ReadyOnceListeningAndStoppingWhenItStops) {
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(::strsignal(sig));
        NotifySocket socket;
        ScopedEnv env("NOTIFY_SOCKET", socket.name());
        Service service(not_waiting());
        EXPECT_EQ(socket.receive(patience(10s)), "READY=1") << service.err();
        // Ready means listening: the very next connection is served.
        EXPECT_EQ(http("GET", "/static/").status, 200u);
        // No watchdog was asked for: nothing more until it stops.
        EXPECT_EQ(socket.receive_during(300ms), std::vector<std::string>{});
        EXPECT_EQ(service.stop(sig), 0);
        EXPECT_EQ(socket.receive(1s), "STOPPING=1");
        EXPECT_EQ(socket.receive(100ms), std::nullopt);
    }
}

TEST(ServiceManager, WatchdogPingsWhenAskedForThisProcess) {
    struct Case {
        const char* what;
        const char* usec;  // null: unset
        bool other_pid;    // WATCHDOG_PID names another process (this test)
        bool pings;
    };
    const std::vector<Case> cases = {
        {"no WATCHDOG_USEC", nullptr, false, false},
        {"WATCHDOG_USEC of 400 ms", "400000", false, true},
        {"WATCHDOG_USEC meant for another process", "400000", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NotifySocket socket;
        ScopedEnv env("NOTIFY_SOCKET", socket.name());
        std::optional<ScopedEnv> usec;
        std::optional<ScopedEnv> pid;
        if (c.usec) usec.emplace("WATCHDOG_USEC", c.usec);
        if (c.other_pid) pid.emplace("WATCHDOG_PID", std::to_string(::getpid()));
        Service service(not_waiting());
        ASSERT_EQ(socket.receive(patience(10s)), "READY=1") << service.err();
        // A page request keeps host programs running meanwhile; their
        // handler threads are not the event loops.
        EXPECT_EQ(http("GET", "/").status, 200u);
        const auto got = socket.receive_during(patience(1500ms));
        for (const auto& m : got) EXPECT_EQ(m, "WATCHDOG=1");
        // One ping every 100 ms while all is well.
        if (c.pings) EXPECT_GE(got.size(), 5u);
        else EXPECT_EQ(got.size(), 0u);
        EXPECT_EQ(service.stop(), 0);
    }
}

TEST(ServiceManager, HostProgramsGetNoneOfItsVariables) {
    // A dpkg first on PATH that notes what it was given, then does its work.
    const auto bin = sim::state_dir() / "noting-bin";
    const auto noted = sim::state_dir() / "dpkg-env";
    std::filesystem::create_directories(bin);
    {
        std::ofstream wrapper(bin / "dpkg");
        wrapper << "#!/bin/sh\n"
                << "echo \"${NOTIFY_SOCKET-unset} ${WATCHDOG_USEC-unset} ${WATCHDOG_PID-unset}\" >>'" << noted.string()
                << "'\n"
                << "exec '" << (source_dir() / "sim/bin/dpkg").string() << "' \"$@\"\n";
    }
    std::filesystem::permissions(bin / "dpkg", std::filesystem::perms::owner_all);
    NotifySocket socket;
    ScopedEnv env("NOTIFY_SOCKET", socket.name());
    ScopedEnv usec("WATCHDOG_USEC", "30000000");
    ScopedEnv pid("WATCHDOG_PID", "1");  // another process's watchdog: the variables go all the same
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
    Service service(not_waiting());
    ASSERT_EQ(socket.receive(patience(10s)), "READY=1") << service.err();
    ASSERT_EQ(http("GET", "/").status, 200u);
    EXPECT_EQ(sim::read_file("dpkg-env"), "unset unset unset\n");
    EXPECT_EQ(service.stop(), 0);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string device_and_inode(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("stat " + file.string());
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Both streams of one run: the start line, a failed POST /close ("[Error]"
// on standard error) and a page ("[Debug]" lines on standard output).
struct Logs {
    std::string out;
    std::string err;
};

enum class Named { nothing, stdout_file, stderr_file, other_file, garbage };

Logs run_with_journal_stream(Named named) {
    sim::reset();
    sim::write_file("systemctl-error", "Failed to disable unit: Access denied\n");
    std::optional<ScopedEnv> env;
    Service::Options options;
    options.before_start = [&](const std::filesystem::path& out, const std::filesystem::path& err) {
        switch (named) {
            case Named::nothing: break;
            case Named::stdout_file: env.emplace("JOURNAL_STREAM", device_and_inode(out)); break;
            case Named::stderr_file: env.emplace("JOURNAL_STREAM", device_and_inode(err)); break;
            case Named::other_file: env.emplace("JOURNAL_STREAM", device_and_inode(sim::state_dir())); break;
            case Named::garbage: env.emplace("JOURNAL_STREAM", "journal"); break;
        }
    };
    Service service(options);
    EXPECT_EQ(http("POST", "/close").status, 200u);
    EXPECT_EQ(http("GET", "/").status, 200u);
    EXPECT_EQ(service.stop(), 0);
    return {service.out(), service.err()};
}

// The lines of `text` with their priority prefix taken off; fails the test
// for a line without one.
std::string without_prefixes(const std::string& text) {
    std::string plain;
    for (const auto& line : lines_of(text)) {
        const bool prefixed = line.size() >= 3 && line[0] == '<' && line[2] == '>' &&
                              (line[1] == '3' || line[1] == '6' || line[1] == '7');
        EXPECT_TRUE(prefixed) << "no priority prefix: " << line;
        plain += (prefixed ? line.substr(3) : line) + "\n";
    }
    return plain;
}

TEST(JournalStream, PrefixesExactlyOnTheStreamItNames) {
    const Logs plain = run_with_journal_stream(Named::nothing);
    ASSERT_THAT(plain.out, HasSubstr("\n[Debug] found net device: eth0\n"));
    ASSERT_THAT(plain.err, HasSubstr("[Error] systemctl: run error[exit status: 5]: Failed to disable unit"));
    EXPECT_EQ(plain.out.find('<'), std::string::npos);
    EXPECT_EQ(plain.err.find('<'), std::string::npos);

    // Byte for byte as without the variable when it names neither stream.
    for (Named named : {Named::other_file, Named::garbage}) {
        const Logs logs = run_with_journal_stream(named);
        EXPECT_EQ(logs.out, plain.out);
        EXPECT_EQ(logs.err, plain.err);
    }

    const Logs out_named = run_with_journal_stream(Named::stdout_file);
    EXPECT_EQ(out_named.err, plain.err);
    EXPECT_EQ(without_prefixes(out_named.out), plain.out);
    EXPECT_THAT(out_named.out, HasSubstr("<6>Starting server at http://0.0.0.0:8100\n"));
    EXPECT_THAT(out_named.out, HasSubstr("\n<7>[Debug] accepted host names: "));
    EXPECT_THAT(out_named.out, HasSubstr("\n<6>do close\n"));
    EXPECT_THAT(out_named.out, HasSubstr("\n<7>[Debug] found net device: eth0\n"));
    EXPECT_THAT(out_named.out, HasSubstr("\n<7>[Debug] found gpiochip: "));

    const Logs err_named = run_with_journal_stream(Named::stderr_file);
    EXPECT_EQ(err_named.out, plain.out);
    EXPECT_EQ(without_prefixes(err_named.err), plain.err);
    EXPECT_THAT(err_named.err, HasSubstr("<3>[Error] systemctl: run error[exit status: 5]: Failed to disable unit"));
}

}  // namespace
}  // namespace kvm::e2e
