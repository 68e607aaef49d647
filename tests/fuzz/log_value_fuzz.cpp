// Fuzz target: log values. Whatever comes in, the written value holds no
// control character (C0, DEL, C1) and is well-formed UTF-8, so it cannot end
// its log line or steer a terminal; a value that held none comes back as it
// was. A program's message keeps at most its final line feed.
#include "base/log_value.h"
#include "base/utf8.h"
#include "fuzz_check.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kvm::fuzz::check;
    const std::string_view value(reinterpret_cast<const char*>(data), size);

    const std::string written = kvm::log_value(value);
    check(kvm::is_valid_utf8(written), "the written value is well-formed UTF-8");
    check(!has_control(written), "no control character is written as it is");
    if (kvm::is_valid_utf8(value) && !has_control(value)) check(written == value, "harmless text is unchanged");

    const std::string message = kvm::log_message(value);
    const std::size_t line_feed = message.find('\n');
    check(line_feed == std::string::npos || line_feed + 1 == message.size(), "a line feed only at the end");
    check(message.ends_with('\n') == value.ends_with('\n'), "the message's final line feed is kept");
    check(!has_control(std::string_view(message).substr(0, message.size() - (line_feed == std::string::npos ? 0 : 1))),
          "no other control character in a message");
    return 0;
}
