// The service under load and faults, on loopback in each test's own network
// namespace: many held connections, slow clients, concurrent actions, a stop
// under load, a full file system, a host program that never ends, and hostile
// request bytes. Every loop here is bounded in count and time.
#include "e2e_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// --- plumbing --------------------------------------------------------------------

void raise_open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

/// A blocking TCP connection to 127.0.0.1:8100; -1 when refused.
/// A connection to the service from 127.0.0.1, or from the loopback address
/// `from` (another client, e.g. "127.0.0.2").
int connect_loopback(const char* from = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8100);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Length of the first whole answer at the start of `buf` (head plus
/// Content-Length bytes of body), or 0 while it is incomplete. The service
/// gives every answer a Content-Length.
std::size_t whole_answer_length(std::string_view buf) {
    const auto head_end = buf.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return 0;
    std::size_t length = 0;
    std::string head(buf.substr(0, head_end));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (const auto cl = head.find("\r\ncontent-length:"); cl != std::string::npos)
        length = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    const std::size_t total = head_end + 4 + length;
    return buf.size() >= total ? total : 0;
}

unsigned status_of(std::string_view answer) {
    if (!answer.starts_with("HTTP/") || answer.size() < 12) return 0;
    return static_cast<unsigned>(std::atoi(std::string(answer.substr(9, 3)).c_str()));
}

/// One keep-alive connection that sends requests and reads whole answers.
class KeptAliveClient {
public:
    enum class Outcome { answered, closed_before_answer, truncated, timed_out };

    KeptAliveClient() : fd_(connect_loopback()) {}
    ~KeptAliveClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptAliveClient(const KeptAliveClient&) = delete;
    KeptAliveClient& operator=(const KeptAliveClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    /// Sends `request` and reads its whole answer into `answer`.
    Outcome exchange(std::string_view request, std::string& answer, std::chrono::milliseconds timeout) {
        answer.clear();
        if (!send_all(fd_, request)) return Outcome::closed_before_answer;
        const auto deadline = Clock::now() + timeout;
        std::string buf;
        char chunk[16384];
        for (;;) {
            if (const auto n = whole_answer_length(buf)) {
                answer = buf.substr(0, n);
                return Outcome::answered;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return Outcome::timed_out;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return buf.empty() ? Outcome::closed_before_answer : Outcome::truncated;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
};

/// Many keep-alive connections driven together with epoll: each round sends
/// one request on every open connection and waits for all the answers.
class ConnectionPool {
public:
    ConnectionPool() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~ConnectionPool() {
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        ::close(epoll_);
    }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// Opens up to `n` connections; the number opened. With `keep_alive`,
    /// a slow opening (a busy server is slow to accept) sends that request
    /// on those already open every 2 s, so that none of them reaches the
    /// server's 5 s limit for a request to arrive meanwhile.
    std::size_t open(std::size_t n, std::string_view keep_alive = {}) {
        conns_.reserve(n);
        auto refreshed = Clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            if (!keep_alive.empty() && Clock::now() - refreshed > 2s) {
                round(keep_alive, 30s);
                refreshed = Clock::now();
            }
            const int fd = connect_loopback();
            if (fd < 0) break;
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = conns_.size();
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
            conns_.push_back({fd, {}});
        }
        return conns_.size();
    }

    struct Round {
        std::size_t answered = 0;    ///< whole answers with status 404 (the request's)
        std::size_t closed = 0;      ///< connections the server closed during the round
        std::size_t unanswered = 0;  ///< still waiting when the time ran out
        std::chrono::milliseconds took{};
    };

    /// Sends `request` on every open connection and waits up to `limit` for
    /// every answer.
    Round round(std::string_view request, std::chrono::milliseconds limit) {
        const auto start = Clock::now();
        Round r;
        std::size_t waiting = 0;
        for (auto& c : conns_) {
            if (c.fd < 0) continue;
            c.buf.clear();
            if (send_all(c.fd, request)) {
                ++waiting;
            } else {
                drop(c);
                ++r.closed;
            }
        }
        std::vector<epoll_event> events(1024);
        char chunk[4096];
        while (waiting > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
            if (left.count() <= 0) break;
            const int n =
                ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), static_cast<int>(left.count()));
            for (int i = 0; i < n; ++i) {
                auto& c = conns_[events[static_cast<std::size_t>(i)].data.u64];
                if (c.fd < 0) continue;
                for (;;) {
                    const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
                    if (got > 0) {
                        c.buf.append(chunk, static_cast<std::size_t>(got));
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    drop(c);  // closed by the server, or failed
                    ++r.closed;
                    --waiting;
                    break;
                }
                if (c.fd >= 0 && !c.buf.empty() && whole_answer_length(c.buf) == c.buf.size()) {
                    if (status_of(c.buf) == 404) ++r.answered;
                    c.buf.clear();
                    --waiting;
                }
            }
        }
        r.unanswered = waiting;
        r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return r;
    }

private:
    struct Conn {
        int fd;
        std::string buf;
    };
    void drop(Conn& c) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd);
        c.fd = -1;
    }

    int epoll_;
    std::vector<Conn> conns_;
};

/// A line of /proc/PID/status ("VmRSS", "VmHWM") in kB; 0 when unknown.
long proc_status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

/// Puts `dir` first on PATH for the services started while it lives.
class PathPrefix {
public:
    explicit PathPrefix(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }
    PathPrefix(const PathPrefix&) = delete;
    PathPrefix& operator=(const PathPrefix&) = delete;

private:
    std::string old_;
};

/// Writes an executable shell script `name` into the state folder's "bin"
/// (made for wrappers around the simulated controller's own programs, which
/// it reaches as $SIM_BIN/NAME).
fs::path write_wrapper(const std::string& name, const std::string& body) {
    const auto dir = sim::state_dir() / "wrapper-bin";
    fs::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\nSIM_BIN='" << (source_dir() / "sim" / "bin").string() << "'\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return dir;
}

std::size_t count_lines_starting(const std::string& text, std::string_view start) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with(start)) ++n;
    return n;
}

std::size_t count_lines(const std::string& text, std::string_view line) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) ++n;
    return n;
}

/// The member names of a zip archive when it is complete: an end record
/// that closes a central directory whose every entry points at a local
/// header inside the file. Nothing for a truncated or malformed archive.
std::optional<std::set<std::string>> zip_entry_names(std::string_view zip) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (zip.size() < 22) return std::nullopt;
    std::size_t end = zip.size() - 22;
    while (u32(end) != 0x06054b50) {
        if (end == 0 || zip.size() - end > 22 + 65535) return std::nullopt;
        --end;
    }
    if (end + 22 + u16(end + 20) != zip.size()) return std::nullopt;
    const std::size_t entries = u16(end + 10), dir_size = u32(end + 12), dir_offset = u32(end + 16);
    if (dir_offset + dir_size != end) return std::nullopt;
    std::set<std::string> names;
    std::size_t at = dir_offset;
    for (std::size_t i = 0; i < entries; ++i) {
        if (at + 46 > end || u32(at) != 0x02014b50) return std::nullopt;
        const std::size_t packed = u32(at + 20), name_len = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32),
                          local = u32(at + 42);
        if (at + 46 + name_len > end) return std::nullopt;
        if (local + 30 > dir_offset || u32(local) != 0x04034b50) return std::nullopt;
        if (local + 30 + u16(local + 26) + u16(local + 28) + packed > dir_offset) return std::nullopt;
        names.insert(std::string(zip.substr(at + 46, name_len)));
        at += 46 + name_len + extra + comment;
    }
    if (at != end) return std::nullopt;
    return names;
}

/// What the simulated controller's default device gets in its archive.
const std::set<std::string> default_archive = {"KELTRA_GPIO_1.0.0.3.devdesc.xml",
                                               "KELTRA-VX3568-HMI-255-ARM64.devdesc.xml"};

const std::string nothing_request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";
const std::string page_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";

// --- load ----------------------------------------------------------------------

