#pragma once
// Values from outside (request bodies, program output, file names) written
// into a log line so that they stay inside it.
#include <string>
#include <string_view>

namespace kvm {

/// `value` as it is written inside a log line: each control character
/// (U+0000 to U+001F, U+007F, U+0080 to U+009F) becomes `\n`, `\r`, `\t`,
/// `\e` or `\xHH` (the code point in two lower-case hex digits), and so does
/// each byte that is not part of well-formed UTF-8 (`\xHH` of the byte).
/// Everything else, non-ASCII text and backslashes included, is unchanged, so
/// a value holding nothing hostile comes back as it was. A value can then
/// neither end its line early nor carry terminal control sequences.
std::string log_value(std::string_view value);

/// A program's message as it ends a log line: like log_value, except that one
/// line feed at its very end stays as it is (the log line's own line feed then
/// follows it, as it always has); line ends inside it are written as `\n`.
std::string log_message(std::string_view message);

}  // namespace kvm
