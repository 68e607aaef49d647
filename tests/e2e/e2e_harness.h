#pragma once
// End-to-end test harness: runs the shipped service binary on the simulated
// controller (sim/) and talks HTTP to it.
//
// The program e2e_tests re-executes itself under `sim/enter --private-net`
// (e2e_main.cpp), so every test process has its own network namespace (port
// 8100 is free in each), the sysfs fixture, the fake dpkg/nmcli/systemctl first
// on PATH and a fresh state folder ($KT_SIM_STATE). Under ctest every test case
// is its own process; tests that share one process should derive from
// `SimTest`, which restores the default device before each test.
//
// Usage:
//   TEST_F(PageTest, Shows...) {
//       kvm::e2e::Service service;                 // started and accepting
//       auto reply = kvm::e2e::http("GET", "/");
//       EXPECT_EQ(reply.status, 200);
//       EXPECT_EQ(service.stop(), 0);
//   }
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

namespace kvm::e2e {

using namespace std::chrono_literals;

/// The project's source folder (sim/ and templates/ live there).
std::filesystem::path source_dir();
/// The service binary under test (the build's keltran-vexa-manager).
std::filesystem::path service_binary();
/// The emulator that runs this build's programs (a cross build's tests run
/// under qemu-user): the words of $KVM_TEST_EMULATOR split at spaces, or
/// nothing when it is unset or empty. Programs of this build are started with
/// these words in front.
std::vector<std::string> emulator_prefix();

/// How long to wait for work that runs many host programs through the
/// service: `limit` natively, four times as long under an emulator, where
/// the service runs an order of magnitude slower.
std::chrono::milliseconds patience(std::chrono::milliseconds limit);

/// A running instance of the service binary in its own working folder, with
/// its standard output and standard error captured to files. Not copyable.
class Service {
public:
    struct Options {
        /// Working folder of the process; empty: a fresh temporary folder that
        /// is removed with the Service (unless KVM_E2E_KEEP is set).
        std::filesystem::path workdir{};
        /// Wait until 127.0.0.1:8100 accepts connections before returning
        /// from the constructor; throws std::runtime_error (with the captured
        /// standard error) when the process ends or the time runs out first.
        bool wait_until_ready = true;
        std::chrono::milliseconds ready_timeout = 10s;
        /// Standard output and standard error go to a pipe whose reading end
        /// is already closed (a log collector that went away); nothing is
        /// captured then.
        bool output_reader_gone = false;
        /// Called with the two log files, already created (empty), just
        /// before the process is started: the process writes to these very
        /// files (device and inode), so a test can name them to it.
        std::function<void(const std::filesystem::path& out_log, const std::filesystem::path& err_log)> before_start{};
    };

    /// Starts the binary without arguments (see Options).
    Service();
    explicit Service(Options options);
    /// Kills the process (SIGKILL) if it still runs and waits for it.
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    /// Standard output / standard error written so far.
    std::string out() const;
    std::string err() const;
    /// The process's working folder (where it creates ./static).
    const std::filesystem::path& workdir() const { return workdir_; }
    pid_t pid() const { return pid_; }
    /// Whether the process is still running (reaps it when it has ended).
    bool running();
    /// What became of the process (still running, its exit status or the
    /// signal that ended it) and the last lines of its standard error; safe
    /// from any thread. A request that fails says this of every live Service.
    std::string report() const;

    /// Sends `sig` and waits up to `timeout` for the process to end, then
    /// kills it with SIGKILL. Returns its status: the exit code when it
    /// exited, minus the signal number when a signal ended it. On a process
    /// that already ended, returns its status without sending anything.
    int stop(int sig = SIGTERM, std::chrono::milliseconds timeout = 35s);
    /// Waits up to `timeout` for the process to end by itself; its status as
    /// for stop(), or nothing when it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);

private:
    void reap(int wait_status);
    /// Kills a running process, reaps it and removes the scratch folder.
    void shut_down();

    std::filesystem::path scratch_;  // harness folder: logs, maybe the workdir
    std::filesystem::path workdir_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

/// Header fields in the order received (names as sent).
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0;
    Headers headers;
    std::string body;
    /// Value of the first header field named `name` (case-insensitive), or
    /// nothing when there is none.
    std::optional<std::string> header(std::string_view name) const;
};

/// Sends one HTTP/1.1 request to 127.0.0.1:`port` on a new connection and
/// reads the answer. Adds "Host" and "Connection: close" unless `headers`
/// holds them, and "Content-Length" for a non-empty body unless `headers`
/// holds "Content-Length" or "Transfer-Encoding". Throws std::runtime_error
/// on a connection failure, a malformed answer or after `timeout`: what
/// failed, after how long, and each live Service's report().
HttpReply http(std::string_view method, std::string_view target, std::string_view body = {},
               const Headers& headers = {}, std::chrono::milliseconds timeout = 30s, unsigned short port = 8100);

/// Connects to 127.0.0.1:`port`, writes `bytes` as they are and returns every
/// byte the server sent until it closed the connection or `timeout` passed.
/// `closed` (when given) tells which of the two ended the exchange.
std::string raw_exchange(std::string_view bytes, std::chrono::milliseconds timeout = 10s, bool* closed = nullptr,
                         unsigned short port = 8100);

/// The value of the single- or double-quoted script string assigned to the
/// script variable `name` in `page` (as in `var name = '...';`), with the
/// script language's backslash escapes decoded (\\ \' \" \n \r \t \b \f \v \0
/// \xHH \uHHHH \u{H...}, line continuations; an unknown escape is the character
/// itself). Throws std::runtime_error when there is no such assignment, the
/// string is not closed on its line, or an escape is malformed.
std::string script_string(std::string_view page, std::string_view name);

/// The simulated controller's state ($KT_SIM_STATE); sim/README.md documents
/// the files.
namespace sim {

/// The state folder.
std::filesystem::path state_dir();
/// Argument vectors the fakes recorded since the last clear, in call order;
/// element 0 is the program's base name ("nmcli").
std::vector<std::vector<std::string>> calls();
/// Forgets the recorded calls.
void clear_calls();
/// Writes `content` to the state file `relpath` (e.g. "model", "edition",
/// "devices/eth0"), creating folders as needed.
void write_file(const std::filesystem::path& relpath, std::string_view content);
/// Reads the state file `relpath`; throws when it cannot be read.
std::string read_file(const std::filesystem::path& relpath);
/// Sets the "key=value" line of the state file `relpath` (a device or a
/// connection profile) to `value`, appending the line when the key is new.
void set_value(const std::filesystem::path& relpath, std::string_view key, std::string_view value);
/// Removes the state file `relpath` (no error when it is missing).
void remove_file(const std::filesystem::path& relpath);
/// Restores the default device (sim/state-init --reset) and empties calls.log.
void reset();

}  // namespace sim

/// Base fixture for e2e tests: restores the simulated controller's default
/// state before each test.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { sim::reset(); }
};

}  // namespace kvm::e2e
