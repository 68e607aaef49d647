#pragma once
// The controller's identity as its installed packages name it: the
// "identity" of /api/device and the page's "info".
#include <iosfwd>
#include <optional>
#include <string>

#include <boost/json/fwd.hpp>

namespace kvm {

/// Its JSON form is an object of at most two string members, each absent
/// when no package gave it:
///
///   "power"     the runtime edition code, three digits
///   "firmware"  the device model code
///
/// in the order the listing gave them: "power" first unless the model's
/// package came before the runtime's.
struct DeviceProfile {
    std::optional<std::string> power = std::nullopt;
    std::optional<std::string> firmware = std::nullopt;
    /// Both were found, the model first (its code sorts before "codesys").
    bool firmware_first = false;
    friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DeviceProfile& profile);

/// The JSON form as compact text.
std::string json_text(const DeviceProfile& profile);

/// The JSON form, for test failure messages.
std::ostream& operator<<(std::ostream& os, const DeviceProfile& profile);

}  // namespace kvm
