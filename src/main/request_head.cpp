#include "main/request_head.h"

#include <boost/url/parse.hpp>
#include <boost/url/authority_view.hpp>

#include <string>

namespace kvm {

bool normalise_request_head(http::request_header<>& head) {
    const auto hosts = head.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && head.version() >= 11)) return false;
    if (hosts == 1) {
        auto authority = boost::urls::parse_authority(head[http::field::host]);
        if (!authority || authority->has_userinfo()) return false;
    }
    const std::string_view target = head.target();
    if (target.empty() || target.front() == '/') return true;  // origin form: the usual case
    // Anything but http and https (the asterisk form of OPTIONS, the authority
    // form of CONNECT, other schemes) names no resource of this server and is
    // left for routing to refuse.
    auto url = boost::urls::parse_absolute_uri(target);
    if (!url || (url->scheme_id() != boost::urls::scheme::http && url->scheme_id() != boost::urls::scheme::https))
        return true;
    if (!url->has_authority() || url->has_userinfo() || url->encoded_host().empty()) return false;
    std::string origin_form = url->encoded_path().empty() ? std::string("/") : std::string(url->encoded_path());
    if (url->has_query()) {
        origin_form += '?';
        origin_form += url->encoded_query();
    }
    const std::string authority(url->encoded_host_and_port());
    head.target(origin_form);
    head.set(http::field::host, authority);
    return true;
}

}  // namespace kvm
