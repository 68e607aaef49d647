#pragma once
// Reading a JSON request body: content type, content codings and size limit.
#include "http/http_types.h"

#include <cstddef>
#include <string>
#include <variant>

namespace kvm {

/// Largest JSON body accepted, both as sent and after its content codings
/// are undone; an address change needs a few hundred bytes.
inline constexpr std::size_t json_body_limit = 32 * 1024;

/// Why a body was refused: 400 (not JSON, bad coding) or 413 (too large),
/// with a short reason for a text/plain answer.
struct BodyRefusal {
    http::status status;
    std::string reason;
};

/// Whether a Content-Type value names JSON: application/json, or any type
/// whose subtype is "json" or ends in "+json"; parameters are ignored.
bool is_json_content_type(std::string_view content_type);

/// Undoes the content codings named by a Content-Encoding value (gzip,
/// x-gzip, deflate, br, zstd, identity; several are undone last first).
/// Decompression stops as soon as the output passes `limit`, so a small
/// compressed body can never grow into a large allocation.
std::variant<std::string, BodyRefusal> decode_content(std::string_view encoding, std::string body, std::size_t limit);

/// The body of `req` as decoded text, when its content type is JSON and it
/// decodes within `json_body_limit`.
std::variant<std::string, BodyRefusal> read_json_body_text(const Request& req);

}  // namespace kvm
