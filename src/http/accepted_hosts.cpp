#include "http/accepted_hosts.h"

#include "base/ascii_text.h"
#include "http/authority.h"
#include "fixed_values.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdlib>

namespace kvm {
namespace {

// Whether `text` is an address of family `af` in its textual form (dotted
// decimal for IPv4: the only form a browser sends after normalising a URL).
bool is_address(int af, std::string_view text) {
    char buffer[64];
    if (text.empty() || text.size() >= sizeof buffer) return false;
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    unsigned char address[16];
    return ::inet_pton(af, buffer, address) == 1;
}

// A name as it is compared: lower case, without its final dot.
std::string normal_name(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    return ascii_lower(name);
}

}  // namespace

AcceptedHosts::AcceptedHosts(std::string_view host_name, std::string_view extra_names) {
    add("localhost");
    const std::string host = normal_name(host_name);
    if (!host.empty()) {
        const std::string label = host.substr(0, host.find('.'));
        add(host);
        add(label);
        add(label + ".local");
    }
    for_each_piece(extra_names, ", \t\n", [&](std::string_view name) { add(normal_name(name)); });

    // The names themselves stay out of it: the page that gets this answer
    // may be another site's, which has no business learning them. They are
    // in the service's log from its start.
    refusal_text_ =
        "Misdirected request: this service answers only to its IP addresses and to the names it was given "
        "(its log lists them from its start).\nTo reach it under another name, add that name to the "
        "environment variable ";
    refusal_text_.append(allowed_hosts_variable);
    refusal_text_.append(" of the service (names separated by commas or blanks, e.g. with systemctl edit ");
    refusal_text_.append(own_unit);
    refusal_text_.append(") and restart it.\n");
}

void AcceptedHosts::add(std::string_view name) {
    if (name.empty() || std::find(names_.begin(), names_.end(), name) != names_.end()) return;
    names_.emplace_back(name);
}

AcceptedHosts AcceptedHosts::of_this_machine() {
    char host_name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host_name, sizeof host_name - 1) != 0) host_name[0] = '\0';
    const char* extra = std::getenv(std::string(allowed_hosts_variable).c_str());
    return AcceptedHosts(host_name, extra ? extra : "");
}

bool AcceptedHosts::accepts(std::string_view authority) const {
    const auto parts = split_authority(authority);
    if (!parts) return false;
    if (parts->bracketed) return is_address(AF_INET6, parts->host);
    std::string_view host = parts->host;
    if (is_address(AF_INET, host)) return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty()) return false;
    return std::any_of(names_.begin(), names_.end(),
                       [&](const std::string& name) { return ascii_iequals(host, name); });
}

}  // namespace kvm
