#pragma once
// The edition catalogue: one complete device description document for each
// known runtime edition code, composed when the program is built and stored in
// the program image.
#include <array>
#include <optional>
#include <string_view>

namespace kvm {

/// The nineteen edition codes that have a document, ascending.
inline constexpr std::array<int, 19> edition_codes = {117, 118, 124, 126, 127, 128, 129, 130, 131, 143,
                                                      240, 241, 242, 243, 245, 246, 252, 254, 255};

/// The stored document of edition `code` (a view of the program image, valid
/// for the life of the program; nothing is copied), or nothing when `code` is
/// not one of `edition_codes`. No side effects; safe from any thread.
std::optional<std::string_view> edition_devdesc(int code);

}  // namespace kvm
