#pragma once
// Shared by the fuzz targets: a broken promise is reported and ends the
// process, so libFuzzer records the input and a corpus replay fails.
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kvm::fuzz {

/// Ends the process with `what` on standard error when `ok` is false.
inline void check(bool ok, std::string_view what) {
    if (ok) return;
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace kvm::fuzz
