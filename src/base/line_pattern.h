#pragma once
// Regular expressions applied to one line of host program output at a time.
#include <string_view>

#include <boost/regex.hpp>

namespace kvm {

/// Compiles `pattern` (Perl syntax) for single lines: "^" and "$" mean the
/// ends of the line only, and "." matches any byte, so a carriage return or a
/// byte of a multi-byte character is never taken for a line break.
inline boost::regex line_pattern(const char* pattern) {
    return boost::regex(pattern, boost::regex::perl | boost::regex::no_mod_m | boost::regex::mod_s);
}

/// Searches `pattern` anywhere in `line`, leftmost match first.
inline bool search_line(std::string_view line, const boost::regex& pattern, boost::match_results<const char*>& match) {
    return boost::regex_search(line.data(), line.data() + line.size(), match, pattern,
                               boost::match_default | boost::match_single_line);
}

}  // namespace kvm
