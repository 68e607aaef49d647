#pragma once
// Folder listings in a fixed order, for sysfs walks whose result order is
// visible to the user.
#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kvm {

/// The entry names of `dir` (following a symbolic link to it) in ascending
/// byte order. An unreadable folder, or one that is not a folder, has none;
/// a listing that breaks off keeps the entries read until then.
inline std::vector<std::string> sorted_entry_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace kvm
