// The window a request body may make the zstd and brotli decoders allocate.
#include "http/json_body_reader.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kvm {
namespace {

// A zstd frame holding "{}" in one raw block, whose header asks for a
// window of 2^window_log bytes and gives no content size (as a streaming
// encoder writes it).
std::string frame_with_window(int window_log) {
    std::string f = "\x28\xb5\x2f\xfd";              // magic number
    f += '\x00';                                     // no content size, no checksum, not single-segment
    f += static_cast<char>((window_log - 10) << 3);  // window descriptor: exponent, mantissa 0
    f += std::string("\x11\x00\x00", 3);             // last block, raw, 2 bytes
    f += "{}";
    return f;
}

// `result` is the body "{}" when `refused` is empty, else a refusal with that status.
void expect_outcome(const std::variant<std::string, BodyRefusal>& result, std::optional<http::status> refused) {
    if (!refused) {
        ASSERT_TRUE(std::holds_alternative<std::string>(result));
        EXPECT_EQ(std::get<std::string>(result), "{}");
    } else {
        ASSERT_TRUE(std::holds_alternative<BodyRefusal>(result));
        EXPECT_EQ(std::get<BodyRefusal>(result).status, *refused);
    }
}

TEST(ZstdWindow, UpTo8MbIsDecodedAndLargerIsRefusedBeforeAllocating) {
    struct Case {
        const char* what;
        int window_log;
        bool decoded;
    };
    for (const Case& c : {Case{"zstd's level-3 window", 21, true}, Case{"the 8 MB window", 23, true},
                          Case{"a 16 MB window", 24, false}, Case{"a 128 MB window from a 12-byte body", 27, false}}) {
        SCOPED_TRACE(c.what);
        expect_outcome(decode_content("zstd", frame_with_window(c.window_log), json_body_limit),
                       c.decoded ? std::nullopt : std::optional(http::status::bad_request));
    }
}

// `content` compressed with a window of 2^window_log bytes, in meta-blocks
// that declare their full length up front.
std::string brotli_with_window(const std::string& content, int window_log) {
    std::string out(BrotliEncoderMaxCompressedSize(content.size()) + 64, '\0');
    std::size_t size = out.size();
    EXPECT_EQ(BrotliEncoderCompress(1, window_log, BROTLI_MODE_GENERIC, content.size(),
                                    reinterpret_cast<const std::uint8_t*>(content.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())),
              BROTLI_TRUE);
    out.resize(size);
    return out;
}

// The decoder sizes its window by what the stream says is coming, so a long
// stream asks for the whole window at once while a short one gets a small one.
TEST(BrotliWindow, UpTo8MbIsUsedAndLargerIsRefusedBeforeAllocating) {
    const std::string long_content(20u << 20, ' ');
    struct Case {
        const char* what;
        std::string body;
        std::optional<http::status> refused;
    };
    const Case cases[] = {
        {"a short body with a 16 MB window", brotli_with_window("{}", 24), std::nullopt},
        {"4 MB window, decoded up to the limit", brotli_with_window(long_content, 22), http::status::payload_too_large},
        {"8 MB window, decoded up to the limit", brotli_with_window(long_content, 23), http::status::payload_too_large},
        {"16 MB window asked for at once", brotli_with_window(long_content, 24), http::status::bad_request},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_LT(c.body.size(), json_body_limit);
        expect_outcome(decode_content("br", c.body, json_body_limit), c.refused);
    }
}

}  // namespace
}  // namespace kvm
