#include "comm/device_profile.h"

#include "base/ascii_text.h"

#include "base/line_pattern.h"
#include "comm/run_command.h"

namespace kvm {

DeviceProfile parse_device_profile(std::string_view dpkg_listing) {
    // "ii" is installed and wanted; the blank after each name is the column
    // gap that follows the package name in the listing.
    const boost::regex edition = line_pattern(R"(^ii  kt-codesys-(?<power>\d{3}) )");
    const boost::regex firmware = line_pattern(R"(^ii  kt-(?<firmware>.+)-firmware )");
    const boost::regex bsp = line_pattern(R"(^ii  kt-(?<bsp>.+)-bsp )");

    DeviceProfile profile;
    bool edition_found = false;
    bool model_found = false;
    boost::match_results<const char*> m;
    for_each_piece(dpkg_listing, '\n', [&](std::string_view line) {
        if (!line.starts_with("ii  kt-")) return;
        // The patterns see the name column only (the line up to the blank
        // after the package name), so that a version or a description that
        // happens to hold "-firmware " can never lengthen the model code.
        const std::size_t name_end = line.find(' ', 4);
        const std::string_view name_column = name_end == std::string_view::npos ? line : line.substr(0, name_end + 1);
        if (!edition_found && search_line(name_column, edition, m)) {
            profile.power = m["power"].str();
            profile.firmware_first = model_found;
            edition_found = true;
        }
        if (!model_found) {
            if (search_line(name_column, firmware, m)) {
                profile.firmware = m["firmware"].str();
                model_found = true;
            } else if (search_line(name_column, bsp, m)) {
                profile.firmware = m["bsp"].str();
                model_found = true;
            }
        }
    });
    return profile;
}

DeviceProfile get_device_profile() {
    const auto listing = run_command("dpkg", {"-l"});
    if (!listing) return {};
    return parse_device_profile(*listing);
}

}  // namespace kvm
