#include "devdesc/edition_catalogue.h"

#include "base/embedded.h"

// One embedded text per edition, written by compose_editions.cmake at build time.
#define KVM_EDITION(code) KVM_EMBEDDED(kvm_edition_##code)
#include "devdesc/edition_list.inc"
#undef KVM_EDITION

namespace kvm {

std::optional<std::string_view> edition_devdesc(int code) {
    switch (code) {
#define KVM_EDITION(code) \
    case code:            \
        return kvm_edition_##code();
#include "devdesc/edition_list.inc"
#undef KVM_EDITION
        default: return std::nullopt;
    }
}

}  // namespace kvm
