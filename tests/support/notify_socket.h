#pragma once
// A datagram socket standing in for systemd's notification socket, for the
// tests of what the service tells its service manager.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kvm {

/// Bound to a fresh path, or to an abstract name when `abstract`; name() is
/// what NOTIFY_SOCKET holds for it ("@..." for an abstract name).
class NotifySocket {
public:
    explicit NotifySocket(bool abstract = false) {
        fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(++made_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        socklen_t size = 0;
        if (abstract) {
            name_ = "@kvm-notify-test-" + id;
            std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
            size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
        } else {
            name_ = (std::filesystem::temp_directory_path() / ("kvm-notify-test-" + id)).string();
            std::filesystem::remove(name_);
            std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
            size = static_cast<socklen_t>(sizeof addr);
        }
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), size) != 0)
            throw std::runtime_error("cannot bind " + name_);
    }
    ~NotifySocket() {
        if (name_.front() == '/') std::filesystem::remove(name_);
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& name() const { return name_; }

    /// The next datagram, or nothing when none comes within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
        char buf[512];
        const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }
    /// Datagrams received during `span`.
    std::vector<std::string> receive_during(std::chrono::milliseconds span) {
        using Clock = std::chrono::steady_clock;
        std::vector<std::string> got;
        const auto end = Clock::now() + span;
        for (auto now = Clock::now(); now < end; now = Clock::now()) {
            auto d = receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                             std::chrono::milliseconds(1));
            if (d) got.push_back(*d);
        }
        return got;
    }

private:
    static inline int made_ = 0;
    UniqueFd fd_;
    std::string name_;
};

}  // namespace kvm
