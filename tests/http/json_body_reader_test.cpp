/*
 * Checks which content types count as JSON and how decode_content undoes a body's codings. The
 * helpers compress with the real zlib, brotli and zstd encoders, and can be nested to build a body
 * with several codings. The result is a variant, either the decoded text or a BodyRefusal with a
 * status, so each test checks which one it holds before reading it.
 */
#include "http/json_body_reader.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace kvm {
namespace {

// The window bits also choose the wrapper: 16 added gives gzip, a plain positive value gives zlib
// and a negative one gives raw deflate with no header or checksum.
std::string deflate_with(const std::string& in, int window_bits) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, because the single deflate call below must be able to finish the
    // stream; with less room it would be cut short.
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}
std::string gzip(const std::string& in) { return deflate_with(in, 16 + MAX_WBITS); }
std::string zlib_deflate(const std::string& in) { return deflate_with(in, MAX_WBITS); }
// Some clients send this bare form under the name deflate, although the HTTP standard means the
// zlib one, so both are tested.
std::string raw_deflate(const std::string& in) { return deflate_with(in, -MAX_WBITS); }
std::string brotli(const std::string& in) {
    std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
    // Goes in as the room available and comes back as the size written.
    std::size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                          reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
    out.resize(n);
    return out;
}
std::string zstd(const std::string& in) {
    std::string out(ZSTD_compressBound(in.size()), '\0');
    // The compressor runs before the resize, so it still has the full worst-case room, and its
    // return value then trims the string.
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
    return out;
}

const std::string body = R"({"connection":"Wired connection 1","ip":"10.0.0.5","gw":"10.0.0.1"})";

TEST(IsJsonContentType, KnowsJsonByTypeSubtypeAndSuffix) {
    // Case and parameters do not matter, but the suffix needs a name before it: a subtype of just
    // +json is refused.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"text/json", true},
        {"application/vnd.api+json", true},
        {"application/problem+json ; q=1", true},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
        {"multipart/form-data; boundary=x", false},
        {"application/jsonx", false},
        {"json", false},
        {"", false},
        {"application/+json", false},
    };
    for (const auto& [type, json] : cases) EXPECT_EQ(is_json_content_type(type), json) << type;
}

TEST(DecodeContent, UndoesEveryCoding) {
    // Codings are listed in the order they were applied. For "gzip, br" the body was gzipped
    // first, so brotli has to be undone first.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", body},
        {"identity", body},
        {"gzip", gzip(body)},
        {"x-gzip", gzip(body)},
        {"deflate", zlib_deflate(body)},
        {"deflate", raw_deflate(body)},
        {"br", brotli(body)},
        {"zstd", zstd(body)},
        {"ZSTD", zstd(body)},
        {"gzip, br", brotli(gzip(body))},
        {"zstd,gzip", gzip(zstd(body))},
    };
    for (const auto& [coding, data] : cases) {
        auto out = decode_content(coding, data, json_body_limit);
        // The reason is read only when the assertion fails; on success the variant holds no
        // refusal and std::get would throw.
        ASSERT_TRUE(std::holds_alternative<std::string>(out)) << coding << ": " << std::get<BodyRefusal>(out).reason;
        EXPECT_EQ(std::get<std::string>(out), body) << coding;
    }
}

TEST(DecodeContent, RefusesCorruptUnknownAndOversizedBodies) {
    // One byte over, to show that the limit also holds for a body with no coding.
    const std::string big(json_body_limit + 1, ' ');
    // A bomb: a few hundred bytes that would inflate to 64 MiB.
    const std::string huge(64 << 20, 'a');
    struct Case {
        const char* what;
        std::string coding, data;
        http::status status;
    };
    // Data that cannot be decoded gives 400 and data that is too long gives 413. The truncated
    // gzip keeps the 10-byte header and 10 bytes of what follows, so it fails for want of an end,
    // not for a bad start. Bytes after a complete gzip stream refuse the body instead of being
    // ignored.
    const std::vector<Case> cases = {
        {"corrupt gzip", "gzip", "not gzip at all", http::status::bad_request},
        {"truncated gzip", "gzip", gzip(body).substr(0, 20), http::status::bad_request},
        {"gzip with trailing bytes", "gzip", gzip(body) + "xx", http::status::bad_request},
        {"corrupt br", "br", "\xff\xff\xff\xff", http::status::bad_request},
        {"truncated zstd", "zstd", zstd(body).substr(0, 10), http::status::bad_request},
        {"corrupt zstd", "zstd", "garbage!", http::status::bad_request},
        {"unknown coding", "compress", body, http::status::bad_request},
        {"plain over the limit", "", big, http::status::payload_too_large},
        {"gzip bomb", "gzip", gzip(huge), http::status::payload_too_large},
        {"br bomb", "br", brotli(huge), http::status::payload_too_large},
        {"zstd bomb", "zstd", zstd(huge), http::status::payload_too_large},
    };
    for (const auto& c : cases) {
        auto out = decode_content(c.coding, c.data, json_body_limit);
        ASSERT_TRUE(std::holds_alternative<BodyRefusal>(out)) << c.what;
        EXPECT_EQ(std::get<BodyRefusal>(out).status, c.status) << c.what;
    }
}

}  // namespace
}  // namespace kvm
