// The zstd window a request body may ask the decoder to allocate.
#include "main/json_body_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace kvm {
namespace {

// A zstd frame holding "{}" in one raw block, whose header asks for a
// window of 2^window_log bytes and gives no content size (as a streaming
// encoder writes it).
std::string frame_with_window(int window_log) {
    std::string f = "\x28\xb5\x2f\xfd";  // magic number
    f += '\x00';                          // no content size, no checksum, not single-segment
    f += static_cast<char>((window_log - 10) << 3);  // window descriptor: exponent, mantissa 0
    f += std::string("\x11\x00\x00", 3);  // last block, raw, 2 bytes
    f += "{}";
    return f;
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
        const auto result = decode_content("zstd", frame_with_window(c.window_log), json_body_limit);
        if (c.decoded) {
            ASSERT_TRUE(std::holds_alternative<std::string>(result));
            EXPECT_EQ(std::get<std::string>(result), "{}");
        } else {
            ASSERT_TRUE(std::holds_alternative<BodyRefusal>(result));
            EXPECT_EQ(std::get<BodyRefusal>(result).status, http::status::bad_request);
        }
    }
}

}  // namespace
}  // namespace kvm
