/*
 * Checks the texts by which an address probe is asked for and answered. A device and an IPv4
 * address become a systemd instance name and unit name, and parse_probe_target reads the same pair
 * back from its slash form. The outcome travels as one line: probe_verdict_line writes it,
 * decode_probe_verdict turns it, together with the result of the start, into a ProbeVerdict, and
 * probe_refusal turns that into the message for the user. The tests hand over plain values
 * throughout, so a row needs no unit or verdict file of its own.
 */
#include "comm/address_probe.h"
#include "comm/arp_probe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kvm {
namespace {

// An absent instance also states that parse_probe_target must refuse the same device and address.
struct InstanceCase {
    const char* what;
    std::string device;
    std::string ipv4;
    std::optional<std::string> instance;  // nothing: refused
};

TEST(ProbeInstance, IsEscapedAsSystemdEscapesItOrRefused) {
    const std::vector<InstanceCase> cases = {
        {"plain", "eth0", "192.168.10.77", "eth0-192.168.10.77"},
        {"a dash in the device", "br-lan", "10.0.0.1", "br\\x2dlan-10.0.0.1"},
        {"a leading full stop", ".hidden", "10.0.0.1", "\\x2ehidden-10.0.0.1"},
        {"underscore and inner full stop", "enp0s1.100_a", "10.0.0.1", "enp0s1.100_a-10.0.0.1"},
        {"15 bytes", "abcdefghijklmno", "10.0.0.1", "abcdefghijklmno-10.0.0.1"},
        {"16 bytes", "abcdefghijklmnop", "10.0.0.1", std::nullopt},
        {"empty device", "", "10.0.0.1", std::nullopt},
        {"a slash would split it", "eth0/x", "10.0.0.1", std::nullopt},
        {"a blank", "eth 0", "10.0.0.1", std::nullopt},
        {"a backslash", "eth\\x2d", "10.0.0.1", "eth\\x5cx2d-10.0.0.1"},
        {"a unit name inside", "a@b.service", "10.0.0.1", "a\\x40b.service-10.0.0.1"},
        {"quotes and angle brackets", "et'h\"\\<b>9", "10.0.0.1", "et\\x27h\\x22\\x5c\\x3cb\\x3e9-10.0.0.1"},
        {"a byte past ASCII", "eth\xc3\xa9", "10.0.0.1", "eth\\xc3\\xa9-10.0.0.1"},
        {"a colon", "eth0:1", "10.0.0.1", std::nullopt},
        {"a tab", "eth\t0", "10.0.0.1", std::nullopt},
        {"a new line", "eth0\n", "10.0.0.1", std::nullopt},
        {"dot-dot", "..", "10.0.0.1", std::nullopt},
        {"automatic", "eth0", "0.0.0.0", std::nullopt},
        {"broadcast", "eth0", "255.255.255.255", std::nullopt},
        {"multicast", "eth0", "224.0.0.1", std::nullopt},
        {"loopback", "eth0", "127.0.0.1", std::nullopt},
        {"a leading zero", "eth0", "192.168.010.77", std::nullopt},
        {"three parts", "eth0", "192.168.10", std::nullopt},
        {"five parts", "eth0", "192.168.10.77.1", std::nullopt},
        {"a part over 255", "eth0", "192.168.10.256", std::nullopt},
        {"a sign", "eth0", "+192.168.10.77", std::nullopt},
        {"a trailing blank", "eth0", "192.168.10.77 ", std::nullopt},
        {"a second target", "eth0", "192.168.10.77/eth1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_instance(c.device, c.ipv4), c.instance) << c.what;
        // The probe program takes back exactly what was validated here.
        const auto target = parse_probe_target(c.device + "/" + c.ipv4);
        // Both sides have to accept and refuse the same pairs. The target carries the device
        // unescaped, so br-lan comes back as br-lan and not as br\x2dlan.
        ASSERT_EQ(target.has_value(), c.instance.has_value()) << c.what;
        if (target) {
            EXPECT_EQ(target->device, c.device) << c.what;
            EXPECT_EQ(target->ipv4, c.ipv4) << c.what;
        }
    }
    EXPECT_EQ(probe_unit("eth0-192.168.10.77"), "keltran-vexa-manager-probe@eth0-192.168.10.77.service");
}

// `started` is the outcome of starting the unit: a string when it succeeded, a Failure with its
// reason otherwise. `file` is absent when there is no verdict file, which is a different case from
// an empty one.
struct VerdictCase {
    const char* what;
    Result<std::string> started;
    std::optional<std::string> file;
    ProbeVerdict::Is is;
    std::string mac;
    std::string reason;
};

TEST(DecodeProbeVerdict, OnlyAStartThatSucceededAndAVerdictAnswer) {
    const Failure job_failed = fail(
        "Job for keltran-vexa-manager-probe@eth0-10.0.0.1.service failed because the "
        "control process exited with error code.");
    // A verdict of free needs a start that succeeded: with job_failed the same text gives unknown
    // and the reason of the failed start. An error line is the exception, since it is used despite
    // the failed start and goes before the job's general message. A taken line with a malformed
    // hardware address still counts as taken and just loses the address. The word must match
    // whole, so freedom is no verdict.
    const std::vector<VerdictCase> cases = {
        {"free", std::string(), "free\n", ProbeVerdict::Is::free, "", ""},
        {"taken, with the answering device", std::string(), "taken 52:54:00:12:34:56\n", ProbeVerdict::Is::taken,
         "52:54:00:12:34:56", ""},
        {"taken, without one", std::string(), "taken\n", ProbeVerdict::Is::taken, "", ""},
        {"taken, with no address worth showing", std::string(), "taken 52:54:00:12:34:56; rm\n",
         ProbeVerdict::Is::taken, "", ""},
        {"the probe's own reason", job_failed, "error eth0 has no link\n", ProbeVerdict::Is::unknown, "",
         "eth0 has no link"},
        {"the start failed, nothing written", job_failed, "", ProbeVerdict::Is::unknown, "", job_failed.reason},
        {"the start failed, no file", job_failed, std::nullopt, ProbeVerdict::Is::unknown, "", job_failed.reason},
        {"the start failed, yet the file says free", job_failed, "free\n", ProbeVerdict::Is::unknown, "",
         job_failed.reason},
        {"started, no file", std::string(), std::nullopt, ProbeVerdict::Is::unknown, "", "the probe left no verdict"},
        {"started, an empty file", std::string(), "", ProbeVerdict::Is::unknown, "", "the probe left no verdict"},
        {"started, something else", std::string(), "freedom\n", ProbeVerdict::Is::unknown, "",
         "the probe left no verdict"},
        {"not UTF-8", std::string(), "error \xff\n", ProbeVerdict::Is::unknown, "", "the probe left no verdict"},
    };
    for (const auto& c : cases) {
        const auto verdict = decode_probe_verdict(c.started, c.file);
        EXPECT_EQ(verdict.is, c.is) << c.what;
        EXPECT_EQ(verdict.mac, c.mac) << c.what;
        EXPECT_EQ(verdict.reason, c.reason) << c.what;
    }
}

// The writer adds no line feed, whereas the rows of the decoder's table end in one; the round trip
// at the end shows that the decoder takes the line without it too. A default ProbeAnswer means
// that nobody answered.
TEST(ProbeVerdictLine, IsWhatTheDecoderReads) {
    EXPECT_EQ(probe_verdict_line(ProbeAnswer{}), "free");
    EXPECT_EQ(probe_verdict_line(ProbeAnswer{true, "02:12:44:bf:96:34"}), "taken 02:12:44:bf:96:34");
    EXPECT_EQ(probe_verdict_line(fail("eth0 is down")), "error eth0 is down");
    const auto taken = decode_probe_verdict(std::string(), probe_verdict_line(ProbeAnswer{true, "02:12:44:bf:96:34"}));
    EXPECT_EQ(taken.is, ProbeVerdict::Is::taken);
    EXPECT_EQ(taken.mac, "02:12:44:bf:96:34");
}

// An absent refusal lets the change go ahead, and free is the one verdict that gives it. Unknown
// refuses just as taken does, with the reason put at the end of the sentence. The hardware address
// appears in parentheses when it is known, and without it the parentheses go too.
TEST(ProbeRefusal, NamesTheAddressTheDeviceAndWhoAnswers) {
    EXPECT_EQ(probe_refusal("eth0", "192.168.10.77", {ProbeVerdict::Is::free, "", ""}), std::nullopt);
    EXPECT_EQ(probe_refusal("eth0", "192.168.10.77", {ProbeVerdict::Is::taken, "02:12:44:bf:96:34", ""}),
              "The change was not made: 192.168.10.77 is already used by another device on eth0's link "
              "(02:12:44:bf:96:34)");
    EXPECT_EQ(probe_refusal("eth0", "192.168.10.77", {ProbeVerdict::Is::taken, "", ""}),
              "The change was not made: 192.168.10.77 is already used by another device on eth0's link");
    EXPECT_EQ(probe_refusal("eth0", "192.168.10.77", {ProbeVerdict::Is::unknown, "", "eth0 has no link"}),
              "The change was not made: whether another device on eth0's link already uses 192.168.10.77 could "
              "not be checked, because eth0 has no link");
}

}  // namespace
}  // namespace kvm
