#include "devdesc/identity_rewriting.h"

#include "devdesc/devdesc_file.h"
#include "devdesc/xml_document.h"
#include "fixed_values.h"

namespace kvm {

bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code) {
    return write_edition_devdesc(document, device_name, code, std::string(devdesc_folder));
}

bool write_edition_devdesc(std::string_view document, const std::string& device_name, int code,
                           const std::string& folder) {
    auto tree = XmlDocument::read(document);
    if (!tree) return false;
    const std::string stem = device_name + '-' + std::to_string(code);
    const std::string path = folder + stem + std::string(edition_file_suffix);

    if (const auto root = tree->root()) {
        if (const auto device = tree->first_child_element(*root, "Device")) {
            if (const auto id = tree->first_child_element(*device, "DeviceIdentification")) {
                if (const auto version = tree->first_child_element(*id, "Version")) {
                    tree->replace_content(*version, devdesc_version);
                }
            }
            if (const auto info = tree->first_child_element(*device, "DeviceInfo")) {
                if (const auto name = tree->first_child_element(*info, "Name")) {
                    tree->replace_content(*name, stem + std::string(edition_name_suffix));
                }
                if (const auto description = tree->first_child_element(*info, "Description")) {
                    tree->replace_content(*description, devdesc_description);
                }
                if (const auto vendor = tree->first_child_element(*info, "Vendor")) {
                    tree->replace_content(*vendor, devdesc_vendor);
                }
            }
        }
    }

    const auto text = tree->write();
    if (!text) return false;
    return write_devdesc_file(path, *text);
}

}  // namespace kvm