// The service closes a kept-alive connection after 5 s without a request, by
// design; the pool keeps its connections by sending a request on each well
// within that time, round after round, and the page is asked for meanwhile.
TEST(Load, TenThousandKeptAliveConnectionsAreHeldWhileThePageAnswers) {
    // Under an emulator the service answers an order of magnitude slower, so
    // a round over ten thousand connections no longer fits the keep-alive
    // time: there the pool holds two thousand.
    const std::size_t n = emulator_prefix().empty() ? 10000 : 2000;
    raise_open_files_limit();
    Service service;
    ConnectionPool pool;
    ASSERT_EQ(pool.open(n, nothing_request), n);
    const auto first = pool.round(nothing_request, 30s);
    ASSERT_EQ(first.answered, n) << "closed " << first.closed << ", unanswered " << first.unanswered;

    auto page = std::async(std::launch::async, [] { return http("GET", "/", {}, {}, 30s); });
    int rounds = 0;
    auto longest_round = first.took;
    while (page.wait_for(0s) != std::future_status::ready && rounds < 50) {
        const auto r = pool.round(nothing_request, 30s);
        ++rounds;
        longest_round = std::max(longest_round, r.took);
        ASSERT_EQ(r.answered, n) << "round " << rounds << ": closed " << r.closed << ", unanswered " << r.unanswered
                                 << " after " << r.took.count() << " ms";
        ASSERT_LT(r.took, 4s) << "a round must end within the keep-alive time to hold the connections";
    }
    const auto reply = page.get();
    EXPECT_EQ(reply.status, 200u);
    EXPECT_THAT(script_string(reply.body, "nets_str"), HasSubstr("\"eth0\""));
    std::cout << "[ info ] page answered while " << n << " connections were held (" << rounds
              << " rounds meanwhile); service RSS " << proc_status_kb(service.pid(), "VmRSS") << " kB, peak "
              << proc_status_kb(service.pid(), "VmHWM") << " kB\n";

    // Idle for 3 s, inside the keep-alive time: every connection is still
    // open. A connection's idle time is the pause plus a round, so where
    // rounds are slow (under an emulator) the pause is shortened to keep the
    // sum at 4.5 s.
    const auto idle = std::clamp<std::chrono::milliseconds>(4500ms - longest_round, 500ms, 3s);
    std::this_thread::sleep_for(idle);
    const auto last = pool.round(nothing_request, 30s);
    EXPECT_EQ(last.answered, n) << "closed " << last.closed;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

TEST(Load, AKeptAliveConnectionIdleFor5sIsClosed) {
    Service service;
    ConnectionPool pool;
    ASSERT_EQ(pool.open(20), 20u);
    ASSERT_EQ(pool.round(nothing_request, 10s).answered, 20u);
    std::this_thread::sleep_for(6500ms);
    const auto r = pool.round(nothing_request, 10s);
    EXPECT_EQ(r.closed, 20u);
    EXPECT_EQ(r.answered, 0u);
}

// Clients that send a request head one byte every 250 ms never finish it in
// time: each is cut 5 s after it connected, while a normal client's requests
// go on being answered at once.
TEST(Load, SlowClientsAreCutAfter5sAndDoNotDelayOthers) {
    constexpr int slow_clients = 20;
    Service service;
    const std::string head =
        "GET /static/ HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nUser-Agent: one byte at a time, never done\r\n\r\n";
    struct Slow {
        std::chrono::milliseconds cut_after{-1};
        std::size_t bytes_sent = 0;
        std::string received;
    };
    std::vector<Slow> slow(slow_clients);
    std::vector<std::thread> threads;
    for (auto& s : slow) {
        threads.emplace_back([&s, &head] {
            const int fd = connect_loopback();
            if (fd < 0) return;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < head.size() && Clock::now() - start < 12s; ++i) {
                const bool sent = send_all(fd, head.substr(i, 1));
                if (sent) s.bytes_sent = i + 1;
                pollfd p{fd, POLLIN, 0};
                char buf[512];
                ssize_t n = 0;
                if (!sent || (::poll(&p, 1, 250) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) <= 0)) {
                    s.cut_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
                    break;
                }
                if (n > 0) s.received.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
        });
    }
    std::chrono::milliseconds slowest{0};
    int answered = 0;
    for (const auto until = Clock::now() + 7s; Clock::now() < until;) {
        const auto t0 = Clock::now();
        const auto reply = http("GET", "/static/", {}, {}, 10s);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
        if (reply.status == 200) ++answered;
        std::this_thread::sleep_for(200ms);
    }
    for (auto& t : threads) t.join();

    EXPECT_GE(answered, 20);
    EXPECT_LT(slowest, 1s) << "a normal request waited behind the slow clients";
    for (const auto& s : slow) {
        EXPECT_GE(s.cut_after, 4500ms) << "cut too early, after " << s.bytes_sent << " bytes";
        EXPECT_LE(s.cut_after, 7s) << "not cut in time (-1: never), after " << s.bytes_sent << " bytes";
        EXPECT_LT(s.bytes_sent, head.size());
        EXPECT_EQ(s.received, "") << "a cut head gets no answer";
    }
    std::cout << "[ info ] " << answered << " normal requests answered meanwhile, slowest " << slowest.count()
              << " ms\n";
}

