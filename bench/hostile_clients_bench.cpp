// Hostile clients against a server on 127.0.0.1:PORT, measuring what they
// cost it: the resident memory of its processes (PIDS, comma-separated; VmRSS
// summed, sampled every 5 ms) before and at its peak, and how the server
// answered.
//
// Usage:
//   hostile_clients_bench flood PORT PIDS header|trailer CONNECTIONS
//       each connection sends one head and 24 MiB of "a:\r\n" lines in one
//       write: header fields, or the trailer fields of a chunked POST /close
//       (a head of 47 bytes: it ends each full read of a parser that reads
//       512 bytes at a time 3 bytes into a field, and one that counts only
//       each read's unparsed bytes then takes field after field without end)
//   hostile_clients_bench stall PORT PIDS CONNECTIONS
//       each connection sends POST /devdesc with Content-Length 65536 and
//       48 KiB of the body, then stalls; the memory is taken once all are sent
//       and 2 s have passed
//   hostile_clients_bench pipeline PORT PIDS CONNECTIONS
//       each connection sends 32 KiB of pipelined GET /static/big.bin (a file
//       of 1 MiB) and reads nothing: every server holds a request whose
//       answer the client does not take; the memory is taken once all are
//       sent and 2 s have passed, and 10 s after they closed
//   hostile_clients_bench idle PORT PIDS CONNECTIONS
//       each connection sends one request (GET /nothing), reads its answer
//       and then stays open, idle; the memory is taken once all are open
//       and 1 s has passed
//   hostile_clients_bench burst PORT COUNT PAGE
//       COUNT requests for PAGE (a path), each connection closed as soon as
//       its request is sent; then the time until PAGE is answered 200
//   hostile_clients_bench framing PORT
//       the HTTP/1.1 framing cases, one connection each: the status (or how
//       the connection ended) and the time it took
// Stalled bodies and pipelines also report the memory 10 s after their
// connections closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long rss_kb(const std::vector<int>& pids) {
    long total = 0;
    for (int pid : pids) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmRSS:", 0) == 0) total += std::atol(line.c_str() + 6);
    }
    return total;
}

