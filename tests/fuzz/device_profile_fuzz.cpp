// Fuzz target: the `dpkg -l` listing parser. It never crashes; the profile
// holds at most "power" (three digits) and "firmware" (a model text found on
// an installed kt- line's package name).
#include "comm/device_profile.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvm::fuzz::check;
    const std::string_view listing(reinterpret_cast<const char*>(data), size);
    const auto profile = kvm::parse_device_profile(listing);
    check(!profile.firmware_first || (profile.power && profile.firmware), "an order only between two members");
    if (const auto& power = profile.power) {
        const auto& s = *power;
        check(s.size() == 3, "power is three characters");
        check(listing.find("ii  kt-codesys-" + s + " ") != std::string_view::npos,
              "power comes from an installed kt-codesys line");
    }
    if (const auto& firmware = profile.firmware) {
        const auto& s = *firmware;
        check(!s.empty(), "firmware is not empty");
        const std::string model(s);
        check(listing.find("ii  kt-" + model + "-firmware ") != std::string_view::npos ||
                  listing.find("ii  kt-" + model + "-bsp ") != std::string_view::npos,
              "firmware comes from an installed kt- firmware or bsp line");
        check(model.find('\n') == std::string::npos, "firmware stays on its line");
        check(model.find(' ') == std::string::npos, "firmware stays within the package name column");
    }
    return 0;
}
