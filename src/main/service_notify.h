#pragma once
// Telling systemd how the service is doing: READY=1 once it listens,
// STOPPING=1 when it begins to stop, and WATCHDOG=1 while every worker's
// event loop answers. These are datagrams to the socket that systemd names in
// NOTIFY_SOCKET; without that variable nothing is sent.
#include "base/stoppable_thread.h"
#include "base/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

namespace kvm {

class HttpServer;

/// The service manager's notification socket.
class ServiceNotifier {
public:
    /// Inactive: sends nothing.
    ServiceNotifier() = default;
    /// Sends to the socket at `address`: a path, or an abstract name written
    /// with "@" in front. Inactive when the address is empty, not absolute
    /// or abstract, or too long for a socket address.
    explicit ServiceNotifier(std::string_view address, std::chrono::microseconds watchdog = {});

    /// From the environment: the socket from NOTIFY_SOCKET, the watchdog
    /// interval from WATCHDOG_USEC when WATCHDOG_PID is unset or names this
    /// process. Removes the three variables, so that host programs do not
    /// inherit them; call it before any other thread is started.
    static ServiceNotifier from_environment();

    /// Whether there is a socket to send to.
    bool active() const { return static_cast<bool>(fd_); }
    /// The interval within which systemd expects WATCHDOG=1; zero when it
    /// expects none.
    std::chrono::microseconds watchdog_interval() const { return watchdog_; }

    /// Sends `state` ("READY=1", ...) as one datagram; false when inactive or
    /// the send failed. Never blocks; safe to call from any thread.
    bool notify(std::string_view state) const;

private:
    UniqueFd fd_;
    sockaddr_un address_{};
    socklen_t address_size_ = 0;
    std::chrono::microseconds watchdog_{};
};

/// Sends WATCHDOG=1 every quarter of the notifier's watchdog interval, but
/// only when every worker's event loop ran the probe it was given one period
/// before. A loop that is stuck runs no probe: the pings stop, and systemd,
/// after its interval without one, restarts the service. Runs on a thread of
/// its own; does nothing when the notifier has no watchdog interval.
class LoopWatchdog {
public:
    /// Starts probing `server`'s workers, which must have been started.
    LoopWatchdog(const ServiceNotifier& notifier, HttpServer& server);
    /// Stops it.
    ~LoopWatchdog();
    LoopWatchdog(const LoopWatchdog&) = delete;
    LoopWatchdog& operator=(const LoopWatchdog&) = delete;

    /// Stops probing and pinging, and waits for its thread; safe to call more
    /// than once, from any thread but the watchdog's own.
    void stop();

private:
    // What the probes and the watchdog's thread share; held by the probes
    // still queued on a loop, so it outlives the watchdog if need be.
    struct Probes {
        std::unique_ptr<std::atomic<std::uint64_t>[]> answered;  // per worker: the round of the last probe it ran
    };

    void probe_and_ping(const std::stop_token& stop);

    const ServiceNotifier& notifier_;
    HttpServer& server_;
    std::shared_ptr<Probes> probes_ = std::make_shared<Probes>();
    StoppableThread thread_;
};

}  // namespace kvm
