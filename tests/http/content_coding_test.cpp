/*
 * Checks gzip for responses from the inside out: reading Accept-Encoding, compressing a body, then
 * building a response that depends on both. What comes out compressed is inflated again with zlib
 * through gunzip() and compared with the original body, so the tests do not depend on the exact
 * compressed bytes.
 */
#include "http/content_coding.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace kvm {
namespace {

// Gives nothing on any failure, including output over the fixed 1 MiB buffer, so the bodies tested
// must stay below that size.
std::optional<std::string> gunzip(const std::string& bytes) {
    z_stream z{};
    // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only; a bare zlib
    // or raw deflate stream fails.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // One call has to finish the job: the end of the stream is reported only once all output
    // fitted and the gzip checksum and length matched.
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (result != Z_STREAM_END) return std::nullopt;
    return out;
}

TEST(AcceptsGzip, ReadsTheCodingsAndTheirQualities) {
    struct Case {
        std::vector<const char*> fields;  // Accept-Encoding fields, in order
        bool gzip;
    };
    // A quality of zero refuses gzip while 0.001, the smallest step above it, accepts it. A
    // malformed quality counts as a refusal. A quality given to gzip by name beats the one for the
    // asterisk, whichever comes first.
    const std::vector<Case> cases = {
        {{}, false},
        {{"gzip"}, true},
        {{"gzip, deflate, br"}, true},
        {{"br;q=1.0, gzip;q=0.8, *;q=0.1"}, true},
        {{"GZIP"}, true},
        {{"x-gzip"}, true},
        {{"identity"}, false},
        {{"br"}, false},
        {{""}, false},
        {{"gzip;q=0"}, false},
        {{"gzip; q=0.000"}, false},
        {{"gzip;q=0.001"}, true},
        {{"gzip;q=1"}, true},
        {{"gzip;q=1.5"}, false},  // no such quality
        {{"gzip;q=abc"}, false},  // nor this
        {{"*"}, true},
        {{"*;q=0"}, false},
        {{"*, gzip;q=0"}, false},  // named, gzip's own quality holds
        {{"gzip;q=0, *"}, false},
        {{"br", "gzip"}, true},  // more than one field
        {{"gzipped"}, false},
        {{" ,, gzip ,"}, true},
    };
    for (const auto& c : cases) {
        RequestHead req;
        std::string shown;
        for (const char* f : c.fields) {
            // Inserting keeps earlier fields of the same name; setting would replace them and
            // leave the row with two fields only its last.
            req.insert(http::field::accept_encoding, f);
            shown += std::string("[") + f + "]";
        }
        EXPECT_EQ(accepts_gzip(req), c.gzip) << shown;
    }
}

TEST(GzipCompress, GivesWhatInflatesToTheBody) {
    // The last body needs its length spelled out because it holds a NUL, at which a plain literal
    // would be cut off.
    for (const std::string& body : {std::string(), std::string("a"), std::string(100000, 'x'),
                                    std::string("<html>\u00e9\u4e2d</html>\n\r\n\0x", 24)}) {
        for (const int level : {1, gzip_level, 9}) {
            const auto packed = gzip_compress(body, level);
            // Must stop the test here, since the next line dereferences the result.
            ASSERT_TRUE(packed.has_value());
            EXPECT_EQ(gunzip(*packed), body) << body.size() << " bytes at level " << level;
        }
    }
}

// A compressible answer carries Vary either way, and is compressed only for
// a client that accepts gzip and only when long enough; others are as ever.
TEST(MakeResponse, CompressesACompressibleAnswerForAClientThatAcceptsGzip) {
    // One body is well over the threshold and the other a single byte under it. A run of one
    // letter surely shrinks, as the size check below needs.
    const std::string long_body(4 * gzip_threshold, 'p');
    const std::string short_body(gzip_threshold - 1, 's');
    struct Case {
        const char* what;
        bool compressible;
        // Refers to one of the two strings above, which must outlive the table.
        const std::string& body;
        bool accepted;
        bool compressed;
    };
    const std::vector<Case> cases = {
        {"compressible, accepted", true, long_body, true, true},
        {"compressible, not accepted", true, long_body, false, false},
        {"compressible, too short", true, short_body, true, false},
        {"not compressible", false, long_body, true, false},
    };
    for (const auto& c : cases) {
        Answer answer{http::status::ok, std::string(text_html), c.body};
        answer.compressible = c.compressible;
        const auto res = make_response(11, true, std::move(answer), c.accepted);
        // Vary depends on the answer, not on the client: a cache has to know that the plain form,
        // too, was chosen by Accept-Encoding.
        EXPECT_EQ(res.count(http::field::vary), c.compressible ? 1u : 0u) << c.what;
        if (c.compressible) {
            EXPECT_EQ(res[http::field::vary], "Accept-Encoding") << c.what;
        }
        EXPECT_EQ(res.count(http::field::content_encoding), c.compressed ? 1u : 0u) << c.what;
        // The length must be that of the bytes sent, so it has to be set after compression.
        EXPECT_EQ(res[http::field::content_length], std::to_string(res.body().size())) << c.what;
        if (c.compressed) {
            EXPECT_EQ(res[http::field::content_encoding], "gzip") << c.what;
            EXPECT_LT(res.body().size(), c.body.size()) << c.what;
            EXPECT_EQ(gunzip(res.body()), c.body) << c.what;
        } else {
            EXPECT_EQ(res.body(), c.body) << c.what;
        }
    }
    // In reply to a request, from its Accept-Encoding.
    RequestHead req;
    req.method(http::verb::get);
    req.target("/");
    req.set(http::field::accept_encoding, "gzip");
    Answer answer{http::status::ok, std::string(text_html), long_body};
    answer.compressible = true;
    EXPECT_EQ(make_response(req, std::move(answer))[http::field::content_encoding], "gzip");
}

}  // namespace
}  // namespace kvm
