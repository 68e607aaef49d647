#include "devdesc/edition_catalogue.h"

#include "embedded.h"

// One embedded text per edition, written by compose_editions.cmake at build time.
KVM_EMBEDDED(kvm_edition_117)
KVM_EMBEDDED(kvm_edition_118)
KVM_EMBEDDED(kvm_edition_124)
KVM_EMBEDDED(kvm_edition_126)
KVM_EMBEDDED(kvm_edition_127)
KVM_EMBEDDED(kvm_edition_128)
KVM_EMBEDDED(kvm_edition_129)
KVM_EMBEDDED(kvm_edition_130)
KVM_EMBEDDED(kvm_edition_131)
KVM_EMBEDDED(kvm_edition_143)
KVM_EMBEDDED(kvm_edition_240)
KVM_EMBEDDED(kvm_edition_241)
KVM_EMBEDDED(kvm_edition_242)
KVM_EMBEDDED(kvm_edition_243)
KVM_EMBEDDED(kvm_edition_245)
KVM_EMBEDDED(kvm_edition_246)
KVM_EMBEDDED(kvm_edition_252)
KVM_EMBEDDED(kvm_edition_254)
KVM_EMBEDDED(kvm_edition_255)

namespace kvm {

std::optional<std::string_view> edition_devdesc(int code) {
    switch (code) {
        case 117: return kvm_edition_117();
        case 118: return kvm_edition_118();
        case 124: return kvm_edition_124();
        case 126: return kvm_edition_126();
        case 127: return kvm_edition_127();
        case 128: return kvm_edition_128();
        case 129: return kvm_edition_129();
        case 130: return kvm_edition_130();
        case 131: return kvm_edition_131();
        case 143: return kvm_edition_143();
        case 240: return kvm_edition_240();
        case 241: return kvm_edition_241();
        case 242: return kvm_edition_242();
        case 243: return kvm_edition_243();
        case 245: return kvm_edition_245();
        case 246: return kvm_edition_246();
        case 252: return kvm_edition_252();
        case 254: return kvm_edition_254();
        case 255: return kvm_edition_255();
        default: return std::nullopt;
    }
}

}  // namespace kvm
