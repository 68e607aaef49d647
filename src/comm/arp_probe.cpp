/*
 * Asks a link by ARP whether an IPv4 address is in use, and checks the device names and addresses
 * that go into such a question. A target text is split and checked by parse_probe_target;
 * arp_probe then reads the device's facts through its one packet socket, binds that socket to the
 * device and sends and listens in a single loop. Silence until the deadline counts as the answer
 * "free", so a device that could not carry an answer has to end as a Failure before the loop
 * starts.
 */
#include "comm/arp_probe.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "base/unique_fd.h"

namespace kvm {
namespace {

using Clock = std::chrono::steady_clock;
using Mac = std::array<std::uint8_t, 6>;

// An ARP packet for IPv4 over Ethernet, as on the wire (RFC 826).
struct [[gnu::packed]] ArpPacket {
    std::uint16_t hardware_type;
    std::uint16_t protocol_type;
    std::uint8_t hardware_length;
    std::uint8_t protocol_length;
    std::uint16_t operation;
    Mac sender_mac;
    std::uint32_t sender_ip;
    Mac target_mac;
    std::uint32_t target_ip;
};
// 8 bytes of header, then 6 + 4 for the sender and 6 + 4 for the target. Unpacked, sender_ip would
// move from offset 14 to 16 and the struct would no longer match the wire.
static_assert(sizeof(ArpPacket) == 28);

// Reads errno, so it is meaningful only straight after the call that failed.
Failure system_failure(const std::string& what) { return fail(what + ": " + std::strerror(errno)); }

std::string mac_text(const Mac& mac) {
    // Twelve hex digits, five colons and the terminating zero make 18.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

// The device's index, flags and hardware address, asked on the probe's own
// socket (the packet socket is the only kind the probe unit may open).
struct DeviceFacts {
    int index = 0;
    short flags = 0;
    Mac mac{};
};

Result<DeviceFacts> device_facts(int fd, const std::string& device) {
    ifreq request{};
    // Needs a name shorter than ifr_name, which arp_probe's name check ensures; the zeroed request
    // supplies the terminator.
    std::memcpy(request.ifr_name, device.data(), device.size());
    DeviceFacts facts;
    if (::ioctl(fd, SIOCGIFINDEX, &request) != 0) return system_failure("no device " + device);
    // Index, flags and hardware address share a union in ifreq, so each result is copied out
    // before the next ioctl overwrites it. The name lies outside the union and stays valid for all
    // three.
    facts.index = request.ifr_ifindex;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return system_failure(device + ": flags");
    facts.flags = request.ifr_flags;
    if (::ioctl(fd, SIOCGIFHWADDR, &request) != 0) return system_failure(device + ": hardware address");
    // The packet has room for six-byte addresses only; loopback, for example, reports another
    // hardware type and ends here.
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) return fail(device + " is not an Ethernet device");
    std::memcpy(facts.mac.data(), request.ifr_hwaddr.sa_data, facts.mac.size());
    return facts;
}

bool is_decimal_octet(std::string_view part) {
    // At most three digits also bounds value at 999, so the sum below cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 255;
}

}  // namespace

bool is_probe_device_name(std::string_view device) {
    if (device.empty() || device.size() >= IFNAMSIZ || device == "." || device == "..") return false;
    // What the kernel takes as a name (no "/", ":" or blank), less control
    // bytes; the unit's instance escapes all but letters, digits and "_".
    for (char c : device) {
        // Where char is signed, a byte such as 0xc3 would be negative and be refused as a control
        // byte without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == ' ' || c == '/' || c == ':') return false;
    }
    return true;
}

bool is_probe_address(std::string_view ipv4) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text: "1.2.3.4.5" leaves "4.5", refused for its
        // dot, while "1.2.3" fails earlier because no third dot is found.
        const std::size_t end = part < 3 ? ipv4.find('.', start) : ipv4.size();
        if (end == std::string_view::npos || !is_decimal_octet(ipv4.substr(start, end - start))) return false;
        start = end + 1;
    }
    in_addr address{};
    if (::inet_pton(AF_INET, std::string(ipv4).c_str(), &address) != 1) return false;
    const std::uint32_t host = ntohl(address.s_addr);
    const std::uint8_t first = static_cast<std::uint8_t>(host >> 24);
    return host != 0 && host != 0xffffffffu && first != 127 && first < 224;
}

