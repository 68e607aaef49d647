#pragma once
// The archive of device descriptions that POST /devdesc delivers.
#include "http/http_types.h"

namespace kvm {

/// One generation and packing (the answer of POST /devdesc). Two at once
/// would delete or rewrite files the other is packing: it runs only as the
/// `devdesc` run of the one SharedWork the workers share, one at a time.
Answer generate_devdesc_archive();

}  // namespace kvm
