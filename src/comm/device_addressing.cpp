/*
 * Reads a device's IPv4 addresses through getifaddrs and its default gateway from the text of the
 * kernel's route table. read_device_addressing first settles whether the device exists, then fills
 * both parts independently, so a failure in one leaves that part empty and the other intact. The
 * table parser works on text alone and touches no file.
 */
#include "comm/device_addressing.h"

#include "base/unique_fd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

namespace kvm {
namespace {

// /proc/self/net/route is a few lines per route; a controller has a handful.
// (Under the unit's ProcSubset=pid only the processes' folders are left in
// /proc: /proc/net is gone, the process's own net folder is not.)
constexpr std::size_t route_table_limit = 64 * 1024;

// Cuts the field off the caller's line, so successive calls walk the columns. Past the last column
// it gives an empty field, which hex_address refuses.
std::string_view next_field(std::string_view& line) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    const auto field = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return field;
}

// A field of /proc/net/route: eight hexadecimal digits, the address in the
// kernel's byte order as the host reads it.
std::optional<in_addr> hex_address(std::string_view field) {
    if (field.size() != 8) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : field) {
        int digit = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                           : -1;
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    in_addr address{};
    // Stored without a byte swap, since the kernel printed the network-order word as a host
    // number: on a little-endian machine "0100A8C0" becomes 192.168.0.1.
    address.s_addr = value;
    return address;
}

std::string dotted(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string read_small_file(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (fd.get() < 0) return text;
    char buffer[4096];
    // Checked before each read, so the text can pass the limit by less than one buffer.
    while (text.size() < route_table_limit) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

std::string parse_default_gateway(std::string_view table, std::string_view device) {
    bool header = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (header) {  // Iface Destination Gateway Flags ...
            header = false;
            continue;
        }
        const auto name = next_field(line);
        const auto destination = hex_address(next_field(line));
        const auto gateway = hex_address(next_field(line));
        // Destination 0 marks a default route; a gateway of 0 means the route has none, and the
        // search goes on. Short or malformed lines are skipped the same way.
        if (name != device || !destination || !gateway || destination->s_addr != 0 || gateway->s_addr == 0) continue;
        return dotted(*gateway);
    }
    return "";
}

DeviceAddressing read_device_addressing(const std::string& device) {
    DeviceAddressing found;
    // if_nametoindex gives 0 for an unknown name; the addresses and gateway then stay empty.
    found.exists = !device.empty() && ::if_nametoindex(device.c_str()) != 0;
    if (!found.exists) return found;
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) == 0) {
        for (const ifaddrs* ifa = all; ifa; ifa = ifa->ifa_next) {
            // The list has an entry per address, so a device can appear several times, and
            // ifa_addr may be null for a device without one.
            if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name || device != ifa->ifa_name)
                continue;
            sockaddr_in address{};
            std::memcpy(&address, ifa->ifa_addr, sizeof address);
            found.addresses.push_back(dotted(address.sin_addr));
        }
        ::freeifaddrs(all);
    }
    found.gateway = parse_default_gateway(read_small_file("/proc/self/net/route"), device);
    return found;
}

}  // namespace kvm
