// The shipped binary as an HTTP server: start-up, routes, static files,
// stopping.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fstream>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <set>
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
    // The start line, then the names the service answers to.
    EXPECT_THAT(service.out(), ::testing::StartsWith(
                                   "Starting server at http://0.0.0.0:8100\n[Debug] accepted host names: localhost"));
    EXPECT_TRUE(fs::is_directory(service.workdir() / "static"));
    EXPECT_EQ(http("GET", "/static/").status, 200u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// `ps -L` tells the threads apart by their job.
TEST(Startup, ThreadsAreNamedForTheirJob) {
    Service service;
    // Answered: the listener runs.
    ASSERT_EQ(http("GET", "/static/").status, 200u);
    const std::string tasks = "/proc/" + std::to_string(service.pid()) + "/task";
    std::multiset<std::string> names;
    // The thread that waits for the server is started last, once the
    // service has told it is ready: looked for until it is there.
    for (int look = 0; look < 200 && names.count("server-waiter") == 0; ++look) {
        if (look > 0) std::this_thread::sleep_for(50ms);
        names.clear();
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            names.insert(name);
        }
    }
    std::string all;
    for (const auto& n : names) all += n + ", ";
    EXPECT_EQ(names.count("listener"), 1u) << all;
    EXPECT_EQ(names.count("own-lane"), 1u) << all;
    EXPECT_EQ(names.count("worker-1"), 1u) << all;
    EXPECT_EQ(names.count("handler-1"), 1u) << all;
    EXPECT_EQ(names.count("handler-4"), 1u) << all;
    EXPECT_EQ(names.count("pending-watch"), 1u) << all;
    EXPECT_EQ(names.count("overdue-watch"), 1u) << all;
    EXPECT_EQ(names.count("server-waiter"), 1u) << all;
    // Every thread but the main one has a name of its own (ThreadSanitizer,
    // and qemu-user when a cross build's tests run under it, add a thread of
    // their own, which keeps the program's name).
    std::string program;
    std::getline(std::ifstream("/proc/" + std::to_string(service.pid()) + "/comm"), program);
#if defined(__SANITIZE_THREAD__)
    std::size_t unnamed = 2;
#else
    std::size_t unnamed = 1;
#endif
    if (const char* emulator = std::getenv("KVM_TEST_EMULATOR"); emulator && *emulator) ++unnamed;
    EXPECT_EQ(names.count(program), unnamed) << "threads named " << program << " among " << all;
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
        {"POST", "/"},     {"POST", "/admin"},  {"HEAD", "/"},        {"GET", "/devdesc"},
        {"GET", "/setip"}, {"GET", "/close"},   {"GET", "/admin/"},   {"GET", "/nothing"},
        {"PUT", "/setip"}, {"GET", "/staticx"}, {"DELETE", "/close"}, {"GET", "/admin/x"},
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
    for (const char* target :
         {"/static/missing", "/static/.hidden", "/static/%zz", "/static/here.txt", "/static/", "/nothing"}) {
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

// What is decided from the head alone (a refusal, 404, a static file) is
// answered without waiting for the body, which is never read: the connection
// ends with the answer.
TEST(Routes, ARequestAnsweredFromItsHeadNeverWaitsForItsBody) {
    Service service;
    struct Case {
        const char* what;
        const char* head;
        const char* status_line;
    };
    const std::vector<Case> cases = {
        {"cross-site POST",
         "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nOrigin: http://evil.example\r\n"
         "Content-Type: application/json\r\nContent-Length: 500\r\n\r\n",
         "HTTP/1.1 403 "},
        {"other host", "POST /setip HTTP/1.1\r\nHost: evil.example:8100\r\nContent-Length: 500\r\n\r\n",
         "HTTP/1.1 421 "},
        {"no route", "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 500\r\n\r\n", "HTTP/1.1 404 "},
        {"static, chunked", "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 200 "},
        {"waiting for 100",
         "POST /nothing HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nExpect: 100-continue\r\n"
         "Content-Length: 500\r\n\r\n",
         "HTTP/1.1 404 "},
    };
    for (const auto& c : cases) {
        bool closed = false;
        const std::string answer = raw_exchange(c.head, patience(2s), &closed);
        EXPECT_THAT(answer, ::testing::StartsWith(c.status_line)) << c.what;
        EXPECT_TRUE(closed) << c.what << ": the connection waits for a body it will not read";
    }
    EXPECT_TRUE(sim::calls().empty());
}

// Whether this process's kernel resolves a path beneath a folder in one step
// (openat2). Under an emulator that lacks it, the service follows no
// symbolic link at all below ./static.
bool kernel_opens_beneath() {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) ::close(static_cast<int>(fd));
    return fd >= 0 || errno != ENOSYS;
}

TEST(StaticFiles, NeverServesAFileOutsideTheFolder) {
    Service service;
    const std::string secret = "TOP-SECRET-OUTSIDE-STATIC";
    write(service.workdir() / "secret.txt", secret);
    fs::path root = service.workdir() / "static";
    fs::create_directories(root / "inner");
    fs::create_symlink(service.workdir() / "secret.txt", root / "link.txt");
    fs::create_symlink(service.workdir(), root / "up");
    fs::create_symlink("../secret.txt", root / "rel-link.txt");
    fs::create_symlink("../../", root / "inner/rel-up");
    fs::create_symlink("/proc/self/cwd", root / "proc-cwd");
    write(root / "inner/ok.txt", "inside");
    fs::create_symlink(root / "inner/ok.txt", root / "absolute-inside-link.txt");
    fs::create_symlink("inner/ok.txt", root / "inside-link.txt");
    fs::create_symlink("../inner/ok.txt", root / "inner/inside-up-link.txt");

    const std::vector<const char*> targets = {
        "/static/../secret.txt",
        "/static/%2e%2e/secret.txt",
        "/static/%2E%2E%2Fsecret.txt",
        "/static/inner/../../secret.txt",
        "/static/..%2fsecret.txt",
        "/static/..\\secret.txt",
        "/static/..%5csecret.txt",
        "/static/link.txt",
        "/static/up/secret.txt",
        "/static/up/",
        "/static/%00/../secret.txt",
        "/static//../secret.txt",
        "/static/./../secret.txt",
        "/static/inner/%2e%2e/%2e%2e/secret.txt",
        "/static/rel-link.txt",
        "/static/inner/rel-up/secret.txt",
        "/static/inner/rel-up/",
        "/static/proc-cwd/secret.txt",
        // A link to an absolute path is never followed, even one that would
        // end inside: only the kernel's resolution beneath the folder counts.
        "/static/absolute-inside-link.txt",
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
    const unsigned inside_link = kernel_opens_beneath() ? 200u : 404u;
    EXPECT_EQ(http("GET", "/static/inside-link.txt").status, inside_link);
    EXPECT_EQ(http("GET", "/static/inner/inside-up-link.txt").status, inside_link);
    if (inside_link == 200u) {
        EXPECT_EQ(http("GET", "/static/inside-link.txt").body, "inside");
    }
    // A link that leads outside is still listed, as a file, never as a folder.
    const auto listing = http("GET", "/static/");
    EXPECT_THAT(listing.body, HasSubstr(">up</a>"));
    EXPECT_THAT(listing.body, HasSubstr(">inner/</a>"));
}

// A folder inside ./static is swapped, atomically and over and over, for a
// link to a folder outside (an absolute link, and a relative one that climbs
// out) while clients keep asking for a file in it and for its listing:
// whatever the timing, nothing from outside is ever served.
TEST(StaticFiles, AFolderSwappedForALinkOutsideNeverLeadsOutside) {
    Service service;
    const fs::path root = service.workdir() / "static";
    const fs::path outside = service.workdir() / "outside";
    write(outside / "f.txt", "OUTSIDE-BYTES");
    write(outside / "outside-only.txt", "OUTSIDE-BYTES");
    write(root / "d/f.txt", "inside");
    fs::create_symlink(outside, root / "absolute");
    fs::create_symlink("../outside", root / "relative");

    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0}, served_inside{0}, leaks{0};
    std::thread swapper([&] {
        const std::string folder = (root / "d").string();
        const std::string absolute = (root / "absolute").string(), relative = (root / "relative").string();
        while (!stop) {
            // Each pair of exchanges puts the link in the folder's place and back.
            for (const std::string* link : {&absolute, &absolute, &relative, &relative})
                if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link->c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    auto client = [&](const char* target) {
        while (!stop) {
            HttpReply reply;
            try {
                reply = http("GET", target, {}, {}, 5s);
            } catch (const std::exception&) {
                continue;
            }
            if (reply.body.find("OUTSIDE") != std::string::npos ||
                reply.body.find("outside-only") != std::string::npos) {
                ++leaks;
            } else if (reply.status == 200) {
                ++served_inside;
            }
        }
    };
    std::vector<std::thread> clients;
    for (const char* target : {"/static/d/f.txt", "/static/d/f.txt", "/static/d/"})
        clients.emplace_back(client, target);
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : clients) t.join();
    swapper.join();

    EXPECT_EQ(leaks.load(), 0) << "answers with bytes from outside ./static";
    EXPECT_GT(swaps.load(), 1000) << "the folder was hardly swapped";
    EXPECT_GT(served_inside.load(), 0) << "the folder was never served between swaps";
    std::cout << "[ info ] " << swaps << " swaps, " << served_inside << " answers from inside, " << leaks
              << " from outside\n";
}

// File names are bytes: each is listed as UTF-8 text (U+FFFD for what is
// not UTF-8, markup escaped) with a link of its own bytes percent-encoded,
// and that link serves the file.
TEST(StaticFiles, ListingsShowEveryNameAsTextAndLinkBackToIt) {
    Service service;
    const fs::path root = service.workdir() / "static";
    struct NameCase {
        const char* what;
        std::string name;
        std::string href;
        std::string text;
    };
    const std::vector<NameCase> cases = {
        {"Latin-1 byte, not UTF-8", "caf\xE9.txt", "caf%E9.txt", "caf\xEF\xBF\xBD.txt"},
        {"truncated UTF-8 sequence", "a\xE4\xB8.txt", "a%E4%B8.txt", "a\xEF\xBF\xBD.txt"},
        {"lone continuation bytes", "\x80\xBFz", "%80%BFz", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"overlong slash", "x\xC0\xAFy", "x%C0%AFy", "x\xEF\xBF\xBD\xEF\xBF\xBDy"},
        {"UTF-8 kept", "\xE4\xB8\xAD\xE6\x96\x87.txt", "%E4%B8%AD%E6%96%87.txt", "\xE4\xB8\xAD\xE6\x96\x87.txt"},
        {"markup", "<b>&\"'.txt", "%3Cb%3E%26%22%27.txt", "&lt;b&gt;&amp;&quot;&#39;.txt"},
        {"blank and percent", "a b%.txt", "a%20b%25.txt", "a b%.txt"},
    };
    for (const auto& c : cases) write(root / c.name, c.what);
    fs::create_directories(root / "dir\xFF");
    write(root / "dir\xFF" / "in\xFE.txt", "nested");

    const auto listing = http("GET", "/static/");
    ASSERT_EQ(listing.status, 200u);
    EXPECT_TRUE(is_valid_utf8(listing.body)) << listing.body;
    for (const auto& c : cases) {
        EXPECT_THAT(listing.body, HasSubstr("<a href=\"/static/" + c.href + "\">" + c.text + "</a>")) << c.what;
        const auto file = http("GET", "/static/" + c.href);
        EXPECT_EQ(file.status, 200u) << c.what;
        EXPECT_EQ(file.body, c.what) << c.what;
    }
    EXPECT_THAT(listing.body, HasSubstr("<a href=\"/static/dir%FF/\">dir\xEF\xBF\xBD/</a>"));
    const auto nested = http("GET", "/static/dir%FF/");
    EXPECT_TRUE(is_valid_utf8(nested.body)) << nested.body;
    EXPECT_THAT(nested.body, HasSubstr("<title>Index of /static/dir\xEF\xBF\xBD/</title>"));
    EXPECT_THAT(nested.body, HasSubstr("<a href=\"/static/dir%FF/in%FE.txt\">in\xEF\xBF\xBD.txt</a>"));
    EXPECT_EQ(http("GET", "/static/dir%FF/in%FE.txt").body, "nested");
}

// Bytes that differ from offset to offset, so that a piece sent twice, left
// out or taken from the wrong place shows.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Answers taken apart in order: each head, then exactly Content-Length bytes.
std::vector<HttpReply> split_answers(std::string_view bytes) {
    std::vector<HttpReply> replies;
    while (!bytes.empty()) {
        const auto head_end = bytes.find("\r\n\r\n");
        if (head_end == std::string_view::npos) throw std::runtime_error("incomplete head");
        HttpReply reply;
        reply.status = static_cast<unsigned>(std::stoul(std::string(bytes.substr(9, 3))));
        std::string_view head = bytes.substr(0, head_end + 2);
        head.remove_prefix(head.find("\r\n") + 2);
        while (!head.empty()) {
            const auto line_end = head.find("\r\n");
            const auto line = head.substr(0, line_end);
            const auto colon = line.find(':');
            reply.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(line.substr(line.find_first_not_of(' ', colon + 1))));
            head.remove_prefix(line_end + 2);
        }
        const std::size_t length = std::stoull(reply.header("Content-Length").value_or("0"));
        if (bytes.size() < head_end + 4 + length) throw std::runtime_error("incomplete body");
        reply.body = bytes.substr(head_end + 4, length);
        bytes.remove_prefix(head_end + 4 + length);
        replies.push_back(std::move(reply));
    }
    return replies;
}

// A file much larger than the socket buffers and than what is sent in one
// go, whole and in ranges, pipelined on one kept-alive connection: every
// answer is byte for byte the file's and ends exactly where the next begins.
TEST(StaticFiles, AFileLargerThanAnyBufferArrivesWholeAndExact) {
    Service service;
    const std::string data = pattern_bytes(20 * 1024 * 1024 + 12345);
    const std::size_t size = data.size();
    write(service.workdir() / "static" / "big.bin", data);
    struct RangeCase {
        const char* what;
        std::string range;
        unsigned status;
        std::size_t first, length;
    };
    const std::vector<RangeCase> cases = {
        {"whole file", "", 200, 0, size},
        {"from the middle to the end", "bytes=7000001-", 206, 7000001, size - 7000001},
        {"a span over many sends", "bytes=1000-16000000", 206, 1000, 15999001},
        {"the last bytes", "bytes=-3000000", 206, size - 3000000, 3000000},
        {"the last byte", "bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
        {"whole file again", "", 200, 0, size},
    };
    std::string requests;
    for (const auto& c : cases) {
        requests += "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n";
        if (!c.range.empty()) requests += "Range: " + c.range + "\r\n";
        requests += "\r\n";
    }
    requests += "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nConnection: close\r\n\r\n";
    const auto replies = split_answers(raw_exchange(requests, 60s));
    ASSERT_EQ(replies.size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(replies[i].status, c.status) << c.what;
        EXPECT_EQ(replies[i].header("Content-Length"), std::to_string(c.length)) << c.what;
        EXPECT_TRUE(replies[i].body == data.substr(c.first, c.length)) << c.what;
    }
    EXPECT_THAT(replies.back().body, HasSubstr(">big.bin</a>"));
}

// A file cut short while it is being sent can't fill the length its answer
// promised: the connection is closed where the file now ends, and the
// worker goes on serving.
TEST(StaticFiles, AFileCutShortWhileSentEndsItsConnection) {
    Service service;
    const fs::path big = service.workdir() / "static" / "big.bin";
    write(big, pattern_bytes(32 * 1024 * 1024));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string request = "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string received(4096, '\0');
    const ssize_t first = ::recv(fd, received.data(), received.size(), 0);
    ASSERT_GT(first, 0);
    received.resize(static_cast<std::size_t>(first));
    std::this_thread::sleep_for(300ms);  // the socket buffers fill meanwhile
    fs::resize_file(big, 1024 * 1024);

    char chunk[65536];
    ssize_t n = 0;
    while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) received.append(chunk, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_EQ(n, 0) << "closed by the service, not left hanging";
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_LT(received.size(), 32u * 1024 * 1024);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(http("GET", "/static/", {}, {}, 10s).status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

// A request whose body is still on its way when SIGTERM comes is read to its
// end and answered; since its handler would start a host program once the
// service is stopping, the answer is the refusal, and nothing is run.
TEST(Stopping, SigtermAnswersARequestInProgressWithoutStartingAProgram) {
    Service service;
    std::string body = R"({"connection":"Wired connection 1","ip":"0.0.0.0","gw":"0.0.0.0"})";
    auto reply = std::async(std::launch::async, [&] {
        return raw_exchange_in_parts(
            "POST /setip HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Type: application/json\r\n"
            "Connection: close\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 10),
            body.substr(10), 1500ms);
    });
    std::this_thread::sleep_for(500ms);
    ::kill(service.pid(), SIGTERM);
    std::string answer = reply.get();
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(answer, ::testing::EndsWith("The service is stopping: nothing was done. Try again once it has "
                                            "started again."));
    EXPECT_TRUE(sim::calls().empty()) << "a host program was started after SIGTERM";
    auto status = service.wait_exit(35s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
}

TEST(Stopping, SigintAndSigquitEndAtOnceWithStatus0) {
    for (int sig : {SIGINT, SIGQUIT}) {
        Service service;
        EXPECT_EQ(service.stop(sig, patience(5s)), 0) << sig;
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
