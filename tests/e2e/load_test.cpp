// The service under load, on loopback in each test's own network namespace:
// many held connections, slow clients, concurrent actions, a stop under
// load, and hostile clients that try to exhaust its memory. Every loop here
// is bounded in count and time.
#include "raw_clients.h"
#include "service_checks.h"
#include "wrapped_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;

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
                            const unsigned status = status_of(answer);
                            (status == 200 ? answered : status == 503 ? refused : other)++;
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
    std::atomic<int> refused{0};     ///< 503: asked once the service was stopping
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
              << load.unanswered << " waiting requests closed unread, " << load.refused
              << " refused as the service was stopping\n";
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
