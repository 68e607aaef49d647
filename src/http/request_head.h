#pragma once
// The framing checks of a request head that the HTTP parser leaves to the
// server, and the one rewrite the server makes before routing.
#include "http/http_types.h"

namespace kvm {

/// Checks the Host field of a parsed request head and brings its target to
/// origin form. False when the request is to be refused (400): more than one
/// Host field; none in an HTTP/1.1 request; a Host value that is not an
/// authority (host and optional port) or carries user information; an
/// absolute-form target (http or https) with user information or no host.
/// An absolute-form target is replaced by its path and query ("/" for an
/// empty path), and its authority takes the place of the Host field, so that
/// routing and every check of Host see the request as if sent in origin form.
bool normalise_request_head(http::request_header<>& head);

}  // namespace kvm
