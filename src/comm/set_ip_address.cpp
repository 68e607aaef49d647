#include "comm/set_ip_address.h"

#include "comm/log.h"
#include "comm/log_value.h"
#include "comm/run_command.h"
#include "fixed_values.h"

namespace kvm {

bool set_ip_address(const std::string& connection, const std::string& ip, const std::string& gw, std::string& reason) {
    // "id" first, so that a name beginning with "-" or equal to one of
    // nmcli's selector keywords is still taken as a connection name.
    bool modified = false;
    if (ip == "0.0.0.0") {
        modified = run_for_effect("nmcli", {"connection", "modify", "id", connection, "ipv4.method", "auto"}, reason);
    } else {
        log_out("nmcli con mod '" + log_value(connection) + "' ipv4.addresses " + log_value(ip) + "/24 ipv4.gateway " +
                log_value(gw) + " ipv4.method manual");
        modified = run_for_effect("nmcli",
                                  {"connection", "modify", "id", connection, "ipv4.addresses", ip + "/24",
                                   "ipv4.gateway", gw, "ipv4.method", "manual"},
                                  reason);
    }
    if (!modified) return false;
    return run_for_effect("systemctl", {"restart", std::string(network_manager_unit)}, reason);
}

}  // namespace kvm
