/*
 * Builds the status line, the fields and the closing blank line in the caller's string, replacing
 * what it held.
 */
#include "http/response_head.h"

namespace kvm {

void format_response_head(const http::response_header<>& res, std::string& out) {
    const unsigned version = res.version();
    const unsigned code = res.result_int();
    out.assign("HTTP/");
    // The library packs the version as major times ten plus minor, so 11 yields '1' and '1',
    // written "1.1".
    out += static_cast<char>('0' + version / 10 % 10);
    out += '.';
    out += static_cast<char>('0' + version % 10);
    out += ' ';
    out += static_cast<char>('0' + code / 100 % 10);
    out += static_cast<char>('0' + code / 10 % 10);
    out += static_cast<char>('0' + code % 10);
    out += ' ';
    out += res.reason();
    out += "\r\n";
    for (const auto& field : res) {
        out += field.name_string();
        out += ": ";
        out += field.value();
        out += "\r\n";
    }
    out += "\r\n";
}

}  // namespace kvm