// 50 requests at once, POST /devdesc and page requests alternating. The
// generation runs one at a time, so an archive can vanish between an answer
// and its download (404) while another run rebuilds it; one that is served
// is always whole.
TEST(Load, FiftyConcurrentDevdescAndPageRequestsAllAnswerWithWholeArchives) {
    Service service;
    struct Result {
        bool devdesc = false;
        unsigned status = 0;
        std::string body;
        unsigned archive_status = 0;
        std::optional<std::set<std::string>> archive;
    };
    std::vector<std::future<Result>> results;
    for (int i = 0; i < 50; ++i) {
        results.push_back(std::async(std::launch::async, [i] {
            Result r;
            r.devdesc = i % 2 == 0;
            const auto reply = r.devdesc ? http("POST", "/devdesc", {}, {}, 100s) : http("GET", "/", {}, {}, 100s);
            r.status = reply.status;
            r.body = reply.body;
            if (r.devdesc && reply.status == 200) {
                const auto archive = http("GET", reply.body, {}, {}, 30s);
                r.archive_status = archive.status;
                if (archive.status == 200) r.archive = zip_entry_names(archive.body);
            }
            return r;
        }));
    }
    int archives = 0, vanished = 0;
    for (auto& f : results) {
        const auto r = f.get();
        ASSERT_EQ(r.status, 200u) << (r.devdesc ? "POST /devdesc: " : "GET /: ") << r.body;
        if (!r.devdesc) {
            EXPECT_THAT(script_string(r.body, "g_info_str"), HasSubstr("vx3568-hmi"));
            continue;
        }
        EXPECT_EQ(r.body, "/static/Devdesc.zip");
        if (r.archive_status == 404) {
            ++vanished;
            continue;
        }
        EXPECT_EQ(r.archive_status, 200u);
        ASSERT_TRUE(r.archive.has_value()) << "an archive was served incomplete";
        EXPECT_EQ(*r.archive, default_archive);
        ++archives;
    }
    EXPECT_GT(archives, 0);
    // After the storm: the archive is whole, and both workers answer (the
    // acceptor takes turns, so four connections in a row reach each twice).
    const auto last = http("GET", "/static/Devdesc.zip", {}, {}, 30s);
    ASSERT_EQ(last.status, 200u);
    EXPECT_EQ(zip_entry_names(last.body), default_archive);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(http("GET", "/", {}, {}, 30s).status, 200u);
    std::cout << "[ info ] " << archives << " archives downloaded whole, " << vanished
              << " rebuilt before their download; service peak RSS " << proc_status_kb(service.pid(), "VmHWM")
              << " kB\n";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

/// Page requests streaming in on kept-alive connections, each page made slow
/// by a `dpkg -l` that takes `dpkg_seconds` and notes its start and end in
/// $KT_SIM_STATE/slow-dpkg.log (every page request runs it exactly once).
class PageLoad {
public:
    PageLoad(int clients, const char* dpkg_seconds)
        : log_cleared_((sim::remove_file("slow-dpkg.log"), true)),
          bin_(write_wrapper("dpkg", std::string("echo start >> \"$KT_SIM_STATE/slow-dpkg.log\"\nsleep ") +
                                         dpkg_seconds +
                                         "\n\"$SIM_BIN/dpkg\" \"$@\"\nrc=$?\n"
                                         "echo end >> \"$KT_SIM_STATE/slow-dpkg.log\"\nexit $rc\n")),
          clients_(clients) {}
    ~PageLoad() { finish(); }
    PageLoad(const PageLoad&) = delete;
    PageLoad& operator=(const PageLoad&) = delete;

    const fs::path& bin() const { return bin_; }

    /// Starts the clients: each sends GET / on its connection again and again,
    /// and connects anew when the service closed it, until finish() or until
    /// a connection is refused.
    void start() {
        for (int i = 0; i < clients_; ++i) {
            threads_.emplace_back([this] {
                while (!stop_) {
                    KeptAliveClient c;
                    if (!c.connected()) return;
                    for (std::string answer; !stop_;) {
                        const auto outcome = c.exchange(page_request, answer, patience(60s));
                        if (outcome == KeptAliveClient::Outcome::answered) {
                            (status_of(answer) == 200 ? answered : other)++;
                            if (answer.find("Connection: close") != std::string::npos) break;
                            continue;
                        }
                        if (outcome == KeptAliveClient::Outcome::truncated) ++truncated;
                        if (outcome == KeptAliveClient::Outcome::closed_before_answer) ++unanswered;
                        if (outcome == KeptAliveClient::Outcome::timed_out) ++other;
                        break;
                    }
                }
            });
        }
    }

    /// Lets every client finish the exchange it is in, then ends them.
    void finish() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    /// Waits up to 30 s until `n` dpkg runs have begun; the number begun.
    std::size_t wait_for_starts(std::size_t n) const {
        std::size_t starts = 0;
        for (const auto until = Clock::now() + 30s; Clock::now() < until && starts < n;) {
            std::this_thread::sleep_for(5ms);
            starts = count_lines(log(), "start");
        }
        return starts;
    }

    static std::string log() {
        std::error_code ec;
        return fs::exists(sim::state_dir() / "slow-dpkg.log", ec) ? sim::read_file("slow-dpkg.log") : std::string();
    }

    std::atomic<int> answered{0};    ///< whole 200 answers
    std::atomic<int> truncated{0};   ///< answers cut off
    std::atomic<int> unanswered{0};  ///< connections closed before any byte of an answer
    std::atomic<int> other{0};       ///< other statuses, or no answer in time

private:
    bool log_cleared_;
    fs::path bin_;
    int clients_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// SIGTERM while page requests stream in: every page request whose handler had
// started gets its whole answer, none is cut, and the process exits 0. Six
// clients and half-second pages keep every request's wait well inside the
// 5 s head time, so only the stop decides what is answered.
TEST(Load, SigtermUnderLoadAnswersEveryRequestInProgressThenExits0) {
    PageLoad load(6, "0.5");
    PathPrefix path(load.bin());
    Service service;
    load.start();
    ASSERT_GE(load.wait_for_starts(4), 4u);  // signal right after a dpkg run has begun
    const auto before = PageLoad::log();
    const auto in_progress = count_lines(before, "start") - count_lines(before, "end");
    ::kill(service.pid(), SIGTERM);
    const auto status = service.wait_exit(40s);
    load.finish();

    ASSERT_TRUE(status.has_value()) << "still running 40 s after SIGTERM";
    EXPECT_EQ(*status, 0);
    EXPECT_GE(in_progress, 1u);
    const auto after = PageLoad::log();
    EXPECT_EQ(count_lines(after, "start"), count_lines(after, "end")) << "a handler was cut off";
    // Page requests share readings of the host: each reading that ran was
    // made for at least one request still waiting, and answered it.
    EXPECT_GE(static_cast<std::size_t>(load.answered.load()), count_lines(after, "end"))
        << "a reading ran for page requests that were not answered";
    EXPECT_EQ(load.truncated.load(), 0);
    EXPECT_EQ(load.other.load(), 0);
    std::cout << "[ info ] " << load.answered << " pages answered, " << in_progress << " in progress at SIGTERM, "
              << load.unanswered << " waiting requests closed unread\n";
    EXPECT_EQ(connect_loopback(), -1) << "still accepting after the stop";
}

// Sixteen clients and 1 s pages: a request waits up to 8 s behind its worker's
// other requests. Whatever the server does with such a wait, a request whose
// handler runs (and so acts) must get its answer.
TEST(Load, ARequestWhoseHandlerRunsIsAnsweredEvenAfterAWaitPastTheHeadTime) {
    PageLoad load(16, "1");
    PathPrefix path(load.bin());
    Service service;
    load.start();
    ASSERT_GE(load.wait_for_starts(12), 12u);
    load.finish();
    EXPECT_EQ(service.stop(SIGTERM), 0);
    const auto after = PageLoad::log();
    EXPECT_EQ(count_lines(after, "start"), count_lines(after, "end"));
    // Each reading of the host serves every page request waiting for it.
    EXPECT_GE(static_cast<std::size_t>(load.answered.load()), count_lines(after, "end"))
        << "readings ran whose page requests were never answered (" << load.unanswered
        << " connections were closed before an answer)";
    EXPECT_EQ(load.truncated.load(), 0);
    EXPECT_EQ(load.other.load(), 0);
    std::cout << "[ info ] " << load.answered << " pages answered, " << load.unanswered
              << " requests closed unanswered after waiting\n";
}

// --- faults ----------------------------------------------------------------------

std::vector<pid_t> wait_hanging(const std::string& name, std::size_t n);
void release_hanging(const std::string& name);

/// A tmpfs of `size` mounted over `dir` for the life of the object
/// (the test runs as root of its own user and mount namespace).
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& dir, const std::string& size) : dir_(dir) {
        fs::create_directories(dir);
        mounted_ = ::mount("kvm-full", dir.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    bool resize(const std::string& size) {
        return ::mount("kvm-full", dir_.c_str(), "tmpfs", MS_REMOUNT, ("mode=0755,size=" + size).c_str()) == 0;
    }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// ./static on a full file system: the generation's and the packing's failures
// are logged and answered 500, pages go on, and with space back the next
// POST /devdesc delivers a whole archive.
TEST(Faults, FullStaticFolderFailsClearlyThenServesAgainWithSpace) {
    const auto work = fs::temp_directory_path() / ("kvm-full-" + std::to_string(::getpid()));
    {
        SmallFileSystem static_fs(work / "static", "64k");
        ASSERT_TRUE(static_fs.mounted()) << std::strerror(errno);
        // zip waits for the test while $KT_SIM_STATE/zip-hold exists.
        for (const char* suffix : {"-hung", "-release"}) sim::remove_file(std::string("zip") + suffix);
        PathPrefix path(write_wrapper("zip",
                                      "if [ -e \"$KT_SIM_STATE/zip-hold\" ]; then\n"
                                      "  echo $$ >> \"$KT_SIM_STATE/zip-hung\"\n"
                                      "  while [ ! -e \"$KT_SIM_STATE/zip-release\" ]; do sleep 0.05; done\n"
                                      "fi\nexec /usr/bin/zip \"$@\"\n"));
        Service service(Service::Options{.workdir = work});

        // 64 KB: not even the GPIO description fits.
        auto reply = http("POST", "/devdesc", {}, {}, 60s);
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "Create devdesc files failed");
        EXPECT_THAT(service.out(), HasSubstr("Failed to write devdesc file for ./static/devdescs/"));
        EXPECT_THAT(service.out(), HasSubstr("No space left on device"));
        EXPECT_THAT(service.err(), HasSubstr("[Error] create devdesc files failed\n"));
        EXPECT_EQ(http("GET", "/", {}, {}, 30s).status, 200u);

        // With room, a whole archive.
        ASSERT_TRUE(static_fs.resize("16m")) << std::strerror(errno);
        reply = http("POST", "/devdesc", {}, {}, 60s);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "/static/Devdesc.zip");
        auto archive = http("GET", "/static/Devdesc.zip", {}, {}, 30s);
        ASSERT_EQ(archive.status, 200u);
        EXPECT_EQ(zip_entry_names(archive.body), default_archive);

        // The descriptions are written, then the file system fills up while
        // zip runs: no room for the archive.
        sim::write_file("zip-hold", "\n");
        auto held = std::async(std::launch::async, [] { return http("POST", "/devdesc", {}, {}, 60s); });
        ASSERT_EQ(wait_hanging("zip", 1).size(), 1u);
        {
            std::ofstream filler(work / "static" / "filler");
            const std::string block(4096, 'f');
            for (int i = 0; i < 4096 && filler.write(block.data(), block.size()); ++i) filler.flush();
        }
        sim::remove_file("zip-hold");
        release_hanging("zip");
        reply = held.get();
        EXPECT_EQ(reply.status, 500u);
        EXPECT_EQ(reply.body, "Zip devdesc files failed");
        EXPECT_THAT(service.err(), HasSubstr("[Error] zip devdesc files failed: "));
        EXPECT_EQ(http("GET", "/static/Devdesc.zip", {}, {}, 30s).status, 404u) << "no partial archive is left";
        fs::remove(work / "static" / "filler");

        // Space back: served again.
        ASSERT_TRUE(static_fs.resize("16m")) << std::strerror(errno);
        reply = http("POST", "/devdesc", {}, {}, 60s);
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "/static/Devdesc.zip");
        archive = http("GET", "/static/Devdesc.zip", {}, {}, 30s);
        ASSERT_EQ(archive.status, 200u);
        EXPECT_EQ(zip_entry_names(archive.body), default_archive);
        std::cout << "[ info ] standard output:\n" << service.out() << "[ info ] standard error:\n" << service.err();
        EXPECT_EQ(service.stop(SIGTERM), 0);
    }
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

// Clients that ask for a big file and then stop reading hold only what
// their sockets take: the service's memory stays where it was (a file once
// went into memory whole for each of them), another client is answered at
// once, and a reader that reads on gets the rest of the file.
TEST(Faults, SlowReadersOfABigFileKeepMemoryLowWhileOthersAreServed) {
    constexpr int readers = 6;
    constexpr std::uint64_t size = 256ull << 20;
    Service service;
    const fs::path big = service.workdir() / "static" / "big.bin";
    std::ofstream(big, std::ios::binary).put('x');
    fs::resize_file(big, size);  // sparse: quick to make, still read like any file
    ASSERT_EQ(http("GET", "/static/").status, 200u);
    const long rss_before = proc_status_kb(service.pid(), "VmRSS");

    const std::string request = "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";
    std::vector<int> fds;
    std::vector<std::uint64_t> received(readers, 0);
    std::uint64_t head_length = 0;
    for (int i = 0; i < readers; ++i) {
        const int fd = connect_loopback();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_TRUE(send_all(fd, request));
        char first[4096];
        const ssize_t n = ::recv(fd, first, sizeof first, 0);
        ASSERT_GT(n, 12) << "reader " << i;
        const std::string_view got(first, static_cast<std::size_t>(n));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << "reader " << i;
        ASSERT_NE(got.find("\r\n\r\n"), std::string_view::npos) << "reader " << i;
        head_length = got.find("\r\n\r\n") + 4;
        received[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(n);
    }
    std::this_thread::sleep_for(1s);  // time for the service to fill what the sockets take

    const auto t0 = Clock::now();
    const auto probe = http("GET", "/static/", {}, {}, 10s);
    const auto probe_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    const long rss_during = proc_status_kb(service.pid(), "VmRSS");
    EXPECT_EQ(probe.status, 200u);
    EXPECT_LT(probe_took, 1s);
    // Generous: the readers' share, had the file gone into memory, is 1.5 GB.
    EXPECT_LT(rss_during - rss_before, 32 * 1024) << "kB of RSS grown with " << readers << " stalled readers";
    std::cout << "[ info ] " << readers << " stalled readers of a " << (size >> 20) << " MiB file: RSS " << rss_before
              << " kB before, " << rss_during << " kB during; probe answered in " << probe_took.count() << " ms\n";

    // The first reader reads on: the whole file arrives after its head.
    char chunk[65536];
    std::uint64_t total = received[0];
    for (ssize_t n; total < head_length + size && (n = ::recv(fds[0], chunk, sizeof chunk, 0)) > 0;)
        total += static_cast<std::uint64_t>(n);
    EXPECT_EQ(total, head_length + size);
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// The journal or a log pipe may go away while the service runs; its log
// lines then fail to be written, and it must go on serving regardless.
TEST(Faults, LogOutputWithNoReaderLeavesTheServiceServing) {
    Service service(Service::Options{.output_reader_gone = true});
    for (const char* target : {"/", "/admin"}) {
        auto page = http("GET", target);  // logs host program runs and Debug lines
        EXPECT_EQ(page.status, 200u) << target;
    }
    auto reply = http("POST", "/setip", R"({"connection":"Wired connection 1","ip":"10.1.2.3","gw":"10.1.2.1"})",
                      {{"Content-Type", "application/json"}});
    EXPECT_EQ(reply.status, 200u);
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// --- host programs that hang ----------------------------------------------------

/// Makes `name` (first on PATH, in the folder returned) hang until the test
/// releases it: each run that hangs appends its pid to $KT_SIM_STATE/NAME-hung
/// and waits (120 s at most) for $KT_SIM_STATE/NAME-release, then runs as
/// `real`. `every_run`: all runs hang, else only the first. `term_trap`: a
/// `trap` line for SIGTERM, or nothing for the default action. (The shell
/// reports a `sleep` ended by a signal on standard error: kept off the
/// service's pipe, which may have no reader left, so that SIGPIPE never ends
/// the shell before its trap runs.)
fs::path hanging_program(const std::string& name, const std::string& real, bool every_run,
                         const std::string& term_trap = {}) {
    for (const char* suffix : {"-hung", "-release", "-first", "-term"})
        fs::remove_all(sim::state_dir() / (name + suffix));
    const std::string state = "\"$KT_SIM_STATE/" + name;
    return write_wrapper(name, term_trap + "\n" +
                                   (every_run ? "if true" : "if mkdir " + state + "-first\" 2>/dev/null") +
                                   "; then\n"
                                   "  echo $$ >> " +
                                   state +
                                   "-hung\"\n"
                                   "  i=0\n"
                                   "  while [ ! -e " +
                                   state +
                                   "-release\" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done 2>/dev/null\n"
                                   "fi\n"
                                   "exec " +
                                   real + " \"$@\"\n");
}

/// The pids of the runs of `name` (see hanging_program) that hang now, once
/// at least `n` do (10 s at most).
std::vector<pid_t> wait_hanging(const std::string& name, std::size_t n) {
    std::vector<pid_t> pids;
    for (const auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
        std::error_code ec;
        if (!fs::exists(sim::state_dir() / (name + "-hung"), ec)) continue;
        pids.clear();
        std::istringstream in(sim::read_file(name + "-hung"));
        for (pid_t pid; in >> pid;) pids.push_back(pid);
        if (pids.size() >= n) break;
    }
    return pids;
}

void release_hanging(const std::string& name) { sim::write_file(name + "-release", "\n"); }

/// Whether `pid` has ended (gone, or a zombie that no longer runs).
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

/// `request` sent at once on `n` connections of their own; their answers are
/// collected as they come.
class HeldRequests {
public:
    HeldRequests(std::size_t n, std::string_view request, const char* from = nullptr) {
        for (std::size_t i = 0; i < n; ++i) {
            const int fd = connect_loopback(from);
            if (fd < 0 || !send_all(fd, request)) {
                if (fd >= 0) ::close(fd);
                break;
            }
            conns_.push_back({fd, {}});
        }
    }
    ~HeldRequests() {
        for (auto& c : conns_) ::close(c.fd);
    }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    std::size_t size() const { return conns_.size(); }

    /// Ends every connection: closed, or reset (RST) when `reset`.
    void leave(bool reset) {
        for (auto& c : conns_) {
            if (reset) {
                const linger abort{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            }
            ::close(c.fd);
        }
        conns_.clear();
    }

    /// Reads until `want` answers are whole or `timeout` has passed; the
    /// number of whole answers.
    std::size_t wait_answers(std::size_t want, std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            std::vector<pollfd> fds;
            std::size_t whole = 0;
            for (auto& c : conns_) {
                if (whole_answer_length(c.buf) > 0) ++whole;
                fds.push_back({c.fd, static_cast<short>(c.eof ? 0 : POLLIN), 0});
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (whole >= want || left.count() <= 0) return whole;
            if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t got = ::recv(conns_[i].fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (got > 0) conns_[i].buf.append(chunk, static_cast<std::size_t>(got));
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) conns_[i].eof = true;
            }
        }
    }

    /// The whole answers so far; "" where none is whole yet.
    std::vector<std::string> answers() const {
        std::vector<std::string> all;
        for (const auto& c : conns_) all.push_back(c.buf.substr(0, whole_answer_length(c.buf)));
        return all;
    }

private:
    struct Conn {
        int fd;
        std::string buf;
        bool eof = false;
    };
    std::vector<Conn> conns_;
};

std::string header_value(std::string_view answer, std::string_view name) {
    std::string lower(answer.substr(0, answer.find("\r\n\r\n")));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    auto value = answer.substr(at + 3 + name.size());
    value = value.substr(0, value.find("\r\n"));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
}

// A page request whose `nmcli` never ends (until released here) waits alone:
// page requests sent meanwhile are all answered, whichever worker they reach.
TEST(Faults, AHostProgramThatNeverEndsHoldsOnlyItsOwnRequest) {
    PathPrefix path(hanging_program("nmcli", "\"$SIM_BIN/nmcli\"", false));
    Service service;

    auto stuck = std::async(std::launch::async, [] { return http("GET", "/", {}, {}, 120s); });
    ASSERT_EQ(wait_hanging("nmcli", 1).size(), 1u);
    std::vector<std::future<HttpReply>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(std::async(std::launch::async, [] { return http("GET", "/admin", {}, {}, 30s); }));
    for (auto& other : others) EXPECT_EQ(other.get().status, 200u) << "a page waited for another's host program";
    EXPECT_NE(stuck.wait_for(0s), std::future_status::ready) << "the hung request was answered anyway";
    const auto out_while_hung = service.out();

    release_hanging("nmcli");
    EXPECT_EQ(stuck.get().status, 200u);
    std::cout << "[ info ] standard output while hung:\n" << out_while_hung;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// One `nmcli` hung in a page request and ten POST /devdesc queued behind a
// `zip` that hangs: the static files are answered at once all along, and a
// page still is. Released, every request gets its usual answer.
TEST(Faults, StaticFilesAreAnsweredAtOnceWhileNmcliHangsAndDevdescRequestsQueueBehindAHungZip) {
    const auto bin = hanging_program("nmcli", "\"$SIM_BIN/nmcli\"", false);
    hanging_program("zip", "/usr/bin/zip", false);
    PathPrefix path(bin);
    Service service;
    std::ofstream(service.workdir() / "static" / "probe.txt") << "probe";

    auto page = std::async(std::launch::async, [] { return http("GET", "/", {}, {}, 120s); });
    ASSERT_EQ(wait_hanging("nmcli", 1).size(), 1u);
    std::vector<std::future<HttpReply>> devdesc;
    devdesc.push_back(std::async(std::launch::async, [] { return http("POST", "/devdesc", {}, {}, 120s); }));
    ASSERT_EQ(wait_hanging("zip", 1).size(), 1u);
    for (int i = 0; i < 10; ++i)
        devdesc.push_back(std::async(std::launch::async, [] { return http("POST", "/devdesc", {}, {}, 120s); }));
    std::this_thread::sleep_for(300ms);  // the ten are read and queued

    std::vector<std::chrono::microseconds> took;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        const auto reply = http("GET", i % 2 ? "/static/" : "/static/probe.txt", {}, {}, 10s);
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0));
        EXPECT_EQ(reply.status, 200u);
        if (i % 2 == 0) {
            EXPECT_EQ(reply.body, "probe");
        }
    }
    EXPECT_EQ(http("GET", "/admin", {}, {}, 30s).status, 200u) << "pages have threads of their own left";
    EXPECT_EQ(http("GET", "/nothing", {}, {}, 10s).status, 404u);
    EXPECT_NE(page.wait_for(0s), std::future_status::ready);
    for (auto& d : devdesc) EXPECT_NE(d.wait_for(0s), std::future_status::ready);
    std::sort(took.begin(), took.end());
    // 50 ms is the goal; the ceiling only catches a request that waited.
    EXPECT_LT(took.back(), 500ms) << "a static file waited behind the hung programs";

    release_hanging("nmcli");
    release_hanging("zip");
    EXPECT_EQ(page.get().status, 200u);
    for (auto& d : devdesc) {
        const auto reply = d.get();
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.body, "/static/Devdesc.zip");
    }
    const auto archive = http("GET", "/static/Devdesc.zip", {}, {}, 30s);
    ASSERT_EQ(archive.status, 200u);
    EXPECT_EQ(zip_entry_names(archive.body), default_archive);
    std::cout << "[ info ] static answers while hung: median " << took[took.size() / 2].count() << " us, slowest "
              << took.back().count() << " us\n";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

const std::string close_request = "POST /close HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 0\r\n\r\n";
const std::string devdesc_request = "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 0\r\n\r\n";

std::size_t count_calls(std::string_view program) {
    const auto calls = sim::calls();
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const auto& call) { return call.at(0) == program; }));
}

