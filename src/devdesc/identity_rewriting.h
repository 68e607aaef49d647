#pragma once
// Stamping an edition device description with this controller's identity and
// writing it as the edition file of the output folder.
#include <string>
#include <string_view>

namespace kvm {

/// Reads `document` (an edition document of the catalogue), and below the root's
/// first `Device` child sets `DeviceIdentification`/`Version` to `devdesc_version`
/// and `DeviceInfo`/`Name`, `Description`, `Vendor` to
/// "{device_name}-{code}" + `edition_name_suffix`, `devdesc_description` and
/// `devdesc_vendor` (fixed_values.h; elements found by local name, each edit
/// skipped alone when its element is missing; nothing else is touched). Writes
/// the result to `devdesc_folder` + "{device_name}-{code}" + `edition_file_suffix`.
/// Returns true when the file was written completely. A text that cannot be read
/// or written to text gives false and no file, without a message; a failing file
/// write prints "Failed to write devdesc file for {path}: {error}" and gives false.
bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code);

/// The same, writing into `folder` (which ends in '/') instead of the output folder.
bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code,
                           const std::string& folder);

}  // namespace kvm
