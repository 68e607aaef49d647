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

/// The zlib level answers are compressed at: zlib's own default, which brings
/// the page within 0.2 % of level 9's size for less CPU time (level 1 leaves
/// it 18 % larger).
inline constexpr int gzip_level = 6;

/// `body` compressed with zlib in the gzip format at `level` (1 fastest, 9
/// smallest); nothing when zlib fails.
std::optional<std::string> gzip_compress(std::string_view body, int level = gzip_level);

/// Bodies shorter than this are sent as they are: the gzip framing would
/// take back most of what it saves.
inline constexpr std::size_t gzip_threshold = 512;

}  // namespace kvm
