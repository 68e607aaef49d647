/*
 * Tests the messages to the service manager: ServiceNotifier sends texts such as READY=1 to a
 * socket given by name or taken from the environment, and LoopWatchdog sends WATCHDOG=1 through it
 * while the server's event loops answer. A NotifySocket plays the receiving end. The watchdog
 * tests run on a real two-worker server, one of whose loops can be held by stall() and let go by
 * release(), so that pings can be seen to stop and to return.
 */
#include "main/service_notify.h"
#include "main/application.h"

#include "http/server.h"

#include "../support/notify_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kvm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ServiceNotifier, SendsToPathsAndAbstractNames) {
    for (bool abstract : {false, true}) {
        SCOPED_TRACE(abstract ? "abstract name" : "path");
        NotifySocket socket(abstract);
        ServiceNotifier notifier(socket.name());
        ASSERT_TRUE(notifier.active());
        EXPECT_TRUE(notifier.notify("READY=1"));
        EXPECT_EQ(socket.receive(2s), "READY=1");
        EXPECT_TRUE(notifier.notify("STOPPING=1"));
        EXPECT_EQ(socket.receive(2s), "STOPPING=1");
    }
}

TEST(ServiceNotifier, InactiveWithoutAUsableAddress) {
    // An address has to be absolute or abstract and fit into a Unix socket address; the last one,
    // 201 characters long, does not. The interval is then zero as well, although one second was
    // asked for.
    const std::vector<std::string> addresses = {"", "relative/path", "run/notify",
                                                std::string(1, '/') + std::string(200, 'x')};
    for (const auto& address : addresses) {
        ServiceNotifier notifier(address, 1s);
        EXPECT_FALSE(notifier.active()) << address;
        EXPECT_FALSE(notifier.notify("READY=1")) << address;
        EXPECT_EQ(notifier.watchdog_interval().count(), 0) << address;
    }
    // A socket that nobody listens on: the message is lost, nothing hangs.
    ServiceNotifier gone("/nonexistent/kvm-notify");
    EXPECT_TRUE(gone.active());
    EXPECT_FALSE(gone.notify("READY=1"));
}

TEST(ServiceNotifier, FromEnvironmentTakesTheVariablesAway) {
    struct Case {
        const char* what;
        const char* socket;  // null: unset
        const char* usec;
        std::string pid;
        bool active;
        std::chrono::microseconds interval;
    };
    const std::string own_pid = std::to_string(::getpid());
    // The parent's number is a readable process number that is not this process's own, which is
    // the case in which the watchdog is meant for someone else.
    const std::string parent_pid = std::to_string(::getppid());
    // The interval is in microseconds: 20000000 gives 20 s and 500000 gives 500 ms. Without a
    // socket, or with a number that cannot be read, it is zero, but a bad interval leaves the
    // notifier active.
    const std::vector<Case> cases = {
        {"no socket", nullptr, "1000000", "", false, 0us},
        {"socket alone", "/run/systemd/notify", nullptr, "", true, 0us},
        {"watchdog for any process", "/run/systemd/notify", "20000000", "", true, 20s},
        {"watchdog for this process", "@notify", "500000", own_pid, true, 500ms},
        {"watchdog for another process", "/run/systemd/notify", "20000000", parent_pid, true, 0us},
        {"unreadable interval", "/run/systemd/notify", "20s", "", true, 0us},
        {"unreadable pid", "/run/systemd/notify", "20000000", "self", true, 0us},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        // A null entry stays unset because the variables were cleared above, whatever the test run
        // or an earlier case had left in them.
        if (c.socket) ::setenv("NOTIFY_SOCKET", c.socket, 1);
        if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
        if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
        const auto notifier = ServiceNotifier::from_environment();
        EXPECT_EQ(notifier.active(), c.active);
        EXPECT_EQ(notifier.watchdog_interval(), c.interval);
        // The variables are gone after the call, even the ones that were not usable, so a child
        // process started later does not inherit them.
        EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
        EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
    }
}

