#include "base/log.h"
#include "comm/run_command.h"
#include "fixed_values.h"
#include "main/handlers.h"

#include <chrono>

namespace kvm {
namespace {

// How long each run may take. The start waits for a one-shot unit whose
// `systemctl disable` reloads systemd: a second or two on a loaded
// controller. The stop only queues a job: one call that systemd answers at
// once. Together they stay below 30 s, which both a request in progress is
// given when the service stops and what a fleet tool's HTTP client waits for
// an answer by default: whatever hangs, the answer names it and arrives.
constexpr std::chrono::seconds disable_time_limit{20};
constexpr std::chrono::seconds stop_time_limit{5};

// The run's failure as the answer tells it: one that did not finish is named
// with its arguments, so the client learns which one hung.
std::string close_reason(const Failure& failure, std::string_view run, std::chrono::milliseconds limit) {
    if (failure.reason == ran_too_long("systemctl", limit))
        return std::string(run) + " did not finish within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s and was ended";
    return failure.reason;
}

}  // namespace

Answer do_close(const Request&, const AppData&, const LocalAddress&) {
    log_out("do close");
    // Both runs are made even when the first fails: a unit that could not be
    // disabled may still be stopped. The answer is the first failure's
    // reason, so "OK" means the unit is disabled and its stop is under way.
    // The service's user may not change unit files; the one-shot unit it
    // starts disables this one as root, and the start waits for it to end,
    // so its failure is this run's. Once the service is stopping (the first
    // run may have been ended by that stop), nothing more is started.
    const std::string disable_run = "systemctl start " + std::string(own_disable_unit);
    const auto disabled = run_for_effect("systemctl", {"start", std::string(own_disable_unit)},
                                         SpawnOptions{.time_limit = disable_time_limit});
    // The stop job sends SIGTERM to every process of this unit, the
    // systemctl that queued it too, often before that one has exited. So it
    // only queues the job (--no-block: waiting for a stop that waits for its
    // own end could never succeed) and runs with SIGTERM blocked, to report
    // that the job was accepted. The service's own SIGTERM follows and ends
    // it once this answer has left.
    const std::string stop_run = "systemctl stop --no-block " + std::string(own_unit);
    const auto stopped = run_for_effect("systemctl", {"stop", "--no-block", std::string(own_unit)},
                                        SpawnOptions{.sigterm_blocked = true, .time_limit = stop_time_limit});
    if (!disabled)
        return {http::status::ok, std::string(text_plain),
                close_reason(disabled.error(), disable_run, disable_time_limit)};
    if (!stopped)
        return {http::status::ok, std::string(text_plain), close_reason(stopped.error(), stop_run, stop_time_limit)};
    return {http::status::ok, std::string(text_plain), "OK"};
}

}  // namespace kvm
