/*
 * Escapes text byte by byte for a single-quoted script string, copying whatever needs no escape as
 * it is.
 */
#include "main/page_script_text.h"

namespace kvm {

std::string script_string_text(std::string_view text) {
    std::string out;
    // Leaves room for one extra byte per sixteen; more escapes only make the string grow.
    out.reserve(text.size() + text.size() / 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '<': out += "\\x3C"; break;
            default:
                // U+2028 and U+2029 (E2 80 A8/A9) end a line in older script engines.
                if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                    (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
                    out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                    // Skips the two bytes just used; with ++i the whole three-byte sequence is
                    // passed.
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

}  // namespace kvm
