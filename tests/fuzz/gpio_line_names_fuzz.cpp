// Fuzz target: the GPIO line name list parser. The first four bytes are the
// chip's base number, the rest the content of "gpio-line-names". It never
// crashes; every member is a non-empty name from the list whose number is
// the base plus the position of one of its occurrences (unsigned 32-bit).
#include "comm/gpio_chips.h"
#include "fuzz_check.h"

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvm::fuzz::check;
    if (size < 4) return 0;
    std::uint32_t base = 0;
    std::memcpy(&base, data, 4);
    const std::string_view names(reinterpret_cast<const char*>(data) + 4, size - 4);
    const auto info = kvm::chip_info(names, base);

    std::vector<std::string_view> list;
    for (std::size_t start = 0; start <= names.size();) {
        auto end = names.find('\0', start);
        if (end == std::string_view::npos) end = names.size();
        list.push_back(names.substr(start, end - start));
        start = end + 1;
    }
    for (const auto& line : info.lines) {
        check(!line.name.empty(), "no empty name");
        bool found = false;
        for (std::size_t i = 0; i < list.size() && !found; ++i)
            // 32-bit arithmetic, as the chip numbers are defined.
            found =
                list[i] == line.name && line.number == static_cast<std::uint32_t>(base + static_cast<std::uint32_t>(i));
        check(found, "a number is the base plus the name's position");
    }
    std::set<std::string_view> seen;
    for (const auto& line : info.lines) check(seen.insert(line.name).second, "each name once");
    return 0;
}
