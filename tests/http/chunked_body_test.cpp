/*
 * Runs chunked bodies through ChunkedDecoder and checks the final status, the number of bytes
 * taken and the data that came out. decode() builds a fresh decoder for each call, feeds it piece
 * by piece and adds up what each feed took, so the same table row can be run whole and split and
 * must end the same way. The expected counts in the refusal rows follow from its default limits:
 * 1000 data bytes, 64 trailer bytes and 3 trailer fields.
 */
#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvm {
namespace {

using Status = ChunkedDecoder::Status;

struct Outcome {
    Status status;
    std::size_t used;  // bytes of the input taken in all
    std::string data;
};

// Feeds `in` in pieces of `piece` bytes (0: at once), as a socket might hand it over.
Outcome decode(std::string_view in, std::size_t piece = 0, std::uint64_t limit = 1000, std::size_t trailer_bytes = 64,
               std::size_t trailer_fields = 3) {
    ChunkedDecoder d(limit, trailer_bytes, trailer_fields);
    Outcome out{Status::more, 0, {}};
    // A piece of 0 becomes the whole input, as a step of 0 would never move the loop on. An empty
    // input is never fed, so its status stays more.
    if (piece == 0) piece = in.size() ? in.size() : 1;
    for (std::size_t at = 0; at < in.size(); at += piece) {
        std::size_t used = 0;
        const auto part = in.substr(at, piece);
        out.status = d.feed(part, used, &out.data);
        out.used += used;
        // After done or a refusal the last piece may be taken only in part, which is how the total
        // points at the body's end or at the offending byte.
        if (out.status != Status::more) break;
        EXPECT_EQ(used, part.size()) << "a decoder that goes on takes everything it is given";
    }
    // Checked after refusals too: the decoder's count must match the data it has handed out so
    // far.
    EXPECT_EQ(d.data_size(), out.data.size());
    return out;
}

TEST(ChunkedDecoder, DecodesWellFormedBodiesWhateverTheirSplit) {
    struct Case {
        const char* what;
        std::string in;
        std::string data;
    };
    // Line ends inside the data are counted, not interpreted: the size 4 covers CR LF LF CR, and
    // only the CR LF after them closes the chunk.
    const std::vector<Case> cases = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"two chunks, upper-case hex", "3\r\nhel\r\nA\r\nlo, world!\r\n0\r\n\r\n", "hello, world!"},
        {"empty body", "0\r\n\r\n", ""},
        {"leading zeros", "0003\r\nabc\r\n000\r\n\r\n", "abc"},
        {"data holding CR and LF", "4\r\n\r\n\n\r\r\n0\r\n\r\n", "\r\n\n\r"},
        {"extensions", "3;a=b;c;d=\"q \\\" ;x\"\r\nabc\r\n0;last\r\n\r\n", "abc"},
        {"blanks around extensions", "3 ; a = b \t\r\nabc\r\n0\r\n\r\n", "abc"},
        {"trailer fields", "3\r\nabc\r\n0\r\nX-Sum: 1 2\r\nY:\r\n\r\n", "abc"},
    };
    for (const auto& c : cases) {
        // Pieces of 1 split every CR from its LF and every digit of a size from the next, so the
        // decoder must carry its state between feeds.
        for (std::size_t piece : {0, 1, 2, 7}) {
            const auto out = decode(c.in, piece);
            EXPECT_EQ(out.status, Status::done) << c.what << ", pieces of " << piece;
            EXPECT_EQ(out.data, c.data) << c.what << ", pieces of " << piece;
            EXPECT_EQ(out.used, c.in.size()) << c.what << ", pieces of " << piece;
        }
    }
}

TEST(ChunkedDecoder, StopsAtTheBodysEndLeavingWhatFollows) {
    ChunkedDecoder d(100, 64, 3);
    std::size_t used = 0;
    const std::string body = "2\r\nok\r\n0\r\n\r\n";
    // Without a string to append to, the data is dropped, but framing and count go on as usual.
    EXPECT_EQ(d.feed(body + "GET / HTTP/1.1\r\n", used, nullptr), Status::done);
    EXPECT_EQ(used, body.size());
    EXPECT_EQ(d.data_size(), 2u) << "dropped data still counts";
}

