#include "devdesc/generation_driver.h"

#include "base/ascii_text.h"
#include "base/log.h"
#include "base/log_value.h"
#include "devdesc/devices_config.h"
#include "devdesc/edition_catalogue.h"
#include "devdesc/identity_rewriting.h"
#include "devdesc/stored_documents.h"
#include "fixed_values.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>

#include <boost/json.hpp>

namespace kvm {

namespace {

/// The folder without its trailing slash, so that a symbolic link named like
/// it is removed itself rather than followed.
std::filesystem::path folder_path(const std::string& folder) {
    std::string p = folder;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

}  // namespace

int parse_edition_code(std::string_view power) {
    const bool negative = power.starts_with('-');
    if (negative || power.starts_with('+')) power.remove_prefix(1);
    // The magnitude of INT_MIN is one more than INT_MAX's, so it is read unsigned.
    std::uint32_t magnitude = 0;
    if (!parse_decimal(power, magnitude)) return 0;
    const std::uint32_t limit = static_cast<std::uint32_t>(std::numeric_limits<int>::max()) + (negative ? 1U : 0U);
    if (magnitude > limit) return 0;
    if (!negative) return static_cast<int>(magnitude);
    return magnitude == limit ? std::numeric_limits<int>::min() : -static_cast<int>(magnitude);
}

namespace {

/// Writes one generation's files into `folder`; the profile is read from the
/// installed packages, in its turn after the config has been parsed, unless
/// `given`.
bool write_generation(const DeviceProfile* given, std::string_view devices_config, const std::string& folder) {
    // Every run starts from an empty folder; failures here show later, when
    // the files cannot be written.
    std::error_code ignored;
    std::filesystem::remove_all(folder_path(folder), ignored);
    std::filesystem::create_directories(folder_path(folder), ignored);

    boost::system::error_code parse_error;
    const boost::json::value config = boost::json::parse(devices_config, parse_error);
    if (parse_error) return false;

    const DeviceProfile profile = given ? *given : get_device_profile();
    if (!profile.firmware || !profile.power) return false;
    const std::string& firmware = *profile.firmware;
    const std::string& power = *profile.power;
    const int code = parse_edition_code(power);

    if (const auto* models = config.if_object()) {
        // Visited in ascending byte order of the model keys.
        const std::map<std::string_view, const boost::json::value*> ordered = [&] {
            std::map<std::string_view, const boost::json::value*> m;
            for (const auto& entry : *models) m.emplace(entry.key(), &entry.value());
            return m;
        }();
        for (const auto& [key, value] : ordered) {
            if (!std::string_view(firmware).starts_with(key)) continue;
            if (key == ethercat_model_key) {
                write_stored_document(ethercat_slave_document(), folder + std::string(ethercat_slave_file));
            }
            write_stored_document(gpio_devdesc_document(), folder + std::string(gpio_devdesc_file));
            if (value->is_string()) {
                const auto document = edition_devdesc(code);
                if (!document) return false;
                return write_edition_devdesc(*document, std::string(value->get_string()), code, folder);
            }
            log_out("[Error] Invalid firmware config for " + std::string(key) + ": " + boost::json::serialize(*value));
        }
    }
    log_out("[Error] Invalid devices config format " + log_value(firmware) + ": " + log_value(power));
    return false;
}

}  // namespace

bool create_devdesc_files(const DeviceProfile& profile, std::string_view devices_config, const std::string& folder) {
    return write_generation(&profile, devices_config, folder);
}

namespace {

// Puts the folder `staging` in the place of `folder` in one step, and removes
// what was there. A download sees the old files or the new, never a mix.
void publish(const std::string& staging, const std::string& folder) {
    const auto from = folder_path(staging), to = folder_path(folder);
    std::error_code ignored;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0) {
        // No folder to exchange with (the first run), or a file system that
        // can't exchange: the old folder goes first.
        if (errno != ENOENT) std::filesystem::remove_all(to, ignored);
        std::filesystem::rename(from, to, ignored);
    }
    std::filesystem::remove_all(from, ignored);
}

}  // namespace

bool create_devdesc_files() {
    // Written where nothing is served, then published whole, whatever the
    // outcome: the output folder then holds what this run wrote.
    const std::string staging(devdesc_staging_folder);
    const bool written = write_generation(nullptr, devices_config_text(), staging);
    publish(staging, std::string(devdesc_folder));
    return written;
}

}  // namespace kvm