// Four handler threads, one of them kept for the server's own work and two
// at most for one client; 64 requests waiting for them, 16 of those at most
// from one client: with the clients' three threads held by POST /close
// whose `systemctl` hangs, and four clients' full shares waiting, further
// requests to any route are answered 503 at once, with Retry-After; static
// files still 200. Released, every request that was queued runs, and none
// that was refused.
TEST(Faults, WithEveryHandlerThreadHungAndTheQueueFullRequestsAreAnswered503WithRetryAfter) {
    constexpr std::size_t clients_threads = 3, share = 16, refused = 5;
    PathPrefix path(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true));
    Service service;
    HeldRequests running(2, close_request, "127.0.0.2");
    HeldRequests running_too(1, close_request, "127.0.0.3");
    ASSERT_EQ(wait_hanging("systemctl", clients_threads).size(), clients_threads);
    std::vector<std::unique_ptr<HeldRequests>> queued;
    for (const char* client : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"}) {
        queued.push_back(std::make_unique<HeldRequests>(share, close_request, client));
        ASSERT_EQ(queued.back()->size(), share);
    }
    std::this_thread::sleep_for(300ms);  // all read and queued
    HeldRequests more(refused, close_request, "127.0.0.8");
    ASSERT_EQ(more.size(), refused);

    const auto t0 = Clock::now();
    EXPECT_EQ(more.wait_answers(refused, 10s), refused);
    const auto busy_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    for (const auto& answer : more.answers()) {
        EXPECT_EQ(status_of(answer), 503u) << answer;
        EXPECT_EQ(header_value(answer, "retry-after"), "5") << answer;
        EXPECT_EQ(header_value(answer, "content-length"), "0") << answer;
    }
    EXPECT_EQ(http("GET", "/static/", {}, {}, 10s).status, 200u);
    EXPECT_EQ(running.wait_answers(1, 0ms), 0u);
    EXPECT_EQ(wait_hanging("systemctl", 0).size(), clients_threads) << "clients took the thread kept for pages";

    release_hanging("systemctl");
    EXPECT_EQ(running.wait_answers(2, patience(60s)), 2u);
    EXPECT_EQ(running_too.wait_answers(1, patience(60s)), 1u);
    for (auto& q : queued) {
        EXPECT_EQ(q->wait_answers(share, patience(60s)), share);
        for (const auto& answer : q->answers()) EXPECT_EQ(status_of(answer), 200u) << answer;
    }
    // disable and stop for each request that ran
    EXPECT_EQ(count_calls("systemctl"), 2 * (clients_threads + 4 * share))
        << "a refused request ran, or a queued one did not";
    std::cout << "[ info ] " << refused << " requests answered 503 within " << busy_after.count() << " ms\n";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// One client runs on half the handler threads at most, and has a quarter
