#include "base/log.h"
#include "comm/run_command.h"
#include "fixed_values.h"
#include "main/handlers.h"

namespace kvm {

Answer do_close(const Request&, const AppData&, const LocalAddress&) {
    log_out("do close");
    // Both runs are made even when the first fails: a unit that could not be
    // disabled may still be stopped. The answer is the first failure's
    // reason, so "OK" means the unit is disabled and its stop is under way.
    // The service's user may not change unit files; the one-shot unit it
    // starts disables this one as root, and the start waits for it to end,
    // so its failure is this run's.
    const auto disabled = run_for_effect("systemctl", {"start", std::string(own_disable_unit)});
    // The stop job sends SIGTERM to every process of this unit, the
    // systemctl that queued it too, often before that one has exited. So it
    // only queues the job (--no-block: waiting for a stop that waits for its
    // own end could never succeed) and runs with SIGTERM blocked, to report
    // that the job was accepted. The service's own SIGTERM follows and ends
    // it once this answer has left.
    const auto stopped = run_for_effect("systemctl", {"stop", "--no-block", std::string(own_unit)},
                                        SpawnOptions{.sigterm_blocked = true});
    if (!disabled) return {http::status::ok, std::string(text_plain), disabled.error().reason};
    if (!stopped) return {http::status::ok, std::string(text_plain), stopped.error().reason};
    return {http::status::ok, std::string(text_plain), "OK"};
}

}  // namespace kvm
