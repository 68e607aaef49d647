// Raw clients of the service for the load, faults and framing tests: bare
// sockets to 127.0.0.1:8100 (or from another loopback address), kept-alive
// and many-connection drivers, and the few answer fields they read.
#pragma once

#include "e2e_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kvm::e2e {

using Clock = std::chrono::steady_clock;

inline void raise_open_files_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

/// A blocking TCP connection to 127.0.0.1:8100; -1 when refused.
/// A connection to the service from 127.0.0.1, or from the loopback address
/// `from` (another client, e.g. "127.0.0.2").
inline int connect_loopback(const char* from = nullptr) {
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

inline bool send_all(int fd, std::string_view bytes) {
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
inline std::size_t whole_answer_length(std::string_view buf) {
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

inline unsigned status_of(std::string_view answer) {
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

inline std::string header_value(std::string_view answer, std::string_view name) {
    std::string lower(answer.substr(0, answer.find("\r\n\r\n")));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find("\r\n" + std::string(name) + ":");
    if (at == std::string::npos) return {};
    auto value = answer.substr(at + 3 + name.size());
    value = value.substr(0, value.find("\r\n"));
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
}

inline const std::string nothing_request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";
inline const std::string page_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8100\r\n\r\n";

inline const std::string close_request = "POST /close HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 0\r\n\r\n";
inline const std::string devdesc_request =
    "POST /devdesc HTTP/1.1\r\nHost: 127.0.0.1:8100\r\nContent-Length: 0\r\n\r\n";

}  // namespace kvm::e2e
