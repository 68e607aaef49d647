#pragma once
// UTF-8 text checks for bytes that come from outside: child processes,
// sysfs files and directory names.
#include <cstddef>
#include <string>
#include <string_view>

namespace kvm {

/// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates,
/// nothing above U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

/// `bytes` as UTF-8 text in which every ill-formed sequence is replaced by one
/// U+FFFD per maximal subpart (the usual substitution practice); well-formed
/// input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

/// Length of the well-formed UTF-8 sequence that starts at `bytes[i]`, or 0
/// when the bytes there do not form one. `i` must be less than `bytes.size()`.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

/// `text` without white space (the Unicode White_Space characters) at either
/// end. `text` must be valid UTF-8.
std::string_view trim_white_space(std::string_view text);

}  // namespace kvm