// of the queue: past that it is answered 503 itself, while another client's
// request still gets a thread, and then its answer.
TEST(Faults, AClientPastItsShareOfThreadsAndQueueIsAnswered503AloneWhileAnotherStillRuns) {
    PathPrefix path(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true));
    Service service;
    HeldRequests running(2, close_request, "127.0.0.2");
    ASSERT_EQ(wait_hanging("systemctl", 2).size(), 2u);
    HeldRequests share(16, close_request, "127.0.0.2");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(wait_hanging("systemctl", 0).size(), 2u) << "one client ran on more than half the threads";
    HeldRequests past(3, close_request, "127.0.0.2");
    EXPECT_EQ(past.wait_answers(3, 10s), 3u);
    for (const auto& answer : past.answers()) {
        EXPECT_EQ(status_of(answer), 503u) << answer;
        EXPECT_EQ(header_value(answer, "retry-after"), "5") << answer;
    }
    HeldRequests other(1, close_request, "127.0.0.3");
    EXPECT_EQ(wait_hanging("systemctl", 3).size(), 3u) << "another client's request got no thread";
    EXPECT_EQ(other.wait_answers(1, 0ms), 0u) << "another client was refused with the first";
    EXPECT_EQ(share.wait_answers(1, 0ms), 0u);

    release_hanging("systemctl");
    ASSERT_EQ(other.wait_answers(1, patience(30s)), 1u);
    EXPECT_EQ(status_of(other.answers()[0]), 200u);
    EXPECT_EQ(share.wait_answers(16, patience(60s)), 16u);
    for (const auto& answer : share.answers()) EXPECT_EQ(status_of(answer), 200u) << answer;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// A request whose client closed or reset its connection while the request
// waited for a handler thread is dropped unrun, whether or not the client
// sent bytes after it; one whose handler was running when its client left
// runs to its end.
TEST(Faults, ARequestWhoseClientLeftWhileItWaitedForAThreadIsNotRun) {
    PathPrefix path(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true));
    Service service;
    HeldRequests running(2, close_request, "127.0.0.2");
    const int leaves_running = connect_loopback("127.0.0.3");
    ASSERT_GE(leaves_running, 0);
    ASSERT_TRUE(send_all(leaves_running, close_request));
    ASSERT_EQ(wait_hanging("systemctl", 3).size(), 3u);
    struct Leaving {
        const char* from;
        std::string bytes;
        bool reset;
    };
    const std::vector<Leaving> leaving = {
        {"127.0.0.4", close_request, false},
        {"127.0.0.5", close_request + "X", false},
        {"127.0.0.6", close_request + "X", true},
        {"127.0.0.7", close_request + close_request, false},
    };
    for (const auto& l : leaving) {
        HeldRequests left(12, l.bytes, l.from);
        ASSERT_EQ(left.size(), 12u);
        std::this_thread::sleep_for(300ms);  // read and queued
        left.leave(l.reset);
    }
    ::close(leaves_running);
    // The worker looks for clients that left behind bytes four times a second.
    std::this_thread::sleep_for(1s);
    HeldRequests stays(1, close_request, "127.0.0.8");
    std::this_thread::sleep_for(200ms);

    release_hanging("systemctl");
    EXPECT_EQ(running.wait_answers(2, patience(30s)), 2u);
    ASSERT_EQ(stays.wait_answers(1, patience(30s)), 1u);
    EXPECT_EQ(status_of(stays.answers()[0]), 200u);
    std::this_thread::sleep_for(500ms);
    // disable and stop: two held, the one whose client left while it ran,
    // and the one that stayed; none of those that left while queued.
    EXPECT_EQ(count_calls("systemctl"), 2u * 4);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

