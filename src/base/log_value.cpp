/*
 * Rewrites text for a log line in one pass from left to right, choosing by the byte at each
 * position. Control characters and bytes outside well-formed UTF-8 become backslash escapes, while
 * other sequences are copied whole. log_message hands everything but one closing line feed to
 * log_value.
 */
#include "base/log_value.h"

#include "base/utf8.h"

namespace kvm {
namespace {

void append_hex_escape(std::string& out, unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    out.append("\\x");
    out.push_back(digits[(value >> 4) & 0xFu]);
    out.push_back(digits[value & 0xFu]);
}

void append_control(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case 0x1B: out.append("\\e"); break;
        default: append_hex_escape(out, c);
    }
}

}  // namespace

std::string log_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size();) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F) {
            append_control(out, c);
            ++i;
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
        } else if (const std::size_t n = utf8_sequence_length(value, i); n == 0) {
            // Only this byte is escaped and the scan goes on at the next one: 0xC3 followed by 'a'
            // gives \xc3a.
            append_hex_escape(out, c);
            ++i;
        } else if (c == 0xC2 && static_cast<unsigned char>(value[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls: the code point is the second byte.
            append_hex_escape(out, static_cast<unsigned char>(value[i + 1]));
            // Both bytes are consumed, so 0xC2 0x9B comes out as the single escape \x9b.
            i += n;
        } else {
            out.append(value.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string log_message(std::string_view message) {
    if (!message.ends_with('\n')) return log_value(message);
    std::string out = log_value(message.substr(0, message.size() - 1));
    out.push_back('\n');
    return out;
}

}  // namespace kvm