std::optional<ProbeTarget> parse_probe_target(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    ProbeTarget target{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
    if (!is_probe_device_name(target.device) || !is_probe_address(target.ipv4)) return std::nullopt;
    return target;
}

Result<ProbeAnswer> arp_probe(const ProbeTarget& target, const ProbeTiming& timing) {
    in_addr wanted{};
    if (!is_probe_device_name(target.device) || ::inet_pton(AF_INET, target.ipv4.c_str(), &wanted) != 1)
        return fail("not a device and an address: " + target.device + " " + target.ipv4);
    // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so the buffers hold a bare
    // ArpPacket and the destination is given in a sockaddr_ll.
    const UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP)));
    if (fd.get() < 0) return system_failure("packet socket");
    const auto facts = device_facts(fd.get(), target.device);
    if (!facts) return facts.error();
    if (!(facts->flags & IFF_UP)) return fail(target.device + " is down");
    // Without a link nobody could answer, and silence would read as "free".
    if (!(facts->flags & IFF_RUNNING)) return fail(target.device + " has no link");

    sockaddr_ll own{};
    own.sll_family = AF_PACKET;
    own.sll_protocol = htons(ETH_P_ARP);
    own.sll_ifindex = facts->index;
    // Limits the socket to this device; unbound, it would also hear ARP from other links, where
    // the address may belong to someone else.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0)
        return system_failure("bind to " + target.device);

    ArpPacket probe{};
    probe.hardware_type = htons(ARPHRD_ETHER);
    probe.protocol_type = htons(ETH_P_IP);
    probe.hardware_length = 6;
    probe.protocol_length = 4;
    probe.operation = htons(ARPOP_REQUEST);
    probe.sender_mac = facts->mac;
    probe.sender_ip = 0;  // a probe: nobody may learn a mapping from it
    // Already in network byte order, as is the sender_ip it is compared with below, so neither is
    // swapped.
    probe.target_ip = wanted.s_addr;
    sockaddr_ll everyone = own;
    everyone.sll_halen = 6;
    std::memset(everyone.sll_addr, 0xff, 6);

    const auto start = Clock::now();
    int sent = 0;
    auto next_probe = start;
    for (;;) {
        const auto now = Clock::now();
        if (sent < timing.probes && now >= next_probe) {
            if (::sendto(fd.get(), &probe, sizeof probe, 0, reinterpret_cast<const sockaddr*>(&everyone),
                         sizeof everyone) != static_cast<ssize_t>(sizeof probe))
                return system_failure("send on " + target.device);
            ++sent;
            // Counted from the actual send, so a late wake-up delays the later probes instead of
            // bunching them. By default they go out at about 0, 250 and 500 ms, and "free" follows
            // at 1000 ms.
            next_probe = now + timing.interval;
        }
        const auto end = start + timing.wait;
        if (now >= end && sent >= timing.probes) return ProbeAnswer{};
        auto until = sent < timing.probes ? std::min(next_probe, end) : end;
        // If the wait ends before the last probe is due, end lies in the past; a negative timeout
        // would make poll wait without limit.
        if (until < now) until = now;
        // The cast rounds down, so 249.7 ms becomes 249; the added 1 avoids waking early and
        // spinning on a timeout of 0.
        const int wait_ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
        pollfd readable{fd.get(), POLLIN, 0};
        const int ready = ::poll(&readable, 1, wait_ms);
        if (ready < 0 && errno != EINTR) return system_failure("poll");
        if (ready <= 0) continue;
        ArpPacket heard{};
        // poll can report a packet that is then gone; a blocking receive could hold the loop past
        // its deadline.
        const ssize_t got = ::recv(fd.get(), &heard, sizeof heard, MSG_DONTWAIT);
        if (got < 0 && errno != EAGAIN && errno != EINTR) return system_failure("receive on " + target.device);
        // Also catches the -1 of an empty or interrupted receive. Padding after the 28 bytes is
        // cut off by the buffer size, so padded frames still pass.
        if (got < static_cast<ssize_t>(sizeof heard)) continue;
        if (heard.hardware_type != htons(ARPHRD_ETHER) || heard.protocol_type != htons(ETH_P_IP) ||
            heard.hardware_length != 6 || heard.protocol_length != 4)
            continue;
        // A reply to the probe, or a device announcing or using the address.
        if (heard.sender_ip == wanted.s_addr && heard.sender_mac != facts->mac)
            return ProbeAnswer{true, mac_text(heard.sender_mac)};
    }
}

}  // namespace kvm
