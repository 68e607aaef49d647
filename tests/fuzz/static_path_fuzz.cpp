// Fuzz target: the static path resolver. Whatever it accepts is a relative
// path that stays inside the folder: no "." or ".." segment, no hidden name,
// no NUL, no backslash, not absolute.
#include "fuzz_check.h"
#include "http/static_files.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvm::fuzz::check;
    const std::string_view encoded(reinterpret_cast<const char*>(data), size);
    const auto rel = kvm::resolve_static_path(encoded);
    if (!rel) return 0;
    check(rel->find('\0') == std::string::npos, "no NUL");
    check(rel->find('\\') == std::string::npos, "no backslash");
    check(rel->empty() || rel->front() != '/', "not absolute");
    for (std::size_t start = 0; start <= rel->size();) {
        auto end = rel->find('/', start);
        if (end == std::string::npos) end = rel->size();
        const std::string_view segment = std::string_view(*rel).substr(start, end - start);
        check(!segment.starts_with('.'), "no segment begins with a dot");
        start = end + 1;
    }
    const std::filesystem::path root = "/srv/static";
    const auto joined = (root / *rel).lexically_normal();
    const auto back = joined.lexically_relative(root);
    check(!back.empty() && *back.begin() != "..", "the path stays inside the folder");
    return 0;
}