/// An answer to the operator (127.0.0.1) and how long it took.
struct Timed {
    HttpReply reply;
    std::chrono::milliseconds took;
};

Timed timed_http(std::string_view method, std::string_view target, std::string_view body = {},
                 const Headers& headers = {}) {
    const auto t0 = Clock::now();
    auto reply = http(method, target, body, headers, 60s);
    return {std::move(reply), std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)};
}

const Headers json_type = {{"Content-Type", "application/json"}};
const std::string guarded_change =
    R"({"connection":"Wired connection 1","ip":"192.168.1.77","gw":"192.168.1.254","rollback":120})";

/// Checks the operator's safety net while everything else waits: the
/// pending change is shown and kept within a second each, and is then no
/// longer pending.
void expect_safety_net_in_time() {
    const auto pending = timed_http("GET", "/setip/pending");
    EXPECT_EQ(pending.reply.status, 200u);
    EXPECT_THAT(pending.reply.body, HasSubstr(R"("new_ip":"192.168.1.77")"));
    EXPECT_LE(pending.took, 1s) << "GET /setip/pending waited";
    const auto keep = timed_http("POST", "/setip/keep");
    EXPECT_EQ(keep.reply.body, "OK");
    EXPECT_LE(keep.took, 1s) << "POST /setip/keep waited";
    const auto after = timed_http("GET", "/setip/pending");
    EXPECT_EQ(after.reply.body.find("seconds_left"), std::string::npos) << after.reply.body;
    std::cout << "[ info ] pending " << pending.took.count() << " ms, keep " << keep.took.count() << " ms\n";
}

