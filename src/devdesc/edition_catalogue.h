#pragma once
// The edition catalogue: one complete device description document for each
// known runtime edition code, composed when the program is built and stored in
// the program image.
#include <array>
#include <optional>
#include <string_view>

namespace kvm {

/// The edition codes that have a document, ascending (the build's edition
/// table, src/devdesc/editions.cmake).
inline constexpr auto edition_codes = std::to_array<int>({
#define KVM_EDITION(code) code,
#include "devdesc/edition_list.inc"
#undef KVM_EDITION
});

/// The stored document of edition `code` (a view of the program image, valid
/// for the life of the program; nothing is copied), or nothing when `code` is
/// not one of `edition_codes`. No side effects; safe from any thread.
std::optional<std::string_view> edition_devdesc(int code);

}  // namespace kvm
