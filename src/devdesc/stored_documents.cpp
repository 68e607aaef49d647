/*
 * Gives views of two embedded documents and passes such a text through the XML tree to a file,
 * which is opened only after both reading and writing to text succeeded.
 */
#include "devdesc/stored_documents.h"

#include "devdesc/devdesc_file.h"
#include "devdesc/xml_document.h"
#include "base/embedded.h"

KVM_EMBEDDED(kvm_gpio_devdesc)
KVM_EMBEDDED(kvm_ethercat_slave)

namespace kvm {

std::string_view gpio_devdesc_document() { return kvm_gpio_devdesc(); }

std::string_view ethercat_slave_document() { return kvm_ethercat_slave(); }

void write_stored_document(std::string_view document, const std::string& path) {
    const auto tree = XmlDocument::read(document);
    if (!tree) return;
    const auto text = tree->write();
    if (!text) return;
    write_devdesc_file(path, *text);
}

}  // namespace kvm
