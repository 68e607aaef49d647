// Fuzz target: the XML reader and writer. Reading never crashes; whatever the
// writer makes of a tree that was read reads back to the same tree, and
// writing that tree again gives the same text.
#include "devdesc/xml_document.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

using kvm::XmlDocument;
using kvm::fuzz::check;

bool same_subtree(const XmlDocument& a, XmlDocument::Node na, const XmlDocument& b, XmlDocument::Node nb) {
    if (a.kind(na) != b.kind(nb) || a.name(na) != b.name(nb) || a.value(na) != b.value(nb)) return false;
    if (a.kind(na) == kvm::XmlNodeKind::element && a.attributes(na) != b.attributes(nb)) return false;
    const auto ca = a.children(na);
    const auto cb = b.children(nb);
    if (ca.size() != cb.size()) return false;
    for (std::size_t i = 0; i < ca.size(); ++i)
        if (!same_subtree(a, ca[i], b, cb[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = XmlDocument::read(text);
    if (!doc) return 0;
    const auto written = doc->write();
    if (!written) return 0;  // a character XML 1.0 cannot carry
    const auto again = XmlDocument::read(*written);
    if (!again) std::fprintf(stderr, "written text:\n%s\n", written->c_str());
    check(again.has_value(), "the written text reads back");
    check(again->version() == doc->version() && again->standalone() == doc->standalone(),
          "the declaration reads back the same");
    check(same_subtree(*doc, XmlDocument::document_node, *again, XmlDocument::document_node),
          "the written text reads back to the same tree");
    const auto rewritten = again->write();
    check(rewritten.has_value() && *rewritten == *written, "writing the tree read back gives the same text");
    return 0;
}
