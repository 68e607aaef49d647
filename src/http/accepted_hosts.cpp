#include "http/accepted_hosts.h"

#include "base/ascii_text.h"
#include "http/authority.h"

#include <arpa/inet.h>
#include <algorithm>
#include <utility>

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

AcceptedHosts::AcceptedHosts(std::string_view host_name, std::string_view extra_names, std::string refusal_text)
    : refusal_text_(std::move(refusal_text)) {
    add("localhost");
    const std::string host = normal_name(host_name);
    if (!host.empty()) {
        const std::string label = host.substr(0, host.find('.'));
        add(host);
        add(label);
        add(label + ".local");
    }
    for_each_piece(extra_names, ", \t\n", [&](std::string_view name) { add(normal_name(name)); });
}

void AcceptedHosts::add(std::string_view name) {
    if (name.empty() || std::find(names_.begin(), names_.end(), name) != names_.end()) return;
    names_.emplace_back(name);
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
