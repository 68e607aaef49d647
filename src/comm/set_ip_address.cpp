#include "comm/set_ip_address.h"

#include "comm/log.h"
#include "comm/log_value.h"
#include "comm/run_command.h"
#include "fixed_values.h"

namespace kvm {

bool set_ip_address(const std::string& connection, const std::string& ip, const std::string& gw) {
    // "id" first, so that a name beginning with "-" or equal to one of
    // nmcli's selector keywords is still taken as a connection name.
    if (ip == "0.0.0.0") {
        run_command("nmcli", {"connection", "modify", "id", connection, "ipv4.method", "auto"});
    } else {
        log_out("nmcli con mod '" + log_value(connection) + "' ipv4.addresses " + log_value(ip) +
                "/24 ipv4.gateway " + log_value(gw) + " ipv4.method manual");
        run_command("nmcli", {"connection", "modify", "id", connection, "ipv4.addresses", ip + "/24",
                              "ipv4.gateway", gw, "ipv4.method", "manual"});
    }
    run_command("systemctl", {"restart", std::string(network_manager_unit)});
    return true;
}

}  // namespace kvm
