#pragma once
// How texts are placed inside the page's script.
#include <string>
#include <string_view>

namespace kvm {

/// Writes `text` so that, placed between single quotes in the page's script,
/// the script's string value is `text` itself: backslash, single quote,
/// carriage return, line feed and "<" (which could close the script element)
/// become the script language's backslash escapes, and the line and
/// paragraph separators U+2028/U+2029 too. Nothing is HTML-escaped.
std::string script_string_text(std::string_view text);

}  // namespace kvm
