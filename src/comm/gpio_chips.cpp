/*
 * Finds the GPIO expander chips bound to the pca953x driver under a given root and maps their
 * named lines to global GPIO numbers. For each chip folder get_gpiochips reads the base number,
 * then the chip's number from its folder name, then the line names, which chip_info combines with
 * the base. A chip that lacks one of these is left out and the scan goes on.
 */
#include "comm/gpio_chips.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/ascii_text.h"
#include "base/dir_listing.h"
#include "base/line_pattern.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "base/log_value.h"
#include "base/utf8.h"

namespace kvm {
namespace {

namespace fs = std::filesystem;

/// The whole content of a file, if it can be read and is UTF-8 text.
std::optional<std::string> read_text_file(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // A failed read drops what was already read, so callers never parse half a file.
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

/// The paths matching <driver_dir>/*/gpiochip*, sorted at each level.
std::vector<fs::path> chip_paths(const fs::path& driver_dir) {
    std::vector<fs::path> paths;
    for (const auto& device : sorted_entry_names(driver_dir)) {
        for (const auto& entry : sorted_entry_names(driver_dir / device)) {
            if (entry.starts_with("gpiochip")) paths.push_back(driver_dir / device / entry);
        }
    }
    return paths;
}

/// Digits with one optional leading "+", as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    if (!parse_decimal(text, value)) return std::nullopt;
    return value;
}

/// The base number of the chip at `chip_path`: the "base" file in the first
/// entry (in the file system's own order) of the device's "gpio" folder.
std::optional<std::uint32_t> chip_base(const fs::path& chip_path) {
    std::error_code ec;
    const fs::directory_iterator listing(chip_path.parent_path() / "gpio", ec);
    // A missing folder and an empty one both mean the chip has no base.
    if (ec || listing == fs::directory_iterator()) return std::nullopt;
    const auto text = read_text_file(listing->path() / "base");
    if (!text) return std::nullopt;
    const auto base = parse_u32(trim_white_space(*text));
    // A base of 0 is treated like an unreadable one, and the chip is left out.
    if (!base || *base == 0) return std::nullopt;
    return base;
}

}  // namespace

GpioChipInfo chip_info(std::string_view line_names, std::uint32_t base) {
    GpioChipInfo info;
    // The keys point into line_names, not into the stored strings, which may move when info.lines
    // grows.
    std::unordered_map<std::string_view, std::size_t> place_of;  // name -> index in info.lines
    std::uint32_t position = 0;
    for_each_piece(line_names, '\0', [&](std::string_view name) {
        const auto number = static_cast<std::uint32_t>(base + position);
        // Counted before the empty check, because unnamed lines take up a number too: with base
        // 496, the names "A", "", "B" give A 496 and B 498.
        ++position;
        if (name.empty()) return;
        const auto [named, added] = place_of.try_emplace(name, info.lines.size());
        // A repeated name keeps its first place but takes the later number: "A", "A" with base 496
        // gives one line, A 497.
        if (added) info.lines.push_back({std::string(name), number});
        else info.lines[named->second].number = number;
    });
    return info;
}

GpioChipMap get_gpiochips(std::string_view root) {
    const boost::regex chip_number = line_pattern(R"(gpiochip(?<chip>\d+))");
    GpioChipMap map;
    boost::match_results<const char*> m;
    for (const auto& path : chip_paths(fs::path(root) / "sys/bus/i2c/drivers/pca953x")) {
        const auto base = chip_base(path);
        if (!base) continue;
        // The match results hold pointers into this string, so it must live until the number is
        // copied out of them.
        const std::string name = path.filename().string();
        if (!is_valid_utf8(name)) continue;
        log_out("[Debug] found gpiochip: " + log_value(name) + ", base: " + std::to_string(*base));
        if (!search_line(name, chip_number, m)) continue;
        const auto line_names = read_text_file(path / "of_node/gpio-line-names");
        if (!line_names) continue;
        std::string number = m["chip"].str();
        // If two devices have chips of the same number, the later one replaces the lines while the
        // entry keeps its place in the map.
        const auto known = std::find_if(map.chips.begin(), map.chips.end(),
                                        [&](const GpioChip& chip) { return chip.number == number; });
        if (known != map.chips.end()) known->info = chip_info(*line_names, *base);
        else map.chips.push_back({std::move(number), chip_info(*line_names, *base)});
    }
    return map;
}

}  // namespace kvm