// The largest summed VmRSS seen while it lives.
class RssPeak {
public:
    explicit RssPeak(std::vector<int> pids) : pids_(std::move(pids)), before_(rss_kb(pids_)), peak_(before_) {
        thread_ = std::thread([this] {
            while (!stop_) {
                peak_ = std::max(peak_.load(), rss_kb(pids_));
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    ~RssPeak() {
        stop_ = true;
        thread_.join();
    }
    /// Prints the figures; the growth at the peak.
    long report(const char* what) {
        const long peak = std::max(peak_.load(), rss_kb(pids_));
        std::printf("%s: RSS %ld kB before, peak %ld kB (+%ld kB)\n", what, before_, peak, peak - before_);
        return peak - before_;
    }
    long before() const { return before_; }

private:
    std::vector<int> pids_;
    long before_;
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The memory 10 s after a flood's connections closed, against `before`.
void report_after_close(const std::vector<int>& pids, long before) {
    std::this_thread::sleep_for(10s);
    const long after = rss_kb(pids);
    std::printf("  10 s after the connections closed: RSS %ld kB (%+ld kB against before)\n", after, after - before);
}

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::size_t send_all(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// The first line the server sent, or how the connection ended without one.
std::string first_line(int fd, std::chrono::milliseconds limit) {
    std::string got;
    const auto until = Clock::now() + limit;
    char buf[4096];
    while (got.find("\r\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "(no answer in time)";
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return got.empty() ? "(reset)" : got;
        if (n == 0) return got.empty() ? "(closed)" : got;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::vector<int> parse_pids(const char* s) {
    std::vector<int> pids;
    std::stringstream in(s);
    for (std::string p; std::getline(in, p, ',');) pids.push_back(std::atoi(p.c_str()));
    return pids;
}

int flood(int port, const std::vector<int>& pids, const std::string& kind, int connections) {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string bytes = kind == "trailer"
                            ? "POST /close HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n"
                            : "GET /static/?a HTTP/1.1\r\n" + host;
    constexpr std::size_t lines = 6 * 1024 * 1024;  // 24 MiB
    bytes.reserve(bytes.size() + lines * 4 + 2);
    for (std::size_t i = 0; i < lines; ++i) bytes += "a:\r\n";
    bytes += "\r\n";
    RssPeak rss(pids);
    std::vector<std::thread> threads;
    std::vector<std::string> results(static_cast<std::size_t>(connections));
    for (auto& r : results) {
        threads.emplace_back([&] {
            const auto start = Clock::now();
            const int fd = connect_to(port);
            const std::size_t sent = send_all(fd, bytes);
            const std::string line = first_line(fd, 20s);
            char out[256];
            std::snprintf(out, sizeof out, "%s after %.0f ms, %zu of %zu bytes taken", line.c_str(), ms_since(start),
                          sent, bytes.size());
            r = out;
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) std::printf("  %s\n", r.c_str());
    std::this_thread::sleep_for(200ms);
    rss.report((kind + " flood").c_str());
    return 0;
}

int stall(int port, const std::vector<int>& pids, int connections) {
    const std::string bytes = "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Length: 65536\r\n\r\n" + std::string(48 * 1024, 'x');
    RssPeak rss(pids);
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        fds.push_back(fd);
        if (send_all(fd, bytes) != bytes.size()) {
            std::printf("connection %d: the server stopped taking the body\n", i);
            break;
        }
    }
    std::printf("%zu connections stalled in %.0f ms\n", fds.size(), ms_since(start));
    std::this_thread::sleep_for(2s);
    int closed = 0;
    for (int fd : fds) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++closed;
    }
    std::printf("answered or closed meanwhile: %d\n", closed);
    rss.report("stalled bodies");
    for (int fd : fds) ::close(fd);
    report_after_close(pids, rss.before());
    return 0;
}

int pipeline(int port, const std::vector<int>& pids, int connections) {
    const std::string one = "GET /static/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    std::string bytes;
    while (bytes.size() + one.size() <= 32 * 1024) bytes += one;
    RssPeak rss(pids);
    std::vector<int> fds;
    const auto start = Clock::now();
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        fds.push_back(fd);
        send_all(fd, bytes);
    }
    std::printf("%zu connections, %zu bytes of pipelined requests each, sent in %.0f ms\n", fds.size(), bytes.size(),
                ms_since(start));
    std::this_thread::sleep_for(2s);
    const long grown = rss.report("pipelined requests behind unread answers");
    std::printf("  per connection: %.1f kB\n", static_cast<double>(grown) / static_cast<double>(fds.size()));
    for (int fd : fds) ::close(fd);
    report_after_close(pids, rss.before());
    return 0;
}

int idle(int port, const std::vector<int>& pids, int connections) {
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    RssPeak rss(pids);
    std::vector<int> fds;
    const auto start = Clock::now();
    int answered = 0;
    for (int i = 0; i < connections; ++i) {
        const int fd = connect_to(port);
        fds.push_back(fd);
        send_all(fd, request);
        char buf[4096];
        if (::recv(fd, buf, sizeof buf, 0) > 0) ++answered;
    }
    std::printf("%zu idle connections (%d answered once) opened in %.0f ms\n", fds.size(), answered, ms_since(start));
    std::this_thread::sleep_for(1s);
    int closed = 0;
    for (int fd : fds) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
        if (!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) ++closed;
    }
    std::printf("closed by the server meanwhile: %d\n", closed);
    const long grown = rss.report("idle kept-alive connections");
    std::printf("  per connection: %.2f kB\n", static_cast<double>(grown) / static_cast<double>(fds.size()));
    for (int fd : fds) ::close(fd);
    report_after_close(pids, rss.before());
    return 0;
}

int burst(int port, int count, const std::string& page) {
    const std::string request = "GET " + page + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int fd = connect_to(port);
        send_all(fd, request);
        ::close(fd);
    }
    const auto sent = Clock::now();
    int tries = 0;
    for (;; ++tries) {
        const int fd = connect_to(port);
        send_all(fd, request);
        const std::string line = first_line(fd, 120s);
        ::close(fd);
        if (line.find(" 200 ") != std::string::npos) break;
        if (ms_since(sent) > 120000) {
            std::printf("burst of %d %s: no 200 within 120 s (last: %s)\n", count, page.c_str(), line.c_str());
            return 1;
        }
        std::this_thread::sleep_for(100ms);
    }
    std::printf("burst of %d %s sent in %.0f ms; the page answered 200 %.0f ms later (%d refused before)\n", count,
                page.c_str(), std::chrono::duration<double, std::milli>(sent - start).count(), ms_since(sent), tries);
    return 0;
}

int framing(int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::string chunked_post = "POST /setip HTTP/1.1\r\nHost: " + host +
                                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<Case> cases = {
        {"no Host in HTTP/1.1", "GET /static/ HTTP/1.1\r\nConnection: close\r\n\r\n"},
        {"two Host fields",
         "GET /static/ HTTP/1.1\r\nHost: " + host + "\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
        {"Host with user info", "GET /static/ HTTP/1.1\r\nHost: u@" + host + "\r\nConnection: close\r\n\r\n"},
        {"absolute form",
         "GET http://" + host + "/static/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
        {"absolute form with user info",
         "GET http://u@" + host + "/static/ HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
        {"chunks ending in bare LF", chunked_post + "2\n{}\n0\n\n"},
        {"trailers ending in bare LF", chunked_post + "2\r\n{}\r\n0\r\nX-Sum: 1\n\n"},
        {"Transfer-Encoding gzip, chunked",
         "POST /devdesc HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
        {"HTTP/1.2", "GET /static/ HTTP/1.2\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"},
        {"trailer section of 17,000 bytes",
         chunked_post + "2\r\n{}\r\n0\r\nX-T: " + std::string(17000, 't') + "\r\n\r\n"},
    };
    std::printf("%-34s %10s  %s\n", "case", "ms", "answer");
    for (const auto& c : cases) {
        const auto start = Clock::now();
        const int fd = connect_to(port);
        send_all(fd, c.bytes);
        const std::string line = first_line(fd, 35s);
        std::printf("%-34s %10.0f  %s\n", c.name, ms_since(start), line.c_str());
        ::close(fd);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood" && argc == 6)
        return flood(std::atoi(argv[2]), parse_pids(argv[3]), argv[4], std::atoi(argv[5]));
    if (mode == "stall" && argc == 5) return stall(std::atoi(argv[2]), parse_pids(argv[3]), std::atoi(argv[4]));
    if (mode == "pipeline" && argc == 5) return pipeline(std::atoi(argv[2]), parse_pids(argv[3]), std::atoi(argv[4]));
    if (mode == "idle" && argc == 5) return idle(std::atoi(argv[2]), parse_pids(argv[3]), std::atoi(argv[4]));
    if (mode == "burst" && argc == 5) return burst(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    if (mode == "framing" && argc == 3) return framing(std::atoi(argv[2]));
    std::fprintf(stderr,
                 "usage: hostile_clients_bench flood PORT PIDS header|trailer N | stall PORT PIDS N | "
                 "pipeline PORT PIDS N | burst PORT N PATH | framing PORT\n");
    return 2;
}
