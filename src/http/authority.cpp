/*
 * Takes an authority apart by structure alone, without copying: both results point into the
 * caller's text and last only as long as it does.
 */
#include "http/authority.h"

#include <algorithm>

namespace kvm {
namespace {

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<Authority> split_authority(std::string_view text) {
    Authority a;
    std::string_view rest;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        a.host = text.substr(1, close - 1);
        a.bracketed = true;
        rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return std::nullopt;
    } else {
        const std::size_t colon = text.rfind(':');
        // With no colon, `colon` is npos and the whole text becomes the host; "a:b:80" gives "a:b"
        // and "80".
        a.host = text.substr(0, colon);
        if (colon != std::string_view::npos) rest = text.substr(colon);
    }
    // `rest` starts with ':' here; "name:" leaves an empty port, which all_digits accepts.
    if (!rest.empty()) a.port = rest.substr(1);
    if (!all_digits(a.port)) return std::nullopt;
    return a;
}

}  // namespace kvm
