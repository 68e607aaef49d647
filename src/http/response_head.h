#pragma once
// Writing an answer's head without the general serializer, for the answers
// that are sent in one piece.
#include "http/http_types.h"

#include <string>

namespace kvm {

/// Replaces `out` with the head of `res` exactly as the HTTP library's
/// serializer writes it: status line (the reason set, else the status's
/// usual one), every field as stored, in order, and the blank line.
void format_response_head(const http::response_header<>& res, std::string& out);

}  // namespace kvm
