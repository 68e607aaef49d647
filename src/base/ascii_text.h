#pragma once
// Small helpers for the ASCII texts that host programs, sysfs and HTTP
// headers hand us: splitting into pieces, lower-casing and reading numbers.
#include <charconv>
#include <string>
#include <string_view>

namespace kvm {

/// Calls `each` with every piece of `text` between the separators `sep`, in
/// order, empty pieces included: n separators make n + 1 pieces, so a text
/// ending in a line feed ends with an empty line, and "" is one empty piece.
template <typename Each>
void for_each_piece(std::string_view text, char sep, Each&& each) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

/// `c` with A-Z made a-z; every other byte (UTF-8 included) unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with A-Z made a-z.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

/// Reads `text` as a whole decimal number into `value`: false for an empty
/// text, anything but digits (a '-' only where Number is signed), or a value
/// out of range; `value` is then unspecified.
template <class Number>
bool parse_decimal(std::string_view text, Number& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace kvm
