#include "comm/log.h"
#include "comm/run_command.h"
#include "fixed_values.h"
#include "main/handlers.h"

namespace kvm {

Answer do_close(const Request&, const AppData&) {
    log_out("do close");
    run_command("systemctl", {"disable", std::string(own_unit)});
    run_command("systemctl", {"stop", std::string(own_unit)});
    return {http::status::ok, std::string(text_plain), "OK"};
}

}  // namespace kvm