/// A server with two workers on a free loopback port.
class WatchedServer : public ::testing::Test {
protected:
    void SetUp() override {
        ServerSettings settings;
        settings.workers = 2;
        handlers_ = make_handler_pool(settings);
        server_.emplace(settings, *handlers_,
                        [](std::string& error) -> std::unique_ptr<Site> { return Application::assemble(error); });
        boost::system::error_code ec;
        // Port 0 lets the system pick a free port, so tests running side by side do not collide.
        ASSERT_TRUE(server_->bind({boost::asio::ip::make_address("127.0.0.1"), 0}, ec)) << ec.message();
        std::string error;
        ASSERT_TRUE(server_->start(error)) << error;
    }
    void TearDown() override {
        // Comes before stop(), so that a held loop can return. The notifier and the watchdog are
        // locals of the test body and are already destroyed by then.
        release();  // a test that failed while a loop was held
        if (server_) server_->stop(false);
    }

    /// Holds worker `index`'s event loop until release(): a task on the loop
    /// that does not return, as a loop stuck in a system call would.
    void stall(std::size_t index) {
        // Shared with the posted task, because the wait below may give up and return while the
        // task has yet to run.
        auto started = std::make_shared<std::promise<void>>();
        auto running = started->get_future();
        server_->post_to_worker(index, [this, started] {
            started->set_value();
            std::unique_lock lock(mutex_);
            released_cv_.wait(lock, [this] { return released_; });
        });
        // Waits until the task is running, so that when stall() returns the loop is really held
        // and not just about to be.
        ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
    }
    void release() {
        std::lock_guard lock(mutex_);
        // Never set back to false: a stall() after release() would let its loop go at once.
        // Calling release() a second time, as TearDown() does, changes nothing.
        released_ = true;
        released_cv_.notify_all();
    }

    std::unique_ptr<BlockingPool> handlers_;  // outlives server_
    std::optional<HttpServer> server_;
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
};

// Counts the pings and fails the test on any other message, so a count of zero cannot hide an
// unexpected text.
std::size_t pings(const std::vector<std::string>& messages) {
    std::size_t n = 0;
    for (const auto& m : messages) {
        EXPECT_EQ(m, "WATCHDOG=1");
        n += m == "WATCHDOG=1";
    }
    return n;
}

// Interval 400 ms: a probe every 100 ms, and a ping after it while all is
// well. The counts leave room for a loaded machine, where a round may be
// missed now and then.
TEST_F(WatchedServer, PingsOnlyWhileEveryLoopAnswers) {
    NotifySocket socket;
    ServiceNotifier notifier(socket.name(), 400ms);
    LoopWatchdog watchdog(notifier, *server_);

    EXPECT_GE(pings(socket.receive_during(2s)), 3u) << "no steady pings while both loops answer";

    // Only one of the two loops is held; the other still answers, and that must not be enough for
    // a ping.
    stall(1);
    // A ping may still be under way for the round the loop answered before
    // it stalled; after that, none.
    socket.receive_during(250ms);
    EXPECT_EQ(pings(socket.receive_during(1500ms)), 0u) << "pings went on with a stuck loop";

    release();
    EXPECT_TRUE(socket.receive(5s).has_value()) << "no ping once the loop answers again";
    EXPECT_GE(pings(socket.receive_during(2s)), 3u);

    watchdog.stop();
    // Takes in what was sent before stop() took effect, so the count that follows covers only
    // later messages.
    socket.receive_during(200ms);
    EXPECT_EQ(pings(socket.receive_during(500ms)), 0u) << "pings after stop()";
}

TEST_F(WatchedServer, NothingWithoutAWatchdogInterval) {
    NotifySocket socket;
    // The address is usable but no interval is given, so the silence comes from the missing
    // interval and not from an inactive notifier.
    ServiceNotifier notifier(socket.name());
    LoopWatchdog watchdog(notifier, *server_);
    EXPECT_EQ(socket.receive_during(400ms).size(), 0u);
}

}  // namespace
}  // namespace kvm
