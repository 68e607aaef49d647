// Hostile and unusual request bytes against the service, on loopback in each
// test's own network namespace: each is refused or served by the book, at
// once, and the next client is served as usual.
#include "raw_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;

// Hostile request bytes: each is answered with a 4xx or the connection is
// closed, and the next client is served as usual.
struct Hostile {
    const char* name;
    std::string bytes;
};

std::string with_body(std::string_view head, std::string_view body) { return std::string(head) + std::string(body); }

const std::vector<Hostile> hostile_requests = {
    {"OversizedHeaderField", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n"},
    {"ThousandsOfHeaderFields",
     [] {
         std::string s = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 3000; ++i) s += "X-" + std::to_string(i) + ": v\r\n";
         return s + "\r\n";
     }()},
    {"OversizedTarget", "GET /static/" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"OversizedMethod", std::string(20000, 'G') + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    // The request line is whole just short of the head budget; the head goes
    // on past it and never ends.
    {"HeadCrossingItsBudgetAfterALongRequestLine",
     "GET /" + std::string(15980, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(40000, 'b')},
    {"ChunkSizeNotHex",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     "zz\r\n{}\r\n0\r\n\r\n"},
    {"ChunkSizeOverflows",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     "fffffffffffffffffff\r\n{}\r\n0\r\n\r\n"},
    {"ChunkLongerThanSaid",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     "2\r\n{\"a\":1}\r\n0\r\n\r\n"},
    {"ChunkedBodyPastTheLimit",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
     "10000\r\n" +
         std::string(0x10000, ' ') + "\r\n0\r\n\r\n"},
    {"ChunkedNotLastCoding",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n"},
    {"ContentLengthAndChunked",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     "0\r\n\r\nGET /admin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"ChunkedAndContentLength",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
     "0\r\n\r\n"},
    {"TwoDifferentContentLengths",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
     "Content-Length: 4\r\n\r\n{}{}"},
    {"ContentLengthNotANumber",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2x\r\n\r\n{}"},
    {"ContentLengthNegative",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: -2\r\n\r\n{}"},
    {"ContentLengthPastTheLimit",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
     "1000000000\r\n\r\n{"},
    {"NulInTarget", with_body("GET /static/a", std::string_view("\0b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 33))},
    {"ControlByteInTarget", "GET /static/\x01\x1b[2J HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"DeleteByteInTarget", "GET /static/\x7f HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"BlankInTarget", "GET /static/a b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"NulInHeaderValue", with_body("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a", std::string_view("\0b\r\n\r\n", 6))},
    {"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : 127.0.0.1\r\n\r\n"},
    {"AbsoluteFormOutsideStatic",
     "GET http://127.0.0.1:8100/static/../../../etc/passwd HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"AuthorityFormConnect", "CONNECT 127.0.0.1:22 HTTP/1.1\r\nHost: 127.0.0.1:22\r\n\r\n"},
    {"AsteriskFormOptions", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
    {"Http09Request", "GET /\r\n"},
    {"Http09RequestThenClose", "GET /static/\r\n\r\n"},
    {"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
    {"Http2PrefaceWithSettingsFrame",
     with_body("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", std::string_view("\0\0\0\x04\0\0\0\0\0", 9))},
    {"UnknownVersion", "GET / HTTP/3.7\r\nHost: 127.0.0.1\r\n\r\n"},
    {"TlsClientHello", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11) + std::string(160, '\x42')},
    {"BareLineFeeds", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n"},
    {"HeadPastItsLines",
     [] {
         std::string s = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
         for (int i = 0; i < 101; ++i) s += "a:\r\n";
         return s + "\r\n";
     }()},
    {"TrailerSectionPastTheHeadBudget",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
         std::string(17000, 't') + "\r\n\r\n"},
    {"ChunkLineRunningOn", "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
                               std::string(20000, 'e') + "\r\nx\r\n0\r\n\r\n"},
    {"IgnoredBodyPastItsLimit",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n" +
         std::string(0x10001, ' ') + "\r\n0\r\n\r\n"},
    {"EmptyLinesOnly", "\r\n\r\n\r\n\r\n"},
    {"BinaryGarbage", std::string("\xff\xfe\x00\x01\x80\x90garbage\r\n\r\n", 17)},
};

class MalformedHttp : public ::testing::TestWithParam<Hostile> {};

TEST_P(MalformedHttp, IsAnswered4xxOrClosedAndTheNextClientIsServed) {
    Service service;
    bool closed = false;
    const std::string answer = raw_exchange(GetParam().bytes, 10s, &closed);
    if (answer.empty()) {
        EXPECT_TRUE(closed) << "neither answered nor closed within 10 s";
    } else {
        // Every answer on the connection (a pipelined tail may get its own).
        std::string_view rest = answer;
        while (!rest.empty()) {
            // 4xx, or 505 for a version of HTTP this server does not speak.
            const unsigned status = status_of(rest);
            EXPECT_TRUE((status >= 400u && status < 500u) || status == 505u) << rest.substr(0, rest.find('\r'));
            const auto n = whole_answer_length(rest);
            if (n == 0) {
                ADD_FAILURE() << "incomplete answer: " << rest;
                break;
            }
            rest.remove_prefix(n);
        }
    }
    EXPECT_EQ(http("GET", "/static/", {}, {}, 10s).status, 200u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
    EXPECT_THAT(service.err(), ::testing::Not(HasSubstr("runtime error")));
}

INSTANTIATE_TEST_SUITE_P(Hostile, MalformedHttp, ::testing::ValuesIn(hostile_requests),
                         [](const ::testing::TestParamInfo<Hostile>& row) { return std::string(row.param.name); });

// HTTP/1.1 framing that the parser leaves to the server: Host present once,
// absolute-form targets served by their path with their authority as Host,
// chunked framing refused at the first malformed byte. Each case gets its
// one answer at once; none may wait for a time-out (5 s for a head, 30 s for
// a body).
struct Framing {
    const char* name;
    std::string bytes;
    unsigned status;
    const char* body_part;  // text the answer holds, or null
    std::size_t split = 0;  // sent in two writes, the second from here (0: one write)
};

const std::string set_ip_json = R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})";

const std::vector<Framing> framing_cases = {
    {"NoHostInHttp11", "GET /static/ HTTP/1.1\r\nConnection: close\r\n\r\n", 400, nullptr},
    {"NoHostInHttp10", "GET /static/ HTTP/1.0\r\n\r\n", 200, "Index of /static/"},
    {"TwoHosts", "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n",
     400, nullptr},
    {"TwoHostsInHttp10", "GET /static/ HTTP/1.0\r\nHost: 127.0.0.1:8100\r\nHost: 127.0.0.1\r\n\r\n", 400, nullptr},
    {"HostWithUserInfo", "GET /static/ HTTP/1.1\r\nHost: u@127.0.0.1:8100\r\nConnection: close\r\n\r\n", 400, nullptr},
    {"AbsoluteForm", "GET http://127.0.0.1:8100/static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n",
     200, "Index of /static/"},
    {"AbsoluteFormWithoutPath",
     "GET http://127.0.0.1:8100 HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200, "nets_str"},
    // The authority is the host the request was sent to: an Origin that
    // matches only the Host field is cross-site.
    {"AbsoluteFormAuthorityTakesThePlaceOfHost",
     "POST http://127.0.0.1:8100/close HTTP/1.1\r\nHost: evil.example:8100\r\nOrigin: http://evil.example:8100\r\n"
     "Content-Length: 0\r\nConnection: close\r\n\r\n",
     403, "Cross-site request refused"},
    {"AbsoluteFormWithUserInfo", "GET http://u@127.0.0.1:8100/static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n", 400,
     nullptr},
    {"AbsoluteFormWithoutHost", "GET http:///static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n", 400, nullptr},
    {"BareLineFeedChunks",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
     "\r\n2\n{}\n0\n\n",
     400, nullptr},
    {"BareLineFeedChunksOfAnIgnoredBody",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: chunked\r\n\r\n2\n{}\n0\n\n", 400, nullptr},
    {"BareLineFeedEndingTheTrailers",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
     "\r\n2\r\n{}\r\n0\r\nX-Sum: 1\n\n",
     400, nullptr},
    // A folded field line is refused: a proxy in front may read the folded
    // part as a field of its own and disagree on where the request ends.
    {"FoldedFieldLine",
     "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nFoo: bar\r\n Content-Length: 47\r\nConnection: close\r\n\r\n",
     400, nullptr},
    // Empty lines before a request line are passed over: a client that sends
    // an extra CRLF after a body keeps its next request.
    {"EmptyLinesBeforeTheRequestLine",
     "\r\n\r\nGET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200, "Index of /static/"},
    {"EmptyLineSplitBetweenCrAndLf", "\r\nGET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n",
     200, "Index of /static/", 1},
    {"ExtraLineEndBetweenRequests",
     "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n\r\n"
     "GET /static/missing HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n",
     200, "HTTP/1.1 404 Not Found\r\n"},
    // The service speaks plain HTTP: a page of another scheme is another
    // site, though its host and port are the service's.
    {"OriginOfAnotherScheme",
     "POST /close HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nOrigin: https://127.0.0.1:8100\r\nContent-Length: 0\r\n"
     "Connection: close\r\n\r\n",
     403, "Cross-site request refused"},
    // Transfer codings before a final chunked are not implemented here; a
    // body whose codings do not end in chunked has no known length.
    {"GzipThenChunked",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
     nullptr},
    {"ChunkedInTwoFields",
     "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
     "\r\n0\r\n\r\n",
     501, nullptr},
    {"LoneGzip", "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: gzip\r\n\r\n", 400, nullptr},
    // A higher minor version of HTTP/1 is answered as the highest one spoken.
    {"Http12", "GET /static/ HTTP/1.2\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "HTTP/1.1 200 OK\r\n"},
    {"Http19", "GET /static/ HTTP/1.9\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "HTTP/1.1 200 OK\r\n"},
    // A request line reads the same however its bytes arrive.
    {"Http12SplitBetweenCrAndLf", "GET /static/ HTTP/1.2\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "HTTP/1.1 200 OK\r\n", 22},
    {"Http12SplitInItsVersion", "GET /static/ HTTP/1.2\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "HTTP/1.1 200 OK\r\n", 19},
    {"Http12SplitAfterTheLine", "GET /static/ HTTP/1.2\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "HTTP/1.1 200 OK\r\n", 23},
    {"Http11SplitInTheMethod", "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n", 200,
     "Index of /static/", 2},
    // HTTP/2 and later are not spoken here (and have no such request line).
    {"Http20", "GET /static/ HTTP/2.0\r\nHost: 127.0.0.1:8100\r\n\r\n", 505, nullptr},
    {"Http31", "GET /static/ HTTP/3.1\r\nHost: 127.0.0.1:8100\r\n\r\n", 505, nullptr},
    {"Http20SplitInItsVersion", "GET /static/ HTTP/2.0\r\nHost: 127.0.0.1:8100\r\n\r\n", 505, nullptr, 19},
    // HTTP/1.0 has no transfer codings: faulty, refused, and the connection
    // closes though the client asked to keep it.
    {"ChunkedInHttp10",
     "POST /devdesc HTTP/1.0\r\nHost: 127.0.0.1:8100\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
     "\r\n0\r\n\r\n",
     400, nullptr},
    {"ChunkedInHttp10OfARouteThatReadsItsBody",
     "POST /setip HTTP/1.0\r\nHost: 127.0.0.1:8100\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
     "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     400, nullptr},
    {"ChunkedBodyWithExtensionsAndTrailers",
     "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
     "Connection: close\r\n\r\n5;part=1\r\n" +
         set_ip_json.substr(0, 5) + "\r\n" +
         [] {
             std::ostringstream hex;
             hex << std::hex << set_ip_json.size() - 5;
             return hex.str();
         }() +
         "\r\n" + set_ip_json.substr(5) + "\r\n0\r\nX-Sum: 1\r\n\r\n",
     200, "\r\n\r\nOK"},
};

/// Sends the case's bytes in two writes, split where it says, and reads
/// until the service closes the connection or `timeout` passes.
std::string split_exchange(const Framing& c, std::chrono::milliseconds timeout) {
    const int fd = connect_loopback();
    if (fd < 0) return {};
    std::string answer;
    if (send_all(fd, std::string_view(c.bytes).substr(0, c.split))) {
        std::this_thread::sleep_for(50ms);  // the first part is read alone
        send_all(fd, std::string_view(c.bytes).substr(c.split));
        const auto deadline = Clock::now() + timeout;
        for (char chunk[4096];;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

class HttpFraming : public ::testing::TestWithParam<Framing> {};

TEST_P(HttpFraming, IsAnsweredByTheBookAtOnce) {
    const Framing& c = GetParam();
    Service service;
    const auto start = Clock::now();
    const std::string answer = c.split == 0 ? raw_exchange(c.bytes, patience(10s)) : split_exchange(c, patience(10s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, answer.find('\r'));
    if (c.body_part) {
        EXPECT_THAT(answer, HasSubstr(c.body_part));
    }
    // Sooner than the shortest time-out (5 s for a head); an emulated page,
    // whose host programs run under the emulator too, can take longer.
    EXPECT_LT(took, patience(4s)) << "waited for a time-out";
    if (c.status >= 400) {
        EXPECT_TRUE(sim::calls().empty()) << "a refused request ran a host program";
    }
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Framing, HttpFraming, ::testing::ValuesIn(framing_cases),
                         [](const ::testing::TestParamInfo<Framing>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kvm::e2e
