#include "http/worker.h"

#include "http/connection.h"

#include <algorithm>
#include <csignal>
#include <malloc.h>
#include <vector>

namespace kvm {

namespace {

// How often a worker looks for connections that overran their time (and for
// clients that left behind bytes they sent ahead).
// Deadlines are checked by this one timer rather than armed per read and
// write, which would cost two timer updates in the kernel for every request.
constexpr std::chrono::milliseconds sweep_interval{250};

// Connections a worker must have held before it gives memory back when most
// of them have gone (fewer cost too little to be worth it).
constexpr std::size_t trim_after_connections = 256;

}  // namespace

void Worker::connection_ended() {
    if (ending) return;
    if (draining && open.empty()) {
        if (grace_timer) grace_timer->cancel();
        if (sweep_timer) sweep_timer->cancel();
    }
}

void Worker::sweep() {
    if (draining && open.empty()) return;
    if (!sweep_timer) sweep_timer.emplace(ioc);
    sweep_timer->expires_after(sweep_interval);
    sweep_timer->async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        const auto now = Clock::now();
        std::vector<Connection*> current(open.begin(), open.end());
        for (Connection* c : current) {
            c->close_if_late(now);
            c->notice_leaving();
        }
        give_back_memory();
        sweep();
    });
}

void Worker::give_back_memory() {
    // The allocator keeps what a flood of connections took for the next one,
    // in every thread's arena. Once most of those connections have gone, the
    // free pages go back to the system.
    const std::size_t now = open.size();
    peak_open = std::max(peak_open, now);
    if (peak_open >= trim_after_connections && now <= peak_open / 4) {
        ::malloc_trim(0);
        peak_open = now;
    }
}

bool Worker::handling() const {
    return std::any_of(open.begin(), open.end(), [](const Connection* c) { return c->handling(); });
}

void Worker::drain(std::chrono::seconds grace) {
    if (draining) return;
    draining = true;
    guard.reset();
    std::vector<Connection*> current(open.begin(), open.end());
    for (Connection* c : current) c->close_if_idle();
    if (open.empty() && sweep_timer) sweep_timer->cancel();
    if (open.empty()) return;
    grace_timer.emplace(ioc, grace);
    grace_timer->async_wait([this](boost::system::error_code ec) {
        if (!ec) grace_over();
    });
}

// The grace for requests in progress is over. Those whose handler still
// waits are answered once their work is ended; whatever else is still
// running stops with the loop.
void Worker::grace_over() {
    if (!handling() || !settings->end_work) return ioc.stop();
    settings->end_work(SIGTERM);
    grace_timer->expires_after(settings->kill_after);
    grace_timer->async_wait([this](boost::system::error_code ec) {
        if (ec) return;
        settings->end_work(SIGKILL);
        grace_timer->expires_after(settings->final_write_time);
        grace_timer->async_wait([this](boost::system::error_code e) {
            if (!e) ioc.stop();
        });
    });
}

}  // namespace kvm
