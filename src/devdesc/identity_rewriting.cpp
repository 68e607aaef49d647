/*
 * Reads an edition document into a tree, replaces the content of four identity elements and writes
 * the tree to one file named after the device and the edition code. The shorter overload only
 * supplies the output folder.
 */
#include "devdesc/identity_rewriting.h"

#include "devdesc/devdesc_file.h"
#include "devdesc/xml_document.h"
#include "fixed_values.h"

#include <array>

namespace kvm {

bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code) {
    return write_edition_devdesc(document, device_name, code, std::string(devdesc_folder));
}

bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code,
                           const std::string& folder) {
    auto tree = XmlDocument::read(document);
    if (!tree) return false;
    // File name and Name element share this stem: device name "KELTRA-X" with code 12 gives
    // "KELTRA-X-12" before the suffixes.
    const std::string stem = device_name + '-' + std::to_string(code);
    const std::string path = folder + stem + std::string(edition_file_suffix);

    // Each edit names its element by the local names below the root, and is
    // skipped alone when any of them is missing.
    struct Edit {
        std::array<std::string_view, 3> path;
        std::string text;
    };
    const Edit edits[] = {
        {{"Device", "DeviceIdentification", "Version"}, std::string(devdesc_version)},
        {{"Device", "DeviceInfo", "Name"}, stem + std::string(edition_name_suffix)},
        {{"Device", "DeviceInfo", "Description"}, std::string(devdesc_description)},
        {{"Device", "DeviceInfo", "Vendor"}, std::string(devdesc_vendor)},
    };
    if (const auto root = tree->root()) {
        for (const Edit& edit : edits) {
            // Back to the root for each edit, since the walk overwrites element level by level.
            auto element = root;
            for (std::string_view name : edit.path) {
                element = tree->first_child_element(*element, name);
                if (!element) break;
            }
            if (element) tree->replace_content(*element, edit.text);
        }
    }

    // Turned into text before the file is opened, so a tree that can't be written leaves an
    // existing file untouched.
    const auto text = tree->write();
    if (!text) return false;
    return write_devdesc_file(path, *text);
}

}  // namespace kvm
