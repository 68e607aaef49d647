#pragma once
// Writing one generated document to its file in the output folder.
#include <string>
#include <string_view>

namespace kvm {

/// Creates `path` or cuts an existing file to zero length (permission bits 0666
/// before the file creation mask) and writes every byte of `text`. On failure it
/// prints "Failed to write devdesc file for {path}: {error}" on standard output,
/// with the system's description of the failure, and returns false; a partly
/// written file may remain.
bool write_devdesc_file(const std::string& path, std::string_view text);

}  // namespace kvm
