#include "http/request_intake.h"
#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kvm {
namespace {

using Status = RequestReader::Status;

// How a route of each kind reads its body: kept, up to a small limit (a JSON
// body), or read and dropped (a route that ignores its body).
constexpr BodyUse kept{true, 64};
constexpr BodyUse dropped{false, 64 * 1024};

// What became of the bytes of one or more requests.
struct Read {
    std::vector<std::string> requests;  // each request read whole or answered at its head, described
    unsigned refusal = 0;               // the status refused with, 0 when none
    unsigned refusal_version = 0;
    std::string held;  // bytes given that were not used (the intake holds them)
};

std::string show(const Read& r) {
    std::string s;
    for (const auto& req : r.requests) s += "[" + req + "] ";
    if (r.refusal != 0) s += "refused " + std::to_string(r.refusal) + " in " + std::to_string(r.refusal_version);
    else s += "held " + std::to_string(r.held.size()) + " bytes";
    return s;
}

std::string describe(const Request& r) {
    std::string s = std::string(r.method_string()) + " " + std::string(r.target()) + " HTTP/" +
                    std::to_string(r.version() / 10) + "." + std::to_string(r.version() % 10);
    if (auto host = r.find(http::field::host); host != r.end()) s += " host=" + std::string(host->value());
    if (!r.body().empty()) s += " body=" + r.body();
    return s;
}

// A Site whose dispatch answers the paths under /answered with the head
// alone (as a refusal, a static file or 404 is answered) and sends every
// other request to one route, its body read as `use` says. Its handlers are
// never run here.
class TestSite : public Site {
public:
    explicit TestSite(BodyUse use) : use_(use) {}

    Dispatch dispatch(const RequestHead& head) const override {
        if (!head.target().starts_with("/answered")) return {route, use_};
        answered = std::string(head.method_string()) + " " + std::string(head.target());
        Dispatch now(route, use_);
        now.outcome.emplace<Response>(std::in_place_index<0>, not_found(head));
        return now;
    }
    Answer handle(const Route&, const Request&, const LocalAddress&) const override {
        ADD_FAILURE() << "a handler ran";
        return {};
    }
    void handle_later(const Route&, const Request&, std::shared_ptr<Reply>) const override {
        ADD_FAILURE() << "a handler ran";
    }

