#pragma once
// Small helpers for the ASCII texts that host programs, sysfs and HTTP
// headers hand us: splitting into pieces, trimming, lower-casing, comparing
// without regard to case and reading numbers.
#include <algorithm>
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

/// Like the other for_each_piece, with any byte of `seps` ending a piece.
template <typename Each>
void for_each_piece(std::string_view text, std::string_view seps, Each&& each) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(seps, start);
        if (end == std::string_view::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

/// `text` without blanks (spaces and tabs, HTTP's optional white space) at
/// either end.
constexpr std::string_view trim_blanks(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return text.substr(0, 0);
    return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
}

/// `c` with A-Z made a-z; every other byte (UTF-8 included) unchanged.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// `text` with A-Z made a-z.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

/// Whether `a` and `b` are the same text when A-Z and a-z are taken as equal.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

/// Reads `text`, decimal digits only, as a number into `value`: false for an
/// empty text, any other byte (a sign included, also where Number is signed)
/// or a value out of Number's range; `value` is then unspecified. A caller
/// that takes a sign handles it itself.
template <class Number>
bool parse_decimal(std::string_view text, Number& value) {
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace kvm
