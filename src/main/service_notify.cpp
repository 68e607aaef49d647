/*
 * Reports the service's state as datagrams to the socket named in NOTIFY_SOCKET, and feeds the
 * systemd watchdog only while the server's worker loops respond. ServiceNotifier holds the socket
 * and the interval; LoopWatchdog runs a thread that posts numbered probes to the workers and pings
 * once all have answered the current round. Without a usable socket or interval, no thread is
 * started.
 */
#include "main/service_notify.h"

#include "base/ascii_text.h"
#include "http/server.h"

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kvm {
namespace {

// Copies the value before removing the variable, as the pointer from getenv may not outlive it.
// Programs started later do not inherit the variable. Changing the environment is not thread-safe,
// so call this before other threads use it.
std::string take_variable(const char* name) {
    const char* value = std::getenv(name);
    std::string text = value ? value : "";
    ::unsetenv(name);
    return text;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string_view address, std::chrono::microseconds watchdog) {
    if (address.empty() || (address.front() != '/' && address.front() != '@')) return;
    // Leaves room for the terminating NUL of a path.
    if (address.size() >= sizeof address_.sun_path) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, address.data(), address.size());
    if (address.front() == '@') address_.sun_path[0] = '\0';  // an abstract name: no terminating NUL either
    // An abstract name is delimited by this length alone, so one byte too many would name another
    // socket. With the path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6.
    address_size_ =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address.front() == '/' ? 1 : 0));
    // Non-blocking, so a full receiver makes notify return false instead of stalling its caller.
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd_) watchdog_ = watchdog;
}

ServiceNotifier ServiceNotifier::from_environment() {
    const std::string socket = take_variable("NOTIFY_SOCKET");
    const std::string usec = take_variable("WATCHDOG_USEC");
    const std::string pid = take_variable("WATCHDOG_PID");
    std::uint64_t interval = 0;
    pid_t for_pid = 0;
    // A watchdog meant for another process (the variables were inherited)
    // is not ours to feed.
    const bool ours = pid.empty() || (parse_decimal(pid, for_pid) && for_pid == ::getpid());
    if (!ours || !parse_decimal(usec, interval)) interval = 0;
    return ServiceNotifier(socket, std::chrono::microseconds(interval));
}

bool ServiceNotifier::notify(std::string_view state) const {
    if (!fd_) return false;
    const ssize_t n = ::sendto(fd_.get(), state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address_), address_size_);
    return n == static_cast<ssize_t>(state.size());
}

LoopWatchdog::LoopWatchdog(const ServiceNotifier& notifier, HttpServer& server) : notifier_(notifier), server_(server) {
    if (!notifier_.active() || notifier_.watchdog_interval().count() <= 0) return;
    // The counters start at 0, like `sent`, so round 1 reaches every worker; they must exist
    // before the thread starts.
    probes_->answered = std::make_unique<std::atomic<std::uint64_t>[]>(server_.worker_count());
    thread_ = StoppableThread("watchdog", [this](std::stop_token stop) { probe_and_ping(stop); });
}

LoopWatchdog::~LoopWatchdog() { stop(); }

void LoopWatchdog::stop() { thread_.stop(); }

void LoopWatchdog::probe_and_ping(const std::stop_token& stop) {
    // A 30 s interval gives a round every 7.5 s, so one missed round does not yet use up the
    // interval.
    const auto period =
        std::max<std::chrono::microseconds>(notifier_.watchdog_interval() / 4, std::chrono::microseconds(1000));
    const std::size_t workers = server_.worker_count();
    std::vector<std::uint64_t> sent(workers, 0);  // per worker: the round of the last probe posted to it
    for (std::uint64_t round = 1;; ++round) {
        for (std::size_t i = 0; i < workers; ++i) {
            // A loop that has not run its last probe gets no other: probes
            // would only pile up behind whatever holds it.
            if (probes_->answered[i].load() != sent[i]) continue;
            sent[i] = round;
            // Captures a copy of probes_ rather than `this`, so a probe that runs late does not
            // reach into this object.
            server_.post_to_worker(i, [probes = probes_, i, round] { probes->answered[i].store(round); });
        }
        if (!sleep_unless_stopped(stop, period)) return;
        bool all_answered = true;
        for (std::size_t i = 0; i < workers; ++i)
            if (probes_->answered[i].load() != round) all_answered = false;
        // A worker stuck on probe 5 gets no probe 6, and its late answer 5 does not equal 6, so
        // pings resume only after it answers a newer round in time.
        if (all_answered) notifier_.notify("WATCHDOG=1");
    }
}

}  // namespace kvm