    const Route route{"test", http::verb::post, "/", Handler{}};
    mutable std::string answered;  // the request dispatch last answered at its head

private:
    BodyUse use_;
};

// Gives a RequestIntake `pieces` one after the other the way a connection
// does: what it holds is given again in front of each piece, and after each
// answer or request handed over it is reset and its held bytes taken again.
// Checks on the way that it never holds a head's bytes past the head budget,
// never holds a body's bytes and never keeps a body past its limit.
Read read(const std::vector<std::string_view>& pieces, BodyUse use) {
    const TestSite site(use);
    RequestIntake intake;
    Read out;
    std::size_t consumed = 0;  // bytes of the current request used so far
    bool in_body = false;
    for (const auto piece : pieces) {
        std::string bytes = std::string(intake.held()) + std::string(piece);
        for (;;) {
            const std::size_t given = bytes.size();
            RequestIntake::Outcome step = intake.take({bytes.data(), bytes.size()}, site);
            consumed += given - intake.held().size();
            in_body = in_body || step.body_begun;
            if (step.next == RequestIntake::Next::read) {
                if (in_body) {
                    EXPECT_TRUE(intake.held().empty()) << "a body's bytes are taken as they come";
                } else {
                    EXPECT_LT(consumed, head_budget) << "a head waits past its budget";
                }
                break;
            }
            if (step.next == RequestIntake::Next::send_continue) {
                out.requests.push_back("100 Continue");
            } else if (step.next == RequestIntake::Next::answer) {
                const auto& res = std::get<http::response<http::string_body>>(step.answer);
                if (site.answered.empty()) {
                    EXPECT_FALSE(res.keep_alive()) << "a refused request ends its connection";
                    out.refusal = res.result_int();
                    out.refusal_version = res.version();
                    return out;
                }
                out.requests.push_back("answered " + std::to_string(res.result_int()) + " to " + site.answered +
                                       (step.head ? " without body" : "") + (res.keep_alive() ? "" : ", then closes"));
                site.answered.clear();
                if (!res.keep_alive()) return out;
                intake.reset();
                consumed = 0;
                in_body = false;
            } else {
                EXPECT_EQ(&intake.route(), &site.route);
                const Request req = intake.take_request();
                EXPECT_LE(req.body().size(), use.kept ? use.limit : 0);
                out.requests.push_back(describe(req));
                intake.reset();
                EXPECT_TRUE(!intake.held().empty() || intake.idle())
                    << "an intake that handed its request over holds none of it";
                consumed = 0;
                in_body = false;
            }
            bytes = std::string(intake.held());
        }
    }
    out.held = intake.held();
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    BodyUse use;
    std::vector<std::string> requests;  // read whole, described
    unsigned refusal = 0;               // then refused with this status
    unsigned refusal_version = 11;
};

std::string many_fields(std::size_t n) {
    std::string s = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (std::size_t i = 0; i < n; ++i) s += "a:\r\n";
    return s + "\r\n";
}

const std::string chunked_post = "POST /setip HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";

const std::vector<Case> cases = {
    {"Plain", "GET /static/ HTTP/1.1\r\nHost: h:8100\r\n\r\n", dropped, {"GET /static/ HTTP/1.1 host=h:8100"}},
    {"Http10WithoutHost", "GET / HTTP/1.0\r\n\r\n", dropped, {"GET / HTTP/1.0"}},
    {"BodyKept",
     "POST /setip HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
     kept,
     {"POST /setip HTTP/1.1 host=h body={\"a\":1}"}},
    {"BodyDropped",
     "POST /close HTTP/1.1\r\nHost: h\r\nContent-Length: 7\r\n\r\n{\"a\":1}",
     dropped,
     {"POST /close HTTP/1.1 host=h"}},
    {"ChunkedWithExtensionsAndTrailers",
     chunked_post + "3;part=1;q=\"a b\"\r\n{\"a\r\n4\r\n\":1}\r\n0\r\nX-Sum: 1\r\nY:\r\n\r\n",
     kept,
     {"POST /setip HTTP/1.1 host=h body={\"a\":1}"}},
    {"Pipelined",
     "GET /a HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}"
     "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\nGET /d HTTP/1.1\r\nHost: "
     "h\r\n\r\n"
     "GET /e HT",
     kept,
     {"GET /a HTTP/1.1 host=h", "POST /b HTTP/1.1 host=h body={}", "POST /c HTTP/1.1 host=h body=x",
      "GET /d HTTP/1.1 host=h"}},
    {"Http12ReadAsHttp11", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", dropped, {"GET / HTTP/1.1 host=h"}},
    {"AbsoluteFormTakesItsAuthorityAsHost",
     "GET http://a:8100/static/?x HTTP/1.1\r\nHost: b\r\n\r\n",
     dropped,
     {"GET /static/?x HTTP/1.1 host=a:8100"}},
    // Empty lines before a request line are passed over (a client may send
    // an extra CRLF after a body).
    {"EmptyLinesBeforeTheRequestLine", "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", dropped, {"GET / HTTP/1.1 host=h"}},
    {"ExtraLineEndAfterABody",
     "POST /close HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     dropped,
     {"POST /close HTTP/1.1 host=h", "GET /b HTTP/1.1 host=h"}},
    {"ExtraLineEndAfterTheLastRequest", "GET / HTTP/1.1\r\nHost: h\r\n\r\n\r\n", dropped, {"GET / HTTP/1.1 host=h"}},
    // Refused: the head's budgets.
    {"OversizedField", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", dropped, {}, 431},
    {"OversizedRequestLine", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", dropped, {}, 431},
    {"RequestLineWithoutEnd", std::string(20000, 'G'), dropped, {}, 431},
    {"HeadPastItsLines", many_fields(101), dropped, {}, 431},
    // A long request line and a head that ends past the budget: the parser
    // alone would take it when given at once, and wait for ever when given
    // in pieces.
    {"HeadEndingPastItsBytes",
     "GET /" + std::string(15000, 'a') + " HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
     dropped,
     {},
     431},
    {"HeadEndingAtItsLastByte",
     [] {
         const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: ";
         return start + std::string(head_budget - start.size() - 4, 'b') + "\r\n\r\n";
     }(),
     dropped,
     {"GET / HTTP/1.1 host=h"}},
    {"HeadWithinItsLines", many_fields(99), dropped, {"GET / HTTP/1.1 host=h"}},
    // Refused: framing.
    {"BareLineFeeds", "GET / HTTP/1.1\nHost: h\n\n", dropped, {}, 400},
    {"BareLineFeedEndingTheHead", "GET / HTTP/1.1\r\nHost: h\r\n\n", dropped, {}, 400},
    {"BareLineFeedInTheNextRequest",
     "GET / HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\n",
     dropped,
     {"GET / HTTP/1.1 host=h"},
     400},
    {"BareLineFeedBeforeTheRequestLine", "\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", dropped, {}, 400},
    {"CarriageReturnAloneBeforeTheRequestLine", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n", dropped, {}, 400},
    // A folded field line: a proxy in front may take " Content-Length: 47"
    // for a field of its own, and end the request elsewhere.
    {"FoldedFieldLine", "GET / HTTP/1.1\r\nHost: h\r\nFoo: bar\r\n Content-Length: 47\r\n\r\n", dropped, {}, 400},
    {"FoldedFieldLineWithATab", "GET / HTTP/1.1\r\nHost: h\r\nFoo: bar\r\n\tbaz\r\n\r\n", dropped, {}, 400},
    {"FoldedFirstFieldLine", "GET / HTTP/1.1\r\n Host: h\r\n\r\n", dropped, {}, 400},
    {"NoHostInHttp11", "GET / HTTP/1.1\r\n\r\n", dropped, {}, 400},
    {"TwoHosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n", dropped, {}, 400},
    {"HostWithUserInfo", "GET / HTTP/1.1\r\nHost: u@h\r\n\r\n", dropped, {}, 400},
    {"AbsoluteFormWithoutHost", "GET http:///static/ HTTP/1.1\r\nHost: h\r\n\r\n", dropped, {}, 400},
    {"Http20", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", dropped, {}, 505},
    {"Http31", "GET / HTTP/3.1\r\nHost: h\r\n\r\n", dropped, {}, 505},
    {"ChunkedInHttp10",
     "POST /setip HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     kept,
     {},
     400,
     10},
    {"LoneGzip", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", dropped, {}, 400},
    {"GzipThenChunked",
     "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     dropped,
     {},
     501},
    {"ChunkedInTwoFields",
     "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     dropped,
     {},
     501},
    {"ContentLengthAndChunked",
     "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     dropped,
     {},
     400},
    {"TwoDifferentContentLengths",
     "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 4\r\n\r\n{}{}",
     dropped,
     {},
     400},
    {"ContentLengthNotANumber", "POST /c HTTP/1.1\r\nHost: h\r\nContent-Length: 2x\r\n\r\n{}", dropped, {}, 400},
    {"ContentLengthPastTheLimit", "POST /setip HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n{", kept, {}, 413},
    {"ChunkSizeNotHex", chunked_post + "zz\r\n{}\r\n0\r\n\r\n", kept, {}, 400},
    {"ChunkSizeOverflows", chunked_post + "fffffffffffffffff\r\n{}\r\n0\r\n\r\n", kept, {}, 400},
    {"ChunkLongerThanSaid", chunked_post + "2\r\n{\"a\":1}\r\n0\r\n\r\n", kept, {}, 400},
    {"ChunkedBodyPastTheLimit",
     chunked_post + "20\r\n" + std::string(32, ' ') + "\r\n21\r\n" + std::string(33, ' '),
     kept,
     {},
     413},
    {"BareLineFeedChunks", chunked_post + "2\n{}\n0\n\n", kept, {}, 400},
    {"BareLineFeedEndingTheTrailers", chunked_post + "2\r\n{}\r\n0\r\nX-Sum: 1\n\n", kept, {}, 400},
    {"ChunkLineRunningOn", chunked_post + "1;e=" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n", kept, {}, 400},
    // The trailer section gets what the head left of its budgets.
    {"TrailerSectionPastTheHeadBudget",
     "POST /setip HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(16000, 'f') +
         "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(400, 't') + "\r\n\r\n",
     kept,
     {},
     431},
    {"TrailerSectionWithinWhatTheHeadLeft",
     "POST /setip HTTP/1.1\r\nHost: h\r\nX-Fill: " + std::string(16000, 'f') +
         "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(200, 't') + "\r\n\r\n",
     kept,
     {"POST /setip HTTP/1.1 host=h"}},
    {"TrailerFieldsPastTheHeadLines",
     chunked_post + "0\r\n" +
         [] {
             std::string s;
             for (int i = 0; i < 100; ++i) s += "t:\r\n";
             return s;
         }() +
         "\r\n",
     kept,
     {},
     431},
    // Answered with the head alone: the body, if announced, is never read.
    {"AnsweredAtTheHeadKeepsTheRequestsSentAhead",
     "GET /answered HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     dropped,
     {"answered 404 to GET /answered", "GET /b HTTP/1.1 host=h"}},
    {"AnsweredAtTheHeadWithABodyEndsTheConnection",
     "POST /answered HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}GET /b HTTP/1.1\r\nHost: h\r\n\r\n",
     dropped,
     {"answered 404 to POST /answered, then closes"}},
    {"HeadAnsweredAtTheHead",
     "HEAD /answered HTTP/1.1\r\nHost: h\r\n\r\n",
     dropped,
     {"answered 404 to HEAD /answered without body"}},
    // A client that waits for 100 (Continue) is told to send its body, and
    // a body it sent anyway is read after that.
    {"ContinueBeforeTheBody",
     "POST /setip HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}GET /b "
     "HTTP/1.1\r\nHost: h\r\n\r\n",
     kept,
     {"100 Continue", "POST /setip HTTP/1.1 host=h body={}", "GET /b HTTP/1.1 host=h"}},
    {"ContinueNotSentForABodyPastTheLimit",
     "POST /setip HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 65\r\n\r\n",
     kept,
     {},
     413},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReadingARequest : public ::testing::TestWithParam<Case> {};

TEST_P(ReadingARequest, FedWholeGivesItsRequestsOrItsRefusal) {
    const Case& c = GetParam();
    const Read whole = read({c.bytes}, c.use);
    EXPECT_EQ(whole.requests, c.requests);
    EXPECT_EQ(whole.refusal, c.refusal);
    if (c.refusal != 0) {
        EXPECT_EQ(whole.refusal_version, c.refusal_version);
    }
}

// A connection is handed a request's bytes however the network split them.
TEST_P(ReadingARequest, SplitInTwoAtEveryByteReadsAsWhole) {
    const Case& c = GetParam();
    const std::string expected = show(read({c.bytes}, c.use));
    const std::string_view bytes = c.bytes;
    for (std::size_t at = 1; at < bytes.size(); ++at) {
        const std::string got = show(read({bytes.substr(0, at), bytes.substr(at)}, c.use));
        ASSERT_EQ(got, expected) << "split at byte " << at;
    }
}

TEST_P(ReadingARequest, FedByteByByteReadsAsWhole) {
    const Case& c = GetParam();
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) bytes.push_back(std::string_view(c.bytes).substr(i, 1));
    EXPECT_EQ(show(read(bytes, c.use)), show(read({c.bytes}, c.use)));
}

INSTANTIATE_TEST_SUITE_P(Requests, ReadingARequest, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

// A client that asks to be told before it sends its body gets the chance:
// the reader wants the body only once the caller chooses to read it.
TEST(RequestReader, ABodyAwaitingContinueIsReadOnceGiven) {
    std::string head = "POST /setip HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
    RequestReader reader;
    auto step = reader.feed({head.data(), head.size()});
    ASSERT_EQ(step.status, Status::head_ready);
    EXPECT_EQ(step.used, head.size());
    EXPECT_TRUE(reader.expects_continue());
    EXPECT_TRUE(reader.body_announced());
    EXPECT_EQ(reader.begin_body(kept).status, Status::more);
    EXPECT_EQ(reader.length_left(), 2u);
    std::string body = "{}GET";
    step = reader.feed({body.data(), body.size()});
    EXPECT_EQ(step.status, Status::body_done);
    EXPECT_EQ(step.used, 2u) << "the next request's bytes are left to the caller";
    EXPECT_EQ(reader.take_request().body(), "{}");
}

// A declared length past the route's limit is refused before any of the
// body is read; an empty body is done at once.
TEST(RequestReader, BeginningTheBodyDecidesFromTheDeclaredLength) {
    struct Row {
        const char* what;
        std::string head;
        Status status;
    };
    const std::vector<Row> rows = {
        {"past the limit", "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n", Status::refused},
        {"at the limit", "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 64\r\n\r\n", Status::more},
        {"empty", "POST /s HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n", Status::body_done},
        {"none", "GET /s HTTP/1.1\r\nHost: h\r\n\r\n", Status::body_done},
    };
    for (const auto& r : rows) {
        RequestReader reader;
        std::string bytes = r.head;
        ASSERT_EQ(reader.feed({bytes.data(), bytes.size()}).status, Status::head_ready) << r.what;
        const auto step = reader.begin_body(kept);
        EXPECT_EQ(step.status, r.status) << r.what;
        if (r.status == Status::refused) {
            EXPECT_EQ(step.refusal, http::status::payload_too_large) << r.what;
        }
    }
}

// A connection reads a head in small pieces, so that what a client sends
// ahead of its turn stays in the socket; a body of known length as far as it
// has come, within the buffer's room.
TEST(RequestIntake, ReadsAHeadInSmallPiecesAndABodyAsFarAsItHasCome) {
    struct Row {
        const char* what;
        std::string bytes;
        std::size_t room;
        std::size_t read;
    };
    const std::vector<Row> rows = {
        {"before a request", "", 32768, head_read_size},
        {"within a head", "GET / HTTP/1.1\r\n", 32768, head_read_size},
        {"a body of known length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", 32768, 100},
        {"a body past the room", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 50000\r\n\r\n{", 16384, 16384},
        {"a chunked body", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", 32768, head_read_size},
    };
    for (const auto& r : rows) {
        const TestSite site(dropped);
        RequestIntake intake;
        std::string bytes = r.bytes;
        EXPECT_EQ(intake.take({bytes.data(), bytes.size()}, site).next, RequestIntake::Next::read) << r.what;
        EXPECT_EQ(intake.read_size(r.room), r.read) << r.what;
    }
}

}  // namespace
}  // namespace kvm
