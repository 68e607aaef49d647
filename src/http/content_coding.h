#pragma once
// Compressing an answer's body for a client that accepts it.
#include "http/http_types.h"

#include <optional>
#include <string>
#include <string_view>

namespace kvm {

/// Whether the Accept-Encoding fields of `req` accept the gzip coding: it
/// (or "x-gzip", or "*" when gzip isn't named) is listed with a quality
/// above 0. No Accept-Encoding field accepts none.
bool accepts_gzip(const RequestHead& req);

/// `body` compressed with zlib in the gzip format; nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view body);

/// Bodies shorter than this are sent as they are: the gzip framing would
/// take back most of what it saves.
inline constexpr std::size_t gzip_threshold = 512;

}  // namespace kvm