// Five addresses each send 18 POST /close whose `systemctl` hangs: they hold
// every thread clients may have and fill the queue. The operator's pending
// change and Keep each come within a second, and the page within five.
TEST(Faults, TheOperatorsSafetyNetAndPageComeInTimeWhileFiveAddressesHoldAllTheyMay) {
    PathPrefix path(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true));
    Service service;
    ASSERT_EQ(http("POST", "/setip", guarded_change, json_type).body, "OK");
    std::vector<std::unique_ptr<HeldRequests>> attackers;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"})
        attackers.push_back(std::make_unique<HeldRequests>(18, close_request, from));
    ASSERT_EQ(wait_hanging("systemctl", 3).size(), 3u);
    std::this_thread::sleep_for(300ms);  // read, and queued as far as there is room

    expect_safety_net_in_time();
    const auto page = timed_http("GET", "/");
    EXPECT_EQ(page.reply.status, 200u);
    EXPECT_LE(page.took, 5s) << "the page waited behind the clients' work";
    std::cout << "[ info ] page " << page.took.count() << " ms\n";

    attackers.clear();  // their queued requests go with them
    release_hanging("systemctl");
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// With `nmcli` hung in every page reading, two readings run (the second once
// the first is overdue) and a third page waits for its turn without a
// thread: two clients' actions still get the two threads left to clients.
// The operator's pending change and Keep come within a second each.
TEST(Faults, APageReadingWaitingForItsTurnHoldsNoThreadWhileNmcliHangs) {
    // eth0's `nmcli device show` hangs in each reading once asked to: one
    // hung run per reading.
    fs::remove_all(sim::state_dir() / "nmcli-hung");
    PathPrefix nmcli(
        write_wrapper("nmcli",
                      "case \" $* \" in *\" show eth0 \"*)\n"
                      "  if [ -e \"$KT_SIM_STATE/nmcli-hang\" ]; then\n"
                      "    echo $$ >> \"$KT_SIM_STATE/nmcli-hung\"\n"
                      "    i=0\n"
                      "    while [ ! -e \"$KT_SIM_STATE/nmcli-release\" ] && [ $i -lt 1200 ]; do sleep 0.1; "
                      "i=$((i+1)); done 2>/dev/null\n"
                      "  fi ;;\n"
                      "esac\n"
                      "exec \"$SIM_BIN/nmcli\" \"$@\"\n"));
    PathPrefix systemctl(hanging_program("systemctl", "\"$SIM_BIN/systemctl\"", true));
    Service service;
    ASSERT_EQ(http("POST", "/setip", guarded_change, json_type).body, "OK");
    sim::write_file("nmcli-hang", "\n");

    std::vector<std::future<HttpReply>> pages;
    for (std::size_t i = 1; i <= 2; ++i) {
        pages.push_back(std::async(std::launch::async, [] { return http("GET", "/", {}, {}, 150s); }));
        ASSERT_EQ(wait_hanging("nmcli", i).size(), i) << "reading " << i << " did not begin";
    }
    pages.push_back(std::async(std::launch::async, [] { return http("GET", "/", {}, {}, 150s); }));
    std::this_thread::sleep_for(300ms);  // the third waits for its turn
    HeldRequests first(1, close_request, "127.0.0.2");
    HeldRequests second(1, close_request, "127.0.0.3");
    EXPECT_EQ(wait_hanging("systemctl", 2).size(), 2u) << "a waiting page reading held a thread";
    EXPECT_EQ(wait_hanging("nmcli", 0).size(), 2u) << "a third reading began beside two";

    expect_safety_net_in_time();

    release_hanging("systemctl");
    sim::write_file("nmcli-release", "\n");
    for (auto& page : pages) EXPECT_EQ(page.get().status, 200u);
    EXPECT_EQ(first.wait_answers(1, patience(30s)), 1u);
    EXPECT_EQ(second.wait_answers(1, patience(30s)), 1u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Page requests sent at once, each connection closed at once, with `nmcli`
// taking 0.5 s a run: the host is read for a few of them only, and the
// operator's page that follows is answered from a reading made for it.
TEST(Load, ABurstOfPageRequestsWhoseClientsLeftCostsAFewReadingsAndThePageFollows) {
    PathPrefix path(write_wrapper("nmcli", "sleep 0.5\nexec \"$SIM_BIN/nmcli\" \"$@\"\n"));
    Service service;
    sim::clear_calls();
    const auto t0 = Clock::now();
    { HeldRequests burst(140, page_request, "127.0.0.2"); }
    const auto burst_sent = Clock::now();
    const auto page = http("GET", "/", {}, {}, patience(30s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - burst_sent);
    EXPECT_EQ(page.status, 200u);
    const std::size_t readings = count_calls("dpkg");
    EXPECT_GE(readings, 1u);
    EXPECT_LE(readings, 3u) << "the host was read for requests whose clients had left";
    std::cout << "[ info ] burst of 140 sent in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(burst_sent - t0).count()
              << " ms; the operator's page " << took.count() << " ms later, " << readings << " readings\n";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Page requests that arrive together share one reading of the host: N pages
// cost at most two readings, and each reading writes its log lines once.
TEST(Load, SimultaneousPageRequestsShareReadingsAndEachReadingLogsOnce) {
    Service service;
    sim::clear_calls();
    HeldRequests pages(30, page_request, "127.0.0.2");
    ASSERT_EQ(pages.size(), 30u);
    ASSERT_EQ(pages.wait_answers(30, patience(30s)), 30u);
    for (const auto& answer : pages.answers()) EXPECT_EQ(status_of(answer), 200u);
    const std::size_t readings = count_calls("dpkg");
    EXPECT_GE(readings, 1u);
    EXPECT_LE(readings, 3u);
    const auto out = service.out();
    EXPECT_EQ(count_lines(out, "[Debug] found net device: eth0"), readings) << out;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// With `zip` hung, downloads asked for meanwhile (their connections closed
// at once, or kept) wait for the next generation without taking places in
// the handlers' queue: pages and actions are served all along. Released,
// the downloads still waiting share one generation.
TEST(Faults, AHungZipHoldsOnlyTheDownloadsWhilePagesAreServed) {
    PathPrefix path(hanging_program("zip", "/usr/bin/zip", false));
    Service service;
    auto first = std::async(std::launch::async, [] { return http("POST", "/devdesc", {}, {}, 120s); });
    ASSERT_EQ(wait_hanging("zip", 1).size(), 1u);
    {
        HeldRequests left(66, devdesc_request, "127.0.0.2");
        std::this_thread::sleep_for(200ms);
    }
    HeldRequests waiting(10, devdesc_request, "127.0.0.3");
    std::vector<long> took;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(http("GET", i % 2 ? "/admin" : "/", {}, {}, patience(30s)).status, 200u);
        took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    EXPECT_EQ(http("POST", "/close", {}, {}, patience(30s)).status, 200u);
    EXPECT_EQ(waiting.wait_answers(1, 0ms), 0u);

    release_hanging("zip");
    ASSERT_EQ(first.get().status, 200u);
    ASSERT_EQ(waiting.wait_answers(10, patience(60s)), 10u);
    for (const auto& answer : waiting.answers()) {
        EXPECT_EQ(status_of(answer), 200u) << answer;
        EXPECT_THAT(answer, HasSubstr("/static/Devdesc.zip"));
    }
    const auto archive = http("GET", "/static/Devdesc.zip", {}, {}, 30s);
    ASSERT_EQ(archive.status, 200u);
    EXPECT_EQ(zip_entry_names(archive.body), default_archive);
    std::cout << "[ info ] pages while zip hung:";
    for (long t : took) std::cout << " " << t << " ms";
    std::cout << "\n";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

/// The lowest descriptor number that process `pid` has free.
int lowest_free_fd(pid_t pid) {
    std::set<int> used;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        used.insert(std::stoi(e.path().filename().string()));
    int n = 0;
    while (used.count(n)) ++n;
    return n;
}

// With the process out of descriptors, an existing file is answered 503 with
// Retry-After (never 404), and the acceptor waits rather than logging in a
// loop; with descriptors again, both serve as before.
TEST(Faults, OutOfDescriptorsAFileIsAnswered503AndTheAcceptorWaitsQuietly) {
    Service service;
    std::ofstream(service.workdir() / "static" / "probe.txt") << "probe";
    KeptAliveClient client;
    ASSERT_TRUE(client.connected());
    const std::string probe = "GET /static/probe.txt HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";
    std::string answer;
    ASSERT_EQ(client.exchange(probe, answer, 10s), KeptAliveClient::Outcome::answered);
    ASSERT_EQ(status_of(answer), 200u);

    // The soft limit only: a process without privileges can raise it again.
    rlimit old{};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    // The file of the answer just read is closed a moment after its last
    // byte has left: the descriptors are counted once they have settled, so
    // that none frees up while the limit holds.
    int in_use = lowest_free_fd(service.pid());
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(50ms);
        const int now = lowest_free_fd(service.pid());
        if (now == in_use) break;
        in_use = now;
    }
    const rlimit low{static_cast<rlim_t>(in_use), old.rlim_max};
    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
    ASSERT_EQ(client.exchange(probe, answer, 10s), KeptAliveClient::Outcome::answered);
    EXPECT_EQ(status_of(answer), 503u) << answer;
    EXPECT_EQ(header_value(answer, "retry-after"), "5") << answer;
    auto waiting = std::async(std::launch::async, [] {
        try {
            return http("GET", "/static/probe.txt", {}, {}, 30s).status;
        } catch (const std::runtime_error&) {
            return 0u;
        }
    });
    std::this_thread::sleep_for(1500ms);  // the acceptor meets the limit again and again
    if (waiting.wait_for(0s) == std::future_status::ready) {
        EXPECT_EQ(waiting.get(), 503u) << "a connection taken while out of descriptors";
    }

    ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    if (waiting.valid()) {
        EXPECT_EQ(waiting.get(), 200u);
    }
    ASSERT_EQ(client.exchange(probe, answer, 10s), KeptAliveClient::Outcome::answered);
    EXPECT_EQ(status_of(answer), 200u);
    EXPECT_EQ(http("GET", "/static/probe.txt", {}, {}, 10s).body, "probe");
    EXPECT_LE(count_lines_starting(service.err(), "[Error] accept: "), 1u) << service.err();
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// Device files downloaded while generations run one after another are
// always there and whole: the set of one run or of the next, never a file
// missing or cut short.
TEST(Load, DeviceFilesDownloadedWhileGenerationsRunAreNeverMissingOrCutShort) {
    Service service;
    ASSERT_EQ(http("POST", "/devdesc", {}, {}, 30s).status, 200u);
    std::vector<std::pair<std::string, std::string>> files;  // path, whole text
    for (const auto& name : default_archive) {
        const std::string path = "/static/devdescs/" + name;
        const auto whole = http("GET", path, {}, {}, 10s);
        ASSERT_EQ(whole.status, 200u) << path;
        files.emplace_back(path, whole.body);
    }
    std::atomic<bool> done{false};
    auto generations = std::async(std::launch::async, [&] {
        int made = 0;
        while (!done) made += http("POST", "/devdesc", {}, {}, 30s).status == 200;
        return made;
    });
    std::size_t got = 0;
    std::vector<std::string> bad;
    for (const auto until = Clock::now() + 3s; Clock::now() < until; ++got) {
        const auto& [path, whole] = files[got % files.size()];
        try {
            const auto reply = http("GET", path, {}, {}, 10s);
            if (reply.status != 200 || reply.body != whole)
                bad.push_back(path + ": " + std::to_string(reply.status) + ", " + std::to_string(reply.body.size()) +
                              " bytes");
        } catch (const std::runtime_error& e) {
            bad.push_back(path + ": " + e.what());
        }
    }
    done = true;
    EXPECT_GE(generations.get(), 2);
    EXPECT_THAT(bad, ::testing::IsEmpty()) << "of " << got << " downloads";
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// SIGINT and SIGQUIT end the process at once, hung host program or not; the
// program gets SIGTERM rather than outliving the service, and SIGKILL when it
// ignores SIGTERM.
TEST(Faults, SigintAndSigquitEndAtOnceWhileAHostProgramHangsAndEndIt) {
    struct Case {
        int sig;
        bool ignores_term;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGQUIT, false}, Case{SIGINT, true}, Case{SIGQUIT, true}}) {
        const int sig = c.sig;
        SCOPED_TRACE(c.ignores_term ? "the program ignores SIGTERM" : "the program ends at SIGTERM");
        PathPrefix path(
            hanging_program("nmcli", "\"$SIM_BIN/nmcli\"", false,
                            c.ignores_term ? "trap '' TERM"
                                           : "trap 'echo \"term $$\" >> \"$KT_SIM_STATE/nmcli-term\"; exit 143' TERM"));
        Service service;
        auto stuck = std::async(std::launch::async, [] {
            try {
                return http("GET", "/", {}, {}, 60s).status;
            } catch (const std::runtime_error&) {
                return 0u;  // closed unanswered
            }
        });
        const auto hung = wait_hanging("nmcli", 1);
        ASSERT_EQ(hung.size(), 1u);
        const auto t0 = Clock::now();
        ::kill(service.pid(), sig);
        const auto status = service.wait_exit(patience(10s));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        ASSERT_TRUE(status.has_value()) << sig;
        EXPECT_EQ(*status, 0) << sig;
        EXPECT_LT(took, patience(2s)) << sig;
        EXPECT_EQ(stuck.get(), 0u) << sig;
        for (const auto until = Clock::now() + 5s; !has_ended(hung[0]) && Clock::now() < until;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(has_ended(hung[0])) << sig;
        if (!c.ignores_term) {
            EXPECT_THAT(sim::read_file("nmcli-term"), HasSubstr("term " + std::to_string(hung[0]) + "\n")) << sig;
        }
        std::cout << "[ info ] signal " << sig << ": ended after " << took.count() << " ms\n";
    }
}

// SIGTERM: requests in progress get 30 s. A page whose `nmcli` hangs is then
// answered from what was read once the program got SIGTERM; a POST /devdesc
// whose `zip` ignores SIGTERM once it got SIGKILL 2 s later. The process then
// exits 0, leaving no host program behind.
TEST(Faults, SigtermEndsHungHostProgramsAfterTheGraceThenAnswersTheirRequestsAndExits0) {
    const auto bin = hanging_program("nmcli", "\"$SIM_BIN/nmcli\"", false);
    hanging_program("zip", "/usr/bin/zip", false, "trap '' TERM");
    PathPrefix path(bin);
    Service service;
    struct AnsweredAt {
        HttpReply reply;
        Clock::time_point at;
    };
    const auto timed = [](const char* method, const char* target) {
        return std::async(std::launch::async, [=] {
            auto reply = http(method, target, {}, {}, 120s);
            return AnsweredAt{std::move(reply), Clock::now()};
        });
    };
    auto page = timed("GET", "/");
    auto devdesc = timed("POST", "/devdesc");
    const auto nmcli = wait_hanging("nmcli", 1);
    const auto zip = wait_hanging("zip", 1);
    ASSERT_EQ(nmcli.size(), 1u);
    ASSERT_EQ(zip.size(), 1u);

    const auto t0 = Clock::now();
    ::kill(service.pid(), SIGTERM);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(connect_loopback(), -1) << "still accepting after SIGTERM";
    const auto status = service.wait_exit(60s);
    const auto exited = Clock::now() - t0;
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);

    const auto page_answer = page.get();
    const auto devdesc_answer = devdesc.get();
    EXPECT_EQ(page_answer.reply.status, 200u);
    EXPECT_EQ(devdesc_answer.reply.status, 500u);
    EXPECT_EQ(devdesc_answer.reply.body, "Zip devdesc files failed");
    EXPECT_GE(page_answer.at - t0, 29s) << "the grace was cut short";
    EXPECT_LT(page_answer.at - t0, 32s);
    EXPECT_GE(devdesc_answer.at - t0, 31s) << "answered before SIGKILL could have ended the zip";
    EXPECT_LT(exited, 36s);
    EXPECT_THAT(service.err(), HasSubstr("[Error] nmcli: run error[signal: 15 (SIGTERM)]: \n"));
    EXPECT_THAT(service.err(), HasSubstr("[Error] zip devdesc files failed: "));
    EXPECT_TRUE(has_ended(nmcli[0]));
    EXPECT_TRUE(has_ended(zip[0]));
    std::cout << "[ info ] page answered after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(page_answer.at - t0).count()
              << " ms, devdesc after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(devdesc_answer.at - t0).count()
              << " ms, exit after " << std::chrono::duration_cast<std::chrono::milliseconds>(exited).count()
              << " ms\nstandard error:\n"
              << service.err();
}

// A host program started while clients are connected holds none of their
// connections, nor the listening socket: descriptors 0, 1 and 2 only.
TEST(Faults, AHostProgramGetsDescriptors0To2OnlyWhileConnectionsAreOpen) {
    const auto bin =
        write_wrapper("nmcli",
                      "[ -e \"$KT_SIM_STATE/nmcli-fds\" ] || ls -l /proc/self/fd > \"$KT_SIM_STATE/nmcli-fds\"\n"
                      "exec \"$SIM_BIN/nmcli\" \"$@\"\n");
    sim::remove_file("nmcli-fds");
    PathPrefix path(bin);
    Service service;
    ConnectionPool pool;
    ASSERT_EQ(pool.open(20), 20u);
    ASSERT_EQ(pool.round(nothing_request, 10s).answered, 20u);
    HeldRequests idle(5, "GET / HTTP/1.1\r\n");  // heads still arriving
    ASSERT_EQ(http("GET", "/", {}, {}, 30s).status, 200u);

    // ls's own listing: 0, 1 and 2 as the service set them up (its fd 1 is
    // the file here), plus the folder it reads.
    const auto listing = sim::read_file("nmcli-fds");
    std::set<std::string> fds;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        const auto target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        fds.insert(line.substr(space + 1, arrow - space - 1));
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << listing;
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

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

// --- hostile clients ---------------------------------------------------------------

// Sanitizer builds hold freed memory back and keep shadow memory, so their
// resident size says nothing about the service's own; they check everything
// else, with fewer connections where a figure only matters for memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

/// The largest VmRSS of a process seen while this lives (sampled every 10 ms).
class RssPeak {
public:
    explicit RssPeak(pid_t pid) : pid_(pid) {}
    ~RssPeak() {
        stop_ = true;
        thread_.join();
    }
    RssPeak(const RssPeak&) = delete;
    RssPeak& operator=(const RssPeak&) = delete;

    long peak_kb() {
        sample();
        return peak_;
    }

private:
    void sample() {
        const long now = proc_status_kb(pid_, "VmRSS");
        for (long p = peak_; now > p && !peak_.compare_exchange_weak(p, now);) {
        }
    }

    pid_t pid_;
    std::atomic<bool> stop_{false};
    std::atomic<long> peak_{0};
    std::thread thread_{[this] {
        while (!stop_) {
            sample();
            std::this_thread::sleep_for(10ms);
        }
    }};
};

/// An attack under way on the service; finish() ends it and checks what
/// the service did to its clients.
class Attack {
public:
    virtual ~Attack() = default;
    virtual void finish() = 0;
};

/// Connections that each send one request head and a flood of millions of
/// short lines after it in a single write: header fields, or the trailer
/// fields of a chunked body. The service must refuse each (431 or 400, or
/// a reset) long before the flood is over, and run nothing.
class Flood : public Attack {
public:
    Flood(std::string head, int connections) {
        bytes_ = std::move(head);
        constexpr std::size_t lines = 8 * 1024 * 1024;  // 32 MiB
        bytes_.reserve(bytes_.size() + lines * 4 + 2);
        for (std::size_t i = 0; i < lines; ++i) bytes_ += "a:\r\n";
        bytes_ += "\r\n";
        results_.resize(static_cast<std::size_t>(connections));
        for (auto& r : results_) threads_.emplace_back([this, &r] { r = send_flood(); });
    }

    void finish() override {
        for (auto& t : threads_) t.join();
        for (const auto& r : results_) {
            EXPECT_LT(r.sent, bytes_.size()) << "the whole flood was taken";
            if (r.status != 0) {
                EXPECT_TRUE(r.status == 431 || r.status == 400) << r.status;
            }
        }
        EXPECT_TRUE(sim::calls().empty()) << "a flooded request was served";
    }

private:
    struct Result {
        std::size_t sent = 0;
        unsigned status = 0;  // 0: reset before an answer was read
    };

    Result send_flood() const {
        Result r;
        const int fd = connect_loopback();
        if (fd < 0) {
            ADD_FAILURE() << "connect failed";
            return r;
        }
        timeval tv{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (std::string_view rest = bytes_; !rest.empty();) {
            const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            r.sent += static_cast<std::size_t>(n);
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        char buf[512];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got > 0) r.status = status_of(std::string_view(buf, static_cast<std::size_t>(got)));
        ::close(fd);
        return r;
    }

    std::string bytes_;
    std::vector<Result> results_;
    std::vector<std::thread> threads_;
};

/// Many connections, each stalled partway through a request body that its
/// route ignores: the service reads and drops what came and waits for the
/// rest (within its 30 s for a body), holding every connection open.
class StalledBodies : public Attack {
public:
    explicit StalledBodies(std::size_t connections) {
        const std::string head = "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 65536\r\n\r\n";
        const std::string bytes = head + std::string(48 * 1024, 'x');
        const auto start = Clock::now();
        for (std::size_t i = 0; i < connections; ++i) {
            const int fd = connect_loopback();
            if (fd < 0) break;
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            fds_.push_back(fd);
            if (!send_all(fd, bytes)) break;
        }
        took_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(fds_.size(), connections) << "opened and sent before a failure";
    }
    ~StalledBodies() override {
        for (int fd : fds_) ::close(fd);
    }

    void finish() override {
        std::size_t closed = 0;
        for (int fd : fds_) {
            char c;
            const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
            if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++closed;
        }
        EXPECT_EQ(closed, 0u) << "connections answered or closed while their body was still due";
        std::cout << "[ info ] " << fds_.size() << " stalled bodies opened and sent in " << took_.count() << " ms\n";
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
    std::chrono::milliseconds took_{};
};

struct HostileClient {
    const char* name;
    std::function<std::unique_ptr<Attack>()> start;
    long rss_growth_ceiling_kb;  // far above the few hundred kB these cost, far below what they cost unbounded
};

const std::vector<HostileClient> hostile_clients = {
    // A head of 47 bytes ends each full read of a parser that reads 512
    // bytes at a time 3 bytes into a field: one that counts only the unparsed
    // bytes of each read then takes field after field without end.
    {"HeaderFieldFlood",
     [] { return std::make_unique<Flood>("GET /static/?a HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n", 4); }, 16 * 1024},
    {"TrailerFlood",
     [] {
         return std::make_unique<Flood>(
             "POST /close HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n", 2);
     },
     16 * 1024},
    // nginx holds about 60 MB for this load.
    {"StalledIgnoredBodies", [] { return std::make_unique<StalledBodies>(sanitized ? 2000 : 15000); }, 150 * 1024},
};

class HostileClients : public ::testing::TestWithParam<HostileClient> {};

TEST_P(HostileClients, KeepTheServiceWithinItsMemoryAndAnswering) {
    raise_open_files_limit();
    Service service;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(http("GET", "/static/").status, 200u);  // both workers have served
    const long before = proc_status_kb(service.pid(), "VmRSS");
    RssPeak rss(service.pid());

    auto attack = GetParam().start();
    std::chrono::milliseconds slowest{0};
    for (int i = 0; i < 4; ++i) {  // connections go to the workers in turn: both are probed
        const auto t0 = Clock::now();
        EXPECT_EQ(http("GET", "/static/", {}, {}, 20s).status, 200u);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    }
    EXPECT_LT(slowest, 5s) << "a probe waited behind the attack";
    attack->finish();
    const long peak = rss.peak_kb();

    std::cout << "[ info ] service RSS " << before << " kB before, peak " << peak
              << " kB during and after the attack (+" << peak - before << " kB); slowest probe " << slowest.count()
              << " ms\n";
    if (!sanitized) {
        EXPECT_LT(peak - before, GetParam().rss_growth_ceiling_kb);
    }
    EXPECT_EQ(http("GET", "/static/").status, 200u);
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Load, HostileClients, ::testing::ValuesIn(hostile_clients),
                         [](const ::testing::TestParamInfo<HostileClient>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace
}  // namespace kvm::e2e
