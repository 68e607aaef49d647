// The service under faults, on loopback in each test's own network namespace:
// a full file system, a host program that never ends, every handler thread
// held, clients that leave, no descriptors left, and signals while host
// programs hang. Every loop here is bounded in count and time.
#include "raw_clients.h"
#include "service_checks.h"
#include "wrapped_programs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>

#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

namespace kvm::e2e {
namespace {

using ::testing::HasSubstr;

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
    // The readers stall until the test ends: an answer within seconds shows
    // the probe did not wait for them.
    EXPECT_LT(probe_took, 5s);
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

// A host program that floods its output costs its own part of the page: kept
// no further than the bound, the rest read and dropped, one reason line,
// named in the device data. One that exits while a child it left behind
// holds its output is done when it exits: the page does not wait for the
// child, and has what the program printed.
TEST(Faults, AFloodingProgramFailsItsPartAloneAndALeftChildHoldsNoPage) {
    PathPrefix flood(write_wrapper("dpkg", "head -c 5000000 /dev/zero | tr '\\000' a\n"));
    PathPrefix left(write_wrapper("nmcli", "sleep 300 &\nexec \"$SIM_BIN/nmcli\" \"$@\"\n"));
    Service service;
    const auto api = http("GET", "/api/device", {}, {}, 90s);
    ASSERT_EQ(api.status, 200u) << api.body;
    const std::string line = "dpkg wrote more than 1 MiB to its standard output; the rest was dropped.";
    EXPECT_THAT(api.body, HasSubstr(R"("identity":{})"));
    EXPECT_THAT(api.body, HasSubstr(R"("errors":{"/identity":")" + line + R"("})"));
    EXPECT_THAT(api.body, HasSubstr(R"("eth0":{)")) << "nmcli's output was lost";
    const std::string err = service.err();
    const auto first = err.find("[Error] " + line + "\n");
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("dpkg", first + 8 + line.size()), std::string::npos) << "more than one line: " << err;
    EXPECT_EQ(http("GET", "/", {}, {}, 90s).status, 200u);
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
    // 50 ms is the goal; the ceiling only catches a request that waited (the
    // programs hang until released, two minutes at most), also on a loaded machine.
    EXPECT_LT(took.back(), 5s) << "a static file waited behind the hung programs";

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
/// pending change is shown and kept, and is then no longer pending. The hung
/// programs hold until released (two minutes at most): answers within ten
/// seconds show they waited for nothing (they come in milliseconds; the
/// ceiling leaves room for a loaded machine).
void expect_safety_net_in_time() {
    const auto pending = timed_http("GET", "/setip/pending");
    EXPECT_EQ(pending.reply.status, 200u);
    EXPECT_THAT(pending.reply.body, HasSubstr(R"("new_ip":"192.168.1.77")"));
    EXPECT_LE(pending.took, 10s) << "GET /setip/pending waited";
    const auto keep = timed_http("POST", "/setip/keep");
    EXPECT_EQ(keep.reply.body, "OK");
    EXPECT_LE(keep.took, 10s) << "POST /setip/keep waited";
    const auto after = timed_http("GET", "/setip/pending");
    EXPECT_EQ(after.reply.body.find("seconds_left"), std::string::npos) << after.reply.body;
    std::cout << "[ info ] pending " << pending.took.count() << " ms, keep " << keep.took.count() << " ms\n";
}

// Five addresses each send 18 POST /close whose `systemctl` hangs: they hold
// every thread clients may have and fill the queue. The operator's pending
// change and Keep come at once, and the page without waiting for them.
TEST(Faults, TheOperatorsSafetyNetAndPageComeInTimeWhileFiveAddressesHoldAllTheyMay) {
    PathPrefix path(hanging_systemctl_but_probes());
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
    EXPECT_LE(page.took, 30s) << "the page waited behind the clients' work";
    std::cout << "[ info ] page " << page.took.count() << " ms\n";

    attackers.clear();  // their queued requests go with them
    release_hanging("systemctl");
    EXPECT_EQ(service.stop(SIGTERM), 0);
}

// With `nmcli` hung in every page reading, two readings run (the second once
// the first is overdue) and a third page waits for its turn without a
// thread: two clients' actions still get the two threads left to clients.
// The operator's pending change and Keep come at once.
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
    PathPrefix systemctl(hanging_systemctl_but_probes());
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
// whose `zip` ignores SIGTERM once that zip is ended: by SIGKILL to the group
// half a second after the shell that runs it ended by SIGTERM, or 2 s later
// by the service's own SIGKILL. The process then exits 0, leaving no host
// program behind.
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
    EXPECT_GE(devdesc_answer.at - t0, 29s) << "the grace was cut short";
    EXPECT_LT(devdesc_answer.at - t0, 33s);
    EXPECT_LT(exited, 36s);
    // The service's own stop ended nmcli: said so, and no error.
    EXPECT_THAT(service.out(), HasSubstr("nmcli: run ended by the service's stop[signal: 15 (SIGTERM)]\n"));
    EXPECT_THAT(service.err(), ::testing::Not(HasSubstr("nmcli")));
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

}  // namespace
}  // namespace kvm::e2e
