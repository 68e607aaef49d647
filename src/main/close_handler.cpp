#include "base/log.h"
#include "comm/run_command.h"
#include "fixed_values.h"
#include "main/handlers.h"

namespace kvm {

Answer do_close(const Request&, const AppData&) {
    log_out("do close");
    // Both runs are made even when the first fails: a unit that could not be
    // disabled may still be stopped. The answer is the first failure's
    // reason, so "OK" means the service really is switched off.
    const auto disabled = run_for_effect("systemctl", {"disable", std::string(own_unit)});
    const auto stopped = run_for_effect("systemctl", {"stop", std::string(own_unit)});
    if (!disabled) return {http::status::ok, std::string(text_plain), disabled.error().reason};
    if (!stopped) return {http::status::ok, std::string(text_plain), stopped.error().reason};
    return {http::status::ok, std::string(text_plain), "OK"};
}

}  // namespace kvm
