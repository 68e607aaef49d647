// What the load and faults tests read off the service: its memory, lines of
// its output, and whether an archive it served is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace kvm::e2e {

/// A line of /proc/PID/status ("VmRSS", "VmHWM") in kB; 0 when unknown.
inline long proc_status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
    return 0;
}

inline std::size_t count_lines_starting(const std::string& text, std::string_view start) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.starts_with(start)) ++n;
    return n;
}

inline std::size_t count_lines(const std::string& text, std::string_view line) {
    std::size_t n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l == line) ++n;
    return n;
}

/// The member names of a zip archive when it is complete: an end record
/// that closes a central directory whose every entry points at a local
/// header inside the file. Nothing for a truncated or malformed archive.
inline std::optional<std::set<std::string>> zip_entry_names(std::string_view zip) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
    };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (zip.size() < 22) return std::nullopt;
    std::size_t end = zip.size() - 22;
    while (u32(end) != 0x06054b50) {
        if (end == 0 || zip.size() - end > 22 + 65535) return std::nullopt;
        --end;
    }
    if (end + 22 + u16(end + 20) != zip.size()) return std::nullopt;
    const std::size_t entries = u16(end + 10), dir_size = u32(end + 12), dir_offset = u32(end + 16);
    if (dir_offset + dir_size != end) return std::nullopt;
    std::set<std::string> names;
    std::size_t at = dir_offset;
    for (std::size_t i = 0; i < entries; ++i) {
        if (at + 46 > end || u32(at) != 0x02014b50) return std::nullopt;
        const std::size_t packed = u32(at + 20), name_len = u16(at + 28), extra = u16(at + 30), comment = u16(at + 32),
                          local = u32(at + 42);
        if (at + 46 + name_len > end) return std::nullopt;
        if (local + 30 > dir_offset || u32(local) != 0x04034b50) return std::nullopt;
        if (local + 30 + u16(local + 26) + u16(local + 28) + packed > dir_offset) return std::nullopt;
        names.insert(std::string(zip.substr(at + 46, name_len)));
        at += 46 + name_len + extra + comment;
    }
    if (at != end) return std::nullopt;
    return names;
}

/// What the simulated controller's default device gets in its archive.
inline const std::set<std::string> default_archive = {"KELTRA_GPIO_1.0.0.3.devdesc.xml",
                                                      "KELTRA-VX3568-HMI-255-ARM64.devdesc.xml"};

}  // namespace kvm::e2e
