// The shipped binary as an HTTP server: start-up, routes, static files,
// stopping.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <future>
#include <sys/stat.h>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

// Sends `first`, waits `pause`, sends `second`, and returns everything the
// server sent until it closed the connection.
std::string raw_exchange_in_parts(const std::string& first, const std::string& second,
                                  std::chrono::milliseconds pause) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("connect failed");
    }
    timeval tv{40, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause);
    ::send(fd, second.data(), second.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(Startup, PrintsTheStartLineAndServes) {
    Service service;
    EXPECT_EQ(service.out().substr(0, 40), "Starting server at http://0.0.0.0:8100\n");
    EXPECT_TRUE(fs::is_directory(service.workdir() / "static"));
    EXPECT_EQ(http("GET", "/static/").status, 200u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(Startup, SecondInstanceFailsToBindWithStatus1) {
    Service first;
    Service second(Service::Options{.wait_until_ready = false});
    auto status = second.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(second.out(), "Starting server at http://0.0.0.0:8100\n");
    EXPECT_THAT(second.err(), ::testing::StartsWith("Error: "));
    EXPECT_EQ(http("GET", "/static/").status, 200u);  // the first one still serves
}

TEST(Startup, LeavesAnExistingStaticFolderAlone) {
    fs::path dir = fs::temp_directory_path() / ("kvm-e2e-existing-" + std::to_string(::getpid()));
    write(dir / "static/keep.txt", "kept");
    write(dir / "static/devdescs/old.xml", "<old/>");
    {
        Service service(Service::Options{.workdir = dir});
        EXPECT_EQ(http("GET", "/static/keep.txt").body, "kept");
        EXPECT_EQ(service.stop(SIGINT), 0);
    }
    EXPECT_TRUE(fs::exists(dir / "static/keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "static/devdescs/old.xml"));
    fs::remove_all(dir);
}

TEST(Startup, ServesTheRoutesWhenStaticCannotBeCreated) {
    fs::path dir = fs::temp_directory_path() / ("kvm-e2e-nostatic-" + std::to_string(::getpid()));
    write(dir / "static", "a file where the folder should be");
    Service service(Service::Options{.workdir = dir});
    EXPECT_EQ(http("GET", "/").status, 200u);
    EXPECT_EQ(http("GET", "/static/").status, 404u);
    service.stop();
    fs::remove_all(dir);
}

TEST(Routes, AnythingElseIs404WithAnEmptyBody) {
    Service service;
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"POST", "/"},        {"POST", "/admin"}, {"HEAD", "/"},          {"GET", "/devdesc"},
        {"GET", "/setip"},    {"GET", "/close"},  {"GET", "/admin/"},     {"GET", "/nothing"},
        {"PUT", "/setip"},    {"GET", "/staticx"}, {"DELETE", "/close"}, {"GET", "/admin/x"},
    };
    for (const auto& [method, target] : cases) {
        auto reply = http(method, target);
        EXPECT_EQ(reply.status, 404u) << method << " " << target;
        EXPECT_EQ(reply.body, "") << method << " " << target;
    }
    EXPECT_TRUE(sim::calls().empty()) << "no route may run a host command";
}

TEST(StaticFiles, ListsServesAndAnswersConditionally) {
    Service service;
    fs::path root = service.workdir() / "static";
    std::string data(60 * 1024, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    write(root / "data.bin", data);
    write(root / "sub dir/file.xml", "<a/>");
    write(root / ".hidden", "secret");

    auto listing = http("GET", "/static/");
    EXPECT_EQ(listing.status, 200u);
    EXPECT_THAT(listing.header("Content-Type").value_or(""), HasSubstr("text/html"));
    EXPECT_THAT(listing.body, HasSubstr("data.bin"));
    EXPECT_THAT(listing.body, HasSubstr("href=\"/static/sub%20dir/\""));
    EXPECT_THAT(listing.body, Not(HasSubstr(".hidden")));
    EXPECT_EQ(http("GET", "/static").status, 200u);
    EXPECT_THAT(http("GET", "/static/sub%20dir/").body, HasSubstr("file.xml"));

    auto file = http("GET", "/static/data.bin");
    ASSERT_EQ(file.status, 200u);
    EXPECT_EQ(file.body, data);
    EXPECT_EQ(file.header("Cache-Control"), "no-cache");
    auto etag = file.header("ETag");
    auto modified = file.header("Last-Modified");
    ASSERT_TRUE(etag && modified);
    EXPECT_EQ(http("GET", "/static/sub%20dir/file.xml").header("Content-Type"), "application/xml");

    auto head = http("HEAD", "/static/data.bin");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(data.size()));
    EXPECT_EQ(head.header("ETag"), etag);

    EXPECT_EQ(http("GET", "/static/data.bin", {}, {{"If-None-Match", *etag}}).status, 304u);
    EXPECT_EQ(http("GET", "/static/data.bin", {}, {{"If-None-Match", "\"other\""}}).status, 200u);
    EXPECT_EQ(http("GET", "/static/data.bin", {}, {{"If-Modified-Since", *modified}}).status, 304u);

    auto part = http("GET", "/static/data.bin", {}, {{"Range", "bytes=10-19"}});
    EXPECT_EQ(part.status, 206u);
    EXPECT_EQ(part.body, data.substr(10, 10));
    EXPECT_EQ(part.header("Content-Range"), "bytes 10-19/" + std::to_string(data.size()));
    auto tail = http("GET", "/static/data.bin", {}, {{"Range", "bytes=-5"}});
    EXPECT_EQ(tail.body, data.substr(data.size() - 5));
    EXPECT_EQ(http("GET", "/static/data.bin", {}, {{"Range", "bytes=999999-"}}).status, 416u);
    EXPECT_EQ(http("GET", "/static/data.bin", {}, {{"Range", "bytes=0-1,5-6"}}).status, 200u);

    EXPECT_EQ(http("POST", "/static/data.bin").status, 405u);
    EXPECT_EQ(http("GET", "/static/.hidden").status, 404u);
    EXPECT_EQ(http("GET", "/static/missing").status, 404u);
}

// A HEAD answer that carried a body would be read as the start of the next
// answer on the same connection.
TEST(StaticFiles, HeadAnswersCarryNoBodyOnAKeptAliveConnection) {
    Service service;
    write(service.workdir() / "static" / "here.txt", "here");
    for (const char* target : {"/static/missing", "/static/.hidden", "/static/%zz", "/static/here.txt",
                               "/static/", "/nothing"}) {
        const std::string answer = raw_exchange(std::string("HEAD ") + target +
                                                " HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n"
                                                "GET /static/here.txt HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n"
                                                "Connection: close\r\n\r\n");
        const auto first_end = answer.find("\r\n\r\n");
        ASSERT_NE(first_end, std::string::npos) << target;
        EXPECT_THAT(answer.substr(first_end + 4), ::testing::StartsWith("HTTP/1.1 200 OK")) << target;
        EXPECT_THAT(answer, ::testing::EndsWith("\r\n\r\nhere")) << target;
    }
}

// The route's body limit holds for a declared length too: the body is never read.
TEST(Routes, ABodyOverTheRouteLimitIsRefusedFromItsDeclaredLength) {
    Service service;
    for (const char* target : {"/setip", "/devdesc"}) {
        bool closed = false;
        const std::string answer = raw_exchange(std::string("POST ") + target +
                                                    " HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n"
                                                    "Content-Type: application/json\r\nContent-Length: 900000\r\n\r\n",
                                                2s, &closed);
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 413 ")) << target;
        EXPECT_TRUE(closed) << target;
    }
    EXPECT_TRUE(sim::calls().empty());
}

TEST(StaticFiles, NeverServesAFileOutsideTheFolder) {
    Service service;
    const std::string secret = "TOP-SECRET-OUTSIDE-STATIC";
    write(service.workdir() / "secret.txt", secret);
    fs::path root = service.workdir() / "static";
    fs::create_directories(root / "inner");
    fs::create_symlink(service.workdir() / "secret.txt", root / "link.txt");
    fs::create_symlink(service.workdir(), root / "up");
    write(root / "inner/ok.txt", "inside");
    fs::create_symlink(root / "inner/ok.txt", root / "inside-link.txt");

    const std::vector<const char*> targets = {
        "/static/../secret.txt",          "/static/%2e%2e/secret.txt",   "/static/%2E%2E%2Fsecret.txt",
        "/static/inner/../../secret.txt", "/static/..%2fsecret.txt",     "/static/..\\secret.txt",
        "/static/..%5csecret.txt",        "/static/link.txt",            "/static/up/secret.txt",
        "/static/up/",                    "/static/%00/../secret.txt",   "/static//../secret.txt",
        "/static/./../secret.txt",        "/static/inner/%2e%2e/%2e%2e/secret.txt",
    };
    for (const char* target : targets) {
        HttpReply reply;
        try {
            reply = http("GET", target);
        } catch (const std::exception&) {
            continue;  // a closed connection leaks nothing either
        }
        EXPECT_THAT(reply.body, Not(HasSubstr(secret))) << target;
        EXPECT_NE(reply.status, 200u) << target;
    }
    EXPECT_EQ(http("GET", "/static/inside-link.txt").body, "inside");
}

TEST(Stopping, SigtermLetsARequestInProgressFinish) {
    Service service;
    // A request whose body is still on its way when the signal comes.
    std::string body = R"({"connection":"Wired connection 1","ip":"0.0.0.0","gw":"0.0.0.0"})";
    auto reply = std::async(std::launch::async, [&] {
        return raw_exchange_in_parts(
            "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10),
            body.substr(10), 1500ms);
    });
    std::this_thread::sleep_for(500ms);
    ::kill(service.pid(), SIGTERM);
    std::string answer = reply.get();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_THAT(answer, ::testing::EndsWith("OK"));
    auto status = service.wait_exit(35s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Stopping, SigintAndSigquitEndAtOnceWithStatus0) {
    for (int sig : {SIGINT, SIGQUIT}) {
        Service service;
        EXPECT_EQ(service.stop(sig, 5s), 0) << sig;
    }
}

TEST(Concurrency, TwoPageRequestsAtOnceAreBothAnswered) {
    Service service;
    auto a = std::async(std::launch::async, [] { return http("GET", "/"); });
    auto b = std::async(std::launch::async, [] { return http("GET", "/admin"); });
    EXPECT_EQ(a.get().status, 200u);
    EXPECT_EQ(b.get().status, 200u);
}

}  // namespace
}  // namespace kvm::e2e