// Each is refused as soon as the offending byte arrives, never waited on.
TEST(ChunkedDecoder, RefusesBrokenFramingAtTheByteThatBreaksIt) {
    struct Case {
        const char* what;
        std::string in;
        Status status;
        std::size_t used;  // up to and including the offending byte
    };
    // Positions count from 1. In the chunk longer than said, 3 bytes of size line and 2 of data
    // are followed by a sixth byte that should be CR. 3e9 is 1001, one past the limit, and is
    // refused at the LF ending its size line; 1f4 and 1f5 are 500 and 501, which pass it together.
    // The trailer rows add the 3 bytes of the last chunk's line to what is allowed, then one byte
    // more.
    const std::vector<Case> cases = {
        {"bare LF after the size", "2\n{}\n0\n\n", Status::malformed, 2},
        {"bare LF after the data", "2\r\n{}\n0\r\n\r\n", Status::malformed, 6},
        {"bare LF ending the trailer section", "0\r\n\n", Status::malformed, 4},
        {"bare LF after a trailer field", "0\r\nA: b\n\r\n", Status::malformed, 8},
        {"CR without LF", "2\r{}", Status::malformed, 3},
        {"no size", "\r\n", Status::malformed, 1},
        {"size not hex", "zz\r\n{}\r\n0\r\n\r\n", Status::malformed, 1},
        {"size past 64 bits", "fffffffffffffffff\r\n", Status::malformed, 17},
        {"chunk longer than said", "2\r\n{\"a\":1}\r\n0\r\n\r\n", Status::malformed, 6},
        {"extension without a name", "2;=x\r\n", Status::malformed, 3},
        {"extension value not a token", "2;a=(\r\n", Status::malformed, 5},
        {"control byte in a quoted extension", std::string("2;a=\"\x01\"\r\n"), Status::malformed, 6},
        {"folded trailer line", "0\r\nA: b\r\n c\r\n\r\n", Status::malformed, 10},
        {"trailer name with a blank", "0\r\nA b: c\r\n\r\n", Status::malformed, 5},
        {"trailer value with a NUL", std::string("0\r\nA: \0\r\n\r\n", 11), Status::malformed, 7},
        {"chunk past the body limit", "3e9\r\n", Status::body_too_large, 5},
        {"chunks past the body limit together", "1f4\r\n" + std::string(500, 'x') + "\r\n1f5\r\n",
         Status::body_too_large, 5 + 500 + 2 + 5},
        {"trailer section past its bytes", "0\r\nA: " + std::string(100, 'v') + "\r\n\r\n", Status::trailer_too_large,
         3 + 64 + 1},
        {"trailer section past its fields", "0\r\nA:\r\nB:\r\nC:\r\nD:\r\n\r\n", Status::trailer_too_large,
         3 + 3 * 4 + 1},
        {"chunk-size line without end", "1;a=" + std::string(5000, 'b'), Status::malformed, 4096 + 1},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {0, 1}) {
            const auto out = decode(c.in, piece);
            EXPECT_EQ(out.status, c.status) << c.what << ", pieces of " << piece;
            EXPECT_EQ(out.used, c.used) << c.what << ", pieces of " << piece;
        }
    }
}

// 1f4 is 500, so two such chunks make exactly the default limit of 1000, which is inclusive.
TEST(ChunkedDecoder, ADataByteAtTheLimitIsAccepted) {
    const auto out =
        decode("1f4\r\n" + std::string(500, 'x') + "\r\n1f4\r\n" + std::string(500, 'y') + "\r\n0\r\n\r\n");
    EXPECT_EQ(out.status, Status::done);
    EXPECT_EQ(out.data.size(), 1000u);
}

}  // namespace
}  // namespace kvm
