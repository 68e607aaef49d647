// keltran-vexa-manager-probe: whether another device on a link answers to an
// IPv4 address. Run by keltran-vexa-manager-probe@DEVICE-ADDRESS.service with
// CAP_NET_RAW alone, on the service's request, before an address change.
//
// Its argument is the unit's unescaped instance, "DEVICE/ADDRESS". It writes
// one line to standard output, which the unit puts into the service's
// runtime folder: "free" (exit status 0), "taken MAC" (1) or "error REASON"
// (2), the reason also on standard error (the journal).
#include <cstdio>
#include <string>
#include <string_view>

#include "comm/address_probe.h"
#include "comm/arp_probe.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: keltran-vexa-manager-probe DEVICE/IPV4-ADDRESS\n", stderr);
        return 2;
    }
    const auto target = kvm::parse_probe_target(argv[1]);
    kvm::Result<kvm::ProbeAnswer> answer =
        target ? kvm::arp_probe(*target) : kvm::Result<kvm::ProbeAnswer>(kvm::fail("not a device and an address"));
    const std::string line = kvm::probe_verdict_line(answer);
    std::printf("%s\n", line.c_str());
    if (!answer) {
        std::fprintf(stderr, "keltran-vexa-manager-probe: %s\n", line.c_str() + 6);
        return 2;
    }
    return answer->taken ? 1 : 0;
}
