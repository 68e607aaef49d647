/*
 * Finds out whether another device on a link already uses an IPv4 address, by starting a systemd
 * unit and reading the one-line verdict file expected in the runtime folder. check_address_free
 * takes the device from nmcli's output and hands it to probe_address, which names both unit and
 * file after the same escaped instance, decodes the line and removes the file. probe_verdict_line
 * forms the text that decode_probe_verdict reads back, and probe_refusal turns any verdict but
 * free into a message that the change was not made.
 */
#include "comm/address_probe.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/log_value.h"
#include "base/utf8.h"
#include "comm/run_command.h"
#include "comm/set_ip_address.h"

namespace kvm {
namespace {

constexpr std::string_view unit_prefix = "keltran-vexa-manager-probe@";
constexpr std::string_view verdict_prefix = "probe-";
// The most of a verdict file that is read: one short line.
constexpr std::size_t verdict_limit = 512;

// systemd-escape's \xNN for one byte.
void append_escaped(std::string& out, char c) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += hex[byte >> 4];
    out += hex[byte & 0xf];
}

// The first folder of RUNTIME_DIRECTORY, as systemd sets it for the unit.
std::optional<std::string> runtime_folder() {
    const char* folders = std::getenv("RUNTIME_DIRECTORY");
    if (!folders || !*folders) return std::nullopt;
    std::string first(folders);
    first = first.substr(0, first.find(':'));
    if (first.empty()) return std::nullopt;
    return first;
}

// Null when the file cannot be opened; an empty file gives an empty text, and a longer one is cut
// at verdict_limit bytes.
std::optional<std::string> read_verdict(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(verdict_limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// A hardware address as the probe writes it: six pairs of lowercase hex.
bool is_mac_text(std::string_view mac) {
    if (mac.size() != 17) return false;
    for (std::size_t i = 0; i < mac.size(); ++i) {
        const char c = mac[i];
        if (i % 3 == 2) {
            if (c != ':') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::string> probe_instance(std::string_view device, std::string_view ipv4) {
    if (!is_probe_device_name(device) || !is_probe_address(ipv4)) return std::nullopt;
    const std::string path = std::string(device) + "/" + std::string(ipv4);
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           (c == '.' && i != 0);
        // A '-' already in the device name becomes \x2d, so it stays distinct from the '-' that
        // stands for the '/'.
        if (c == '/') out += '-';
        else if (plain) out += c;  // letters, digits, "_" and an inner "." pass as they are
        else append_escaped(out, c);
    }
    return out;
}

std::string probe_unit(std::string_view instance) {
    return std::string(unit_prefix) + std::string(instance) + ".service";
}

// decode_probe_verdict reads only the first line, so log_value keeps a reason with line feeds from
// being cut short there.
std::string probe_verdict_line(const Result<ProbeAnswer>& answer) {
    if (!answer) return "error " + log_value(answer.error().reason);
    return answer->taken ? "taken " + answer->mac : "free";
}

// The order of the tests matters: an error line wins over a failed start because it carries a
// reason of its own, and a failed start wins over "free" or "taken", which then count for nothing.
// A missing file, or one that is not valid UTF-8, leaves the line empty and ends in unknown.
ProbeVerdict decode_probe_verdict(const Result<std::string>& started, const std::optional<std::string>& file) {
    std::string_view line;
    if (file && is_valid_utf8(*file)) {
        line = *file;
        // Trimming comes before the tests, so "error " without a reason shrinks to "error" and
        // matches none of them, while "taken " shrinks to "taken", a verdict without a hardware
        // address.
        line = trim_white_space(line.substr(0, line.find('\n')));
    }
    if (line.starts_with("error ")) {
        const auto reason = trim_white_space(line.substr(6));
        if (!reason.empty()) return {ProbeVerdict::Is::unknown, "", log_value(reason)};
    }
    if (!started) return {ProbeVerdict::Is::unknown, "", started.error().reason};
    if (line == "free") return {ProbeVerdict::Is::free, "", ""};
    if (line == "taken") return {ProbeVerdict::Is::taken, "", ""};
    if (line.starts_with("taken ")) {
        const auto mac = line.substr(6);
        // A malformed hardware address is left out, but the verdict is still taken.
        return {ProbeVerdict::Is::taken, is_mac_text(mac) ? std::string(mac) : "", ""};
    }
    return {ProbeVerdict::Is::unknown, "", "the probe left no verdict"};
}

ProbeVerdict probe_address(const std::string& device, const std::string& ipv4) {
    const auto instance = probe_instance(device, ipv4);
    if (!instance) return {ProbeVerdict::Is::unknown, "", "'" + log_value(device) + "' cannot be probed"};
    const auto folder = runtime_folder();
    if (!folder) return {ProbeVerdict::Is::unknown, "", "the service has no runtime folder for the probe's verdict"};
    const std::string path = *folder + "/" + std::string(verdict_prefix) + *instance;
    const auto started = run_for_effect("systemctl", {"start", probe_unit(*instance)});
    const auto file = read_verdict(path);
    // Removed once read, so that a later probe of the same instance does not take this verdict for
    // its own.
    std::remove(path.c_str());
    return decode_probe_verdict(started, file);
}

std::optional<std::string> probe_refusal(const std::string& device, const std::string& ipv4,
                                         const ProbeVerdict& verdict) {
    switch (verdict.is) {
        case ProbeVerdict::Is::free: return std::nullopt;
        case ProbeVerdict::Is::taken:
            return "The change was not made: " + log_value(ipv4) + " is already used by another device on " +
                   log_value(device) + "'s link" + (verdict.mac.empty() ? "" : " (" + verdict.mac + ")");
        case ProbeVerdict::Is::unknown: break;
    }
    return "The change was not made: whether another device on " + log_value(device) + "'s link already uses " +
           log_value(ipv4) + " could not be checked, because " + verdict.reason;
}

AddressCheck check_address_free(const std::string& connection, const std::string& ipv4) {
    // Automatic addressing, or an address nobody could answer ARP for (a
    // malformed one included, which nmcli then refuses with its reason).
    if (!is_probe_address(ipv4)) return {};
    // Read quietly: a connection nmcli does not know is refused, and logged,
    // by the change itself.
    const auto shown = run_process("nmcli", {"connection", "show", "id", connection});
    if (!shown || !shown->succeeded() || !is_valid_utf8(shown->out)) return {};
    AddressCheck check{parse_active_device(shown->out)};
    // With no active device, or one that already has this address, the check returns without
    // starting the probe.
    if (check.device.empty() || device_has_address(check.device, ipv4)) return check;
    check.verdict = probe_address(check.device, ipv4);
    return check;
}

}  // namespace kvm
