#include "http/request_head.h"

#include "base/ascii_text.h"
#include "http/authority.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace kvm {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// unreserved / sub-delims, plus ":" where `colon`. Looked up in a table:
// every request's Host passes through here.
bool is_host_char(char c, bool colon) {
    static constexpr auto table = [] {
        std::array<bool, 256> t{};
        for (int i = 'a'; i <= 'z'; ++i) t[static_cast<std::size_t>(i)] = true;
        for (int i = 'A'; i <= 'Z'; ++i) t[static_cast<std::size_t>(i)] = true;
        for (int i = '0'; i <= '9'; ++i) t[static_cast<std::size_t>(i)] = true;
        for (char x : std::string_view("-._~!$&'()*+,;=")) t[static_cast<unsigned char>(x)] = true;
        return t;
    }();
    return table[static_cast<unsigned char>(c)] || (colon && c == ':');
}

// Whether `s` is a Host value: uri-host [":" port], the host an IP literal in
// brackets or a registered name (which covers IPv4 addresses), percent
// escapes allowed. (The URL library's parsers take a name that begins like
// an IPv4 address, such as "127.0.0.1.example", for that address followed
// by something else, so they are not used here.)
bool is_host_value(std::string_view s) {
    const auto authority = split_authority(s);
    if (!authority) return false;
    const std::string_view host = authority->host;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (!authority->bracketed && host[i] == '%') {
            if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
            i += 2;
        } else if (!is_host_char(host[i], authority->bracketed)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool normalise_request_head(http::request_header<>& head) {
    const auto hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
    if (hosts == 1 && !is_host_value(head[http::field::host])) return false;
    const std::string_view target = head.target();
    if (target.empty() || target.front() == '/') return true;  // origin form: the usual case
    // Anything but an http or https URI (the asterisk form of OPTIONS, the
    // authority form of CONNECT, other schemes) names no resource of this
    // server and is left for routing to refuse.
    std::size_t scheme = 0;
    if (ascii_iequals(target.substr(0, 5), "http:")) scheme = 5;
    else if (ascii_iequals(target.substr(0, 6), "https:")) scheme = 6;
    if (scheme == 0) return true;
    if (target.substr(scheme, 2) != "//") return false;  // http URIs always have an authority
    const std::string_view rest = target.substr(scheme + 2);
    const std::size_t end = std::min(rest.find('/'), rest.find('?'));
    const std::string authority(rest.substr(0, end));
    // A user name or password ("@") is no Host value either.
    if (authority.empty() || authority.front() == ':' || !is_host_value(authority)) return false;
    std::string origin_form = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
    if (origin_form.front() == '?') origin_form.insert(0, 1, '/');
    head.target(origin_form);
    head.set(http::field::host, authority);
    return true;
}

}  // namespace kvm
